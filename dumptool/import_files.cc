// import-files: the sessions PHP's files handler keeps (a file "sess_<id>" per session, in one
// folder or in the "N;DIR" layout of nested subfolders) written into a new dump, crash-safely,
// through the module's own writer.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "dump/session_dump.h"
#include "dumptool/commands.h"
#include "dumptool/message.h"
#include "dumptool/session_source.h"
#include "port/clock.h"
#include "port/file.h"
#include "store/session_store.h"

namespace tallowcask::dumptool {
namespace {

namespace fs = std::filesystem;

// PHP's own rule for ids the files handler accepts: 1 to 256 characters of [A-Za-z0-9,-].
bool php_session_id(const std::string& id) {
  if (id.empty() || id.size() > 256)
    return false;
  for (const char c : id) {
    // The ranges are compared by hand, so the answer does not change with the locale: "ab-1"
    // passes and "ab_1" does not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ',' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

// "N;DIR" and "N;MODE;DIR" as session.save_path writes them name DIR.
std::string folder_of(const std::string& save_path) {
  // Only the text after the last semicolon is kept: "5;0600;/tmp/s" gives "/tmp/s", and a plain
  // path comes back unchanged.
  const size_t semicolon = save_path.rfind(';');
  return semicolon == std::string::npos ? save_path : save_path.substr(semicolon + 1);
}

// The file clock's epoch is left to the library, so the time goes through to_sys before it is
// counted as Unix seconds. The result means something only when *error is clear, so the caller
// checks that first.
int64_t mtime_seconds(const fs::path& file, std::error_code* error) {
  const auto time = fs::last_write_time(file, *error);
  const auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

// Each regular file adds one to seen and, unless memory runs out, one to exactly one of the other
// four, so those four add up to seen at the end.
struct Counts {
  uint64_t imported = 0;
  uint64_t expired = 0;
  uint64_t not_sessions = 0;
  uint64_t unreadable = 0;
  uint64_t seen = 0;
};

}  // namespace

// The cheap refusals come before any session is read. The walk then gathers everything in one
// store, and save_dump runs only after a walk without an error, so a half-read folder never
// replaces an existing dump.
int run_import_files(const char* directory, const Options& options) {
  // A negative lifetime counts as not given; 0 is a real value that keeps only files stamped now
  // or later.
  if (options.output.empty() || options.lifetime < 0) {
    say("import-files needs --lifetime SECONDS and -o FILE: see tallowcask-dump --help");
    return kExitUsage;
  }
  const std::string folder = folder_of(directory);
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    say("%s: not a directory: give the folder PHP's files handler keeps its sessions in"
        " (its session.save_path)",
        folder.c_str());
    return kExitUnreadable;
  }
  if (port::path_kind(options.output.c_str()) != port::PathKind::kMissing && !options.force) {
    say("%s exists; add --force to replace it, or name another file with -o",
        options.output.c_str());
    return kExitOutput;
  }
  const int64_t now = options.now >= 0 ? options.now : port::now_seconds();

  SessionStore store;
  Counts counts;
  // Folder links are not followed: the files handler never makes them.
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                        error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    std::error_code entry_error;
    // is_regular_file follows links, so a link to a file needs the second test.
    if (!entry.is_regular_file(entry_error) || entry.is_symlink(entry_error))
      continue;
    report_progress(folder.c_str(), ++counts.seen);
    const std::string name = entry.path().filename().string();
    // Without the prefix the id is empty, which php_session_id refuses, so one test covers both
    // other file names and bad ids.
    const std::string id = name.starts_with("sess_") ? name.substr(5) : std::string();
    if (!php_session_id(id)) {
      ++counts.not_sessions;
      continue;
    }
    const int64_t stamp = mtime_seconds(entry.path(), &entry_error);
    if (entry_error) {
      ++counts.unreadable;
      continue;
    }
    // With a lifetime of 1440 an age of 1440 is kept and 1441 is left out; a stamp in the future
    // gives a negative age and is kept.
    if (now - stamp > options.lifetime) {
      ++counts.expired;
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
      say("%s: cannot read it (%s); it is left out: run as a user that may read it",
          entry.path().string().c_str(), std::strerror(errno));
      ++counts.unreadable;
      continue;
    }
    // put takes a 32-bit length, so larger files are left out. The same id can turn up in two
    // subfolders: the one the walk meets first stays.
    if (data.size() > INT32_MAX || store.contains(id.c_str())) {
      ++counts.not_sessions;
      continue;
    }
    if (store.put(id.c_str(), data.data(), static_cast<int32_t>(data.size()), stamp) != 0) {
      say("out of memory after %" PRIu64
          " sessions: free memory, or import the folder's"
          " subfolders one by one",
          counts.imported);
      return kExitOutput;
    }
    ++counts.imported;
  }
  if (error) {
    say("%s: cannot walk the folder (%s): run as a user that may read all of it", folder.c_str(),
        error.message().c_str());
    return kExitUnreadable;
  }
  const int saved = save_dump(&store, options.output.c_str());
  if (saved != 0)
    return kExitOutput;
  say("wrote %" PRIu64 " sessions to %s; left out %" PRIu64 " expired, %" PRIu64
      " files that are not sessions, %" PRIu64 " unreadable",
      counts.imported, options.output.c_str(), counts.expired, counts.not_sessions,
      counts.unreadable);
  // The dump is written even when some files could not be read; the exit code tells the caller
  // that it is not complete.
  return counts.unreadable > 0 ? kExitUnreadable : kExitOk;
}

}  // namespace tallowcask::dumptool
