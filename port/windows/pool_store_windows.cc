#include <string>

#include "port/pool_store.h"

// Windows has no folder of this kind here: each process keeps a store of its own.
namespace tallowcask::port {

std::string private_store_folder() {
  return "";
}

bool ensure_private_folder(const char*, std::string* error) {
  *error = "tallowcask: this platform keeps no shared store without a tallowcask.save_path\n";
  return false;
}

std::string process_command_line(int) {
  return "";
}

int parent_process() {
  return 0;
}

unsigned long user_id() {
  return 0;
}

}  // namespace tallowcask::port
