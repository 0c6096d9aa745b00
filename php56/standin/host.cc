/*
 * Plays the host's side of a module's life. load() checks the entry that get_module returns and
 * keeps a pointer to it; start() sets the configuration, runs the start-up hook and then looks up
 * the handler by the module's name; shutdown() runs the closing hook. Problems travel as text,
 * with an empty string for success. The started flag lives in the module's own entry and decides
 * whether shutdown() has anything to do.
 */
#include "php56/standin/host.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "php56/standin/engine_control.h"
#include "php56/standin/module_library.h"
#include "php56/standin/process_id.h"

namespace tallowcask::standin {
namespace {

// The array ends at an element with a null name; a null array counts as empty.
bool requires_session(const ModuleDependency* dependency) {
  for (; dependency != nullptr && dependency->name != nullptr; ++dependency) {
    if (std::strcmp(dependency->name, "session") == 0 && dependency->type == kDependencyRequired)
      return true;
  }
  return false;
}

std::string missing_dependency(const ModuleDependency* dependency) {
  for (; dependency != nullptr && dependency->name != nullptr; ++dependency) {
    if (dependency->type == kDependencyRequired && !engine_has_extension(dependency->name))
      return std::string("requires the missing extension ") + dependency->name;
  }
  return "";
}

}  // namespace

std::string check_entry(const ModuleEntry* entry) {
  if (entry == nullptr)
    return "get_module returned null";
  // Size comes first because the later fields sit at the expected offsets only if both sides agree
  // on the layout.
  if (entry->size != sizeof(ModuleEntry))
    return "entry size " + std::to_string(entry->size) + ", host's " +
           std::to_string(sizeof(ModuleEntry));
  if (entry->api_number != TALLOWCASK_ENGINE_API_NUMBER)
    return "API number " + std::to_string(entry->api_number);
  if (entry->thread_safe != 1 || entry->debug != 0)
    return "built for another kind of engine (thread-safe and debug flags)";
  if (entry->build_id == nullptr || std::strcmp(entry->build_id, TALLOWCASK_ENGINE_BUILD_ID) != 0)
    return "build id " + std::string(entry->build_id == nullptr ? "(none)" : entry->build_id);
  if (entry->name == nullptr || entry->startup == nullptr || entry->shutdown == nullptr)
    return "entry without name or hooks";
  // Two separate demands: the module must declare session itself, and then each required extension
  // it names must exist in the host.
  if (!requires_session(entry->dependencies))
    return "does not declare the session extension as required";
  return missing_dependency(entry->dependencies);
}

std::string StandinHost::load(const std::string& path) {
  std::string error;
  GetModule get_module = load_module_library(path, &error);
  if (get_module == nullptr)
    return error;
  ModuleEntry* entry = get_module();
  error = check_entry(entry);
  if (!error.empty())
    return path + ": " + error;
  // Reached only by an entry that passed, so a failed load leaves entry_ as it was.
  entry->type = kModulePersistent;
  entry->module_number = engine_next_module_number();
  entry_ = entry;
  return "";
}

std::string StandinHost::start(const Configuration& configuration) {
  if (entry_ == nullptr)
    return "no module loaded";
  // Must precede the hook, since settings take their values when they are registered; clearing
  // first drops names left from an earlier start.
  engine_clear_configuration();
  for (const auto& [name, value] : configuration)
    engine_configure(name.c_str(), value.c_str());
  if (entry_->startup(entry_->type, entry_->module_number, ts_thread_context()) != 0)
    return std::string("the start-up hook of ") + entry_->name + " failed";
  // Set before the handler lookup, so a module whose hook succeeded still gets its shutdown hook
  // when the handler is missing.
  entry_->started = 1;
  handler_ = engine_find_session_module(entry_->name);
  return handler_ == nullptr ? std::string("no save handler named ") + entry_->name : "";
}

void StandinHost::shutdown() {
  if (entry_ == nullptr || entry_->started == 0)
    return;
  entry_->shutdown(entry_->type, entry_->module_number, ts_thread_context());
  entry_->started = 0;
}

std::string fresh_module_copy(const std::string& path, const std::string& tag) {
  static std::atomic<int> copies{0};
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path from(path);
  // Process id and counter keep names apart between processes and calls: tag t in process 812
  // gives tallowcask-t-812-0, then tallowcask-t-812-1, each with the source's extension.
  const fs::path to =
      fs::temp_directory_path(error) / ("tallowcask-" + tag + "-" + std::to_string(process_id()) +
                                        "-" + std::to_string(copies++) + from.extension().string());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  return error ? std::string() : to.string();
}

}  // namespace tallowcask::standin
