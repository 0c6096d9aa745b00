/*
 * Renames a dump out of the way and remembers, in this process's memory, the paths where that
 * failed. keep_aside enters a path through refuse_saving when it has no memory for a name or
 * cannot move the file. saving_refused looks the path up and drops the entry once the path is
 * found empty. Both take refused_mutex themselves, so neither may be called with it held.
 */
#include "dump/kept_dump.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "dump/dump_sum.h"
#include "port/clock.h"
#include "port/file.h"

namespace tallowcask {
namespace {

constexpr int kMaxRefused = 8;

std::mutex refused_mutex;
char* refused[kMaxRefused];  // malloc'd paths; null slots are free

// "YYYYMMDDTHHMMSSZ" for `seconds` since the epoch, UTC.
void utc_stamp(int64_t seconds, char out[64]) {
  const port::UtcTime t = port::utc_of(seconds);
  std::snprintf(out, 64, "%04lld%02d%02dT%02d%02d%02dZ", static_cast<long long>(t.year), t.month,
                t.day, t.hour, t.minute, t.second);
}

}  // namespace

char* keep_aside(const char* path, const char* why, char* error, unsigned error_size) {
  char stamp[64];
  utc_stamp(port::now_seconds(), stamp);
  const size_t size = std::strlen(path) + std::strlen(why) + sizeof(stamp) + 24;
  auto* name = static_cast<char*>(std::malloc(size));
  if (name == nullptr) {
    std::snprintf(error, error_size, "out of memory");
    refuse_saving(path);
    return nullptr;
  }
  int rc = -1;
  // A taken name leaves rc at -1 and tries the next suffix; a failed move ends the loop at once.
  // With 100 names taken, rc is still -1 and the failure branch runs.
  for (int attempt = 1; attempt <= 100 && rc != 0; ++attempt) {
    if (attempt == 1)
      std::snprintf(name, size, "%s.%s-%s", path, why, stamp);
    else
      std::snprintf(name, size, "%s.%s-%s-%d", path, why, stamp, attempt);
    if (port::path_kind(name) != port::PathKind::kMissing)
      continue;
    rc = port::move_aside(path, name);
    if (rc != 0)
      break;
  }
  if (rc != 0) {
    // Comes before the calls below, which could replace the system's last error.
    port::describe_error(error, error_size);
    std::free(name);
    refuse_saving(path);
    return nullptr;
  }
  // The companion describes the kept file: it goes with it.
  char* sum = dump_sum_path(path);
  char* kept_sum = dump_sum_path(name);
  // The dump has already moved, so the outcome here does not change the returned name.
  if (sum != nullptr && kept_sum != nullptr && port::path_kind(sum) == port::PathKind::kRegular)
    port::move_aside(sum, kept_sum);
  std::free(sum);
  std::free(kept_sum);
  port::sync_directory_of(path);
  return name;
}

void refuse_saving(const char* path) {
  const std::lock_guard<std::mutex> guard(refused_mutex);
  // Every slot is searched first, since freed slots leave gaps: a path already listed may stand
  // after a free one.
  for (char*& slot : refused) {
    if (slot != nullptr && std::strcmp(slot, path) == 0)
      return;
  }
  for (char*& slot : refused) {
    if (slot == nullptr) {
      slot = strdup(path);
      return;
    }
  }
}

bool saving_refused(const char* path) {
  const std::lock_guard<std::mutex> guard(refused_mutex);
  for (char*& slot : refused) {
    if (slot == nullptr || std::strcmp(slot, path) != 0)
      continue;
    // Checked at each call, so the refusal ends without anyone clearing it; a file that appears
    // there later is not refused by the old entry.
    if (port::path_kind(path) != port::PathKind::kMissing)
      return true;
    std::free(slot);
    slot = nullptr;
  }
  return false;
}

}  // namespace tallowcask
