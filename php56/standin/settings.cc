// Settings: the configuration (name -> value) and the registered setting entries. A registered
// entry's value is applied through its updater to the registering thread at once and to every
// thread when it is next brought up to date. Values are kept for the life of the process, since
// threads' globals point at them.
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "php56/standin/engine_control.h"
#include "php56/standin/refusals.h"
#include "php56/standin/thread_state.h"

namespace tallowcask::standin {
namespace {

struct Registered {
  IniEntry entry;
  char* value;
  unsigned int value_length;
};

std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, std::string>& configuration() {
  static std::map<std::string, std::string> values;
  return values;
}

std::map<std::string, Registered>& registered() {
  static std::map<std::string, Registered> entries;
  return entries;
}

std::deque<std::unique_ptr<char[]>>& kept_values() {
  static std::deque<std::unique_ptr<char[]>> values;
  return values;
}

// Registers one entry under the settings lock and returns what to apply.
Registered enter(const IniEntry& entry, int module_number) {
  auto found = configuration().find(entry.name);
  std::string value = found != configuration().end()
                          ? found->second
                          : std::string(entry.value == nullptr ? "" : entry.value,
                                        entry.value == nullptr ? 0 : entry.value_length);
  auto copy = std::make_unique<char[]>(value.size() + 1);
  std::memcpy(copy.get(), value.c_str(), value.size() + 1);
  Registered record{entry, copy.get(), static_cast<unsigned int>(value.size())};
  record.entry.module_number = module_number;
  kept_values().push_back(std::move(copy));
  registered()[entry.name] = record;
  return record;
}

int apply(Registered record, ThreadContext context) {
  if (record.entry.on_modify == nullptr)
    return 0;
  return record.entry.on_modify(&record.entry, record.value, record.value_length, record.entry.arg1,
                                record.entry.arg2, record.entry.arg3, kIniStageStartup, context);
}

}  // namespace

void apply_settings(ThreadContext context) {
  std::vector<Registered> records;
  {
    std::lock_guard lock(settings_mutex());
    for (const auto& [name, record] : registered())
      records.push_back(record);
  }
  for (const Registered& record : records)
    apply(record, context);
}

}  // namespace tallowcask::standin

using tallowcask::standin::settings_mutex;

extern "C" {

int zend_register_ini_entries(const IniEntry* table, int module_number, ThreadContext context) {
  if (table == nullptr || tallowcask::standin::refused("zend_register_ini_entries"))
    return -1;
  std::vector<tallowcask::standin::Registered> records;
  {
    std::lock_guard lock(settings_mutex());
    for (const IniEntry* entry = table; entry->name != nullptr; ++entry)
      records.push_back(tallowcask::standin::enter(*entry, module_number));
  }
  int result = 0;
  for (const auto& record : records) {
    if (tallowcask::standin::apply(record, context) != 0)
      result = -1;
  }
  return result;
}

int OnUpdateString(IniEntry* /*entry*/, char* value, unsigned int /*value_length*/, void* arg1,
                   void* arg2, void* /*arg3*/, int /*stage*/, ThreadContext context) {
  if (arg2 == nullptr || context == nullptr)
    return -1;
  const int id = *static_cast<int*>(arg2);
  if (id < 1)
    return -1;
  char* base = static_cast<char*>((*context)[id - 1]);
  char** field = reinterpret_cast<char**>(base + reinterpret_cast<size_t>(arg1));
  *field = value;
  return 0;
}

void engine_configure(const char* name, const char* value) {
  std::lock_guard lock(settings_mutex());
  if (value == nullptr)
    tallowcask::standin::configuration().erase(name);
  else
    tallowcask::standin::configuration()[name] = value;
}

void engine_clear_configuration(void) {
  std::lock_guard lock(settings_mutex());
  tallowcask::standin::configuration().clear();
}

}  // extern "C"
