// StandinHost: plays the host around one loaded module: loads the library, checks its entry,
// starts it with a configuration, hands out its save handler, and shuts it down; start and
// shutdown may alternate any number of times in one process.
//
// Thread rules: load, start and shutdown run on one thread at a time, while no request runs.
// Once started, handler() may be used by requests on any number of threads (see Request).
#pragma once

#include <map>
#include <string>

#include "php56/engine/engine.h"

namespace tallowcask::standin {

using Configuration = std::map<std::string, std::string>;

class StandinHost {
 public:
  // Loads the module library at `path` and checks its entry. Returns "" or what is wrong.
  std::string load(const std::string& path);

  // Sets the engine's configuration to `configuration` and runs the module's start-up hook on
  // the calling thread. Returns "" or what is wrong (the hook failed, or the module's save
  // handler is missing).
  std::string start(const Configuration& configuration);

  // Runs the module's shutdown hook on the calling thread.
  void shutdown();

  ModuleEntry* entry() const { return entry_; }
  const SessionModule* handler() const { return handler_; }

 private:
  ModuleEntry* entry_ = nullptr;
  const SessionModule* handler_ = nullptr;
};

// What is wrong with a module entry for this host, or "" when nothing is.
std::string check_entry(const ModuleEntry* entry);

// A copy of the library at `path` under a fresh name in the temporary folder, marked with `tag`:
// loading it gives a module instance of its own (own store, own globals), as a new process would.
std::string fresh_module_copy(const std::string& path, const std::string& tag);

}  // namespace tallowcask::standin
