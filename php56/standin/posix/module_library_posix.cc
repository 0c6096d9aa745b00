#include <dlfcn.h>

#include "php56/standin/module_library.h"

namespace tallowcask::standin {

GetModule load_module_library(const std::string& path, std::string* error) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    *error = "cannot load " + path + ": " + dlerror();
    return nullptr;
  }
  void* symbol = dlsym(library, "get_module");
  if (symbol == nullptr) {
    *error = path + " has no get_module";
    return nullptr;
  }
  return reinterpret_cast<GetModule>(symbol);
}

}  // namespace tallowcask::standin
