/*
 * Loads a DLL and returns its get_module export, or null with the reason in *error.
 */
#include <windows.h>

#include "php56/standin/module_library.h"

namespace tallowcask::standin {

GetModule load_module_library(const std::string& path, std::string* error) {
  HMODULE library = LoadLibraryA(path.c_str());
  if (library == nullptr) {
    *error = "cannot load " + path + ": error " + std::to_string(GetLastError());
    return nullptr;
  }
  FARPROC symbol = GetProcAddress(library, "get_module");
  if (symbol == nullptr) {
    *error = path + " has no get_module";
    return nullptr;
  }
  // The library stays loaded on success, because the returned pointer is code inside it.
  return reinterpret_cast<GetModule>(reinterpret_cast<void*>(symbol));
}

}  // namespace tallowcask::standin
