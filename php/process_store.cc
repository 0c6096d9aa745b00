#include "process_store.h"

namespace tallowcask::phpext {
namespace {

// Never destroyed: sessions live until the process ends.
SessionStore the_store;

}  // namespace

bool ensure_process_store() {
  if (exists(the_store))
    return false;
  create(&the_store);
  return true;
}

SessionStore* process_store() {
  return &the_store;
}

}  // namespace tallowcask::phpext
