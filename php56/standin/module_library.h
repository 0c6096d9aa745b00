// Loading an extension library by path and finding its entry point, as the host does.
//
// Thread-safe. A loaded library stays loaded for the life of the process: a module's settings
// and save handler stay registered with the host after its shutdown.
#pragma once

#include <string>

#include "php56/engine/engine.h"

namespace tallowcask::standin {

// Loads the library at `path` and returns its get_module, or null with *error set.
GetModule load_module_library(const std::string& path, std::string* error);

}  // namespace tallowcask::standin
