// tallowcask-dump: inspect, verify, export and import tallowcask's session dump, and carry the
// sessions to Redis. Reads dumps through the module's own reader and writes them with its own
// writer, so it judges and makes files exactly as the module does.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dumptool/commands.h"
#include "dumptool/message.h"
#include "dumptool/session_source.h"

namespace {

using tallowcask::dumptool::Options;
namespace tool = tallowcask::dumptool;

// Turns the command line into one Options value and one positional argument, then hands both to
// the function of the chosen command, whose return value becomes the exit code of the process. The
// first argument is the command, and main reads the rest in one pass, so options may stand before
// or after the positional one. An option is not checked against the command, and the command's
// name is compared only after that pass. Wrong command lines end in usage(), which keeps their
// message and exit code the same everywhere. A new command needs both an entry in the help text
// and a branch at the end of main.
const char kHelp[] =
    "usage: tallowcask-dump COMMAND FILE [OPTIONS]\n"
    "\n"
    "Reads and writes tallowcask session dumps (the file tallowcask.save_path names). Session\n"
    "ids are secrets: only list --show-ids and export print them whole.\n"
    "\n"
    "commands:\n"
    "  info FILE              sessions, bytes, oldest and newest stamp, sessions per shard,\n"
    "                         ids of 80 bytes or more\n"
    "      tallowcask-dump info /var/lib/php/sessions.dump\n"
    "  verify FILE            reads FILE with the module's rules and checks its companion\n"
    "                         FILE.sum; exit 0 when valid, else 1 with the byte offset and\n"
    "                         the reason of the first bad record\n"
    "      tallowcask-dump verify /var/lib/php/sessions.dump\n"
    "  list FILE [--show-ids] one line per session: id (masked), stamp (UTC), data length\n"
    "      tallowcask-dump list /var/lib/php/sessions.dump | head\n"
    "  export FILE            JSON lines: {\"id\":..., \"stamp\":..., \"data\":<base64>}\n"
    "      tallowcask-dump export /var/lib/php/sessions.dump > sessions.jsonl\n"
    "  import-files DIR --lifetime SECONDS -o FILE [--force]\n"
    "                         writes a dump from PHP's files handler sessions (sess_<id> in\n"
    "                         DIR, or its \"N;DIR\" subfolders), stamped with each file's\n"
    "                         modification time, leaving out those older than SECONDS\n"
    "      tallowcask-dump import-files /var/lib/php/sessions --lifetime 1440 -o sessions.dump\n"
    "  export-redis FILE [--prefix P] [--lifetime SECONDS] [--redis URL]\n"
    "                         Redis commands for redis-cli --pipe: SET P<id> <data> EX <left>\n"
    "                         for each session still alive (default prefix\n"
    "                         \"PHPREDIS_SESSION:\", as the redis extension's session handler\n"
    "                         reads; default lifetime 1440, PHP's session.gc_maxlifetime);\n"
    "                         with --redis URL (as tallowcask.redis) sent to that server\n"
    "      tallowcask-dump export-redis sessions.dump --lifetime 1440 | redis-cli --pipe\n"
    "      tallowcask-dump export-redis sessions.dump --redis tcp://127.0.0.1:6379\n"
    "  import-redis URL --lifetime SECONDS -o FILE [--prefix P] [--force]\n"
    "                         writes a dump from the sessions Redis holds under the prefix\n"
    "                         (URL as tallowcask.redis or the redis extension's\n"
    "                         session.save_path; prefix from --prefix, else its prefix=, else\n"
    "                         \"PHPREDIS_SESSION:\"), each stamped so that it expires when its\n"
    "                         TTL would\n"
    "      tallowcask-dump import-redis tcp://127.0.0.1:6379 --lifetime 1440 -o sessions.dump\n"
    "\n"
    "options:\n"
    "  --dump-only            read the dump alone: without it, a journal beside the dump\n"
    "                         (FILE.journal) is replayed over it, as the module fills its\n"
    "                         store, and the commands see the sessions the module would serve\n"
    "  -h, --help             this text\n"
    "\n"
    "Progress goes to standard error, a line per 100,000 sessions. Exit codes: 0 done,\n"
    "1 the dump is damaged (commands stop at the first bad record), 2 wrong command line,\n"
    "3 the input cannot be read (missing, not a regular file, read error), 4 the output cannot\n"
    "be written (or exists, for import-files without --force).\n";

// The problem text goes in as an argument of the format, so a percent sign typed by the user is
// printed as it stands. say() adds the prefix and the newline, so callers pass neither.
int usage(const char* problem) {
  tool::say("%s: run 'tallowcask-dump --help' for the commands", problem);
  return tool::kExitUsage;
}

// Takes a whole decimal number of zero or more and leaves *value untouched when it returns false.
// "1440" gives 1440, while "1440s" fails because parsing stops at the "s".
bool parse_seconds(const char* text, int64_t* value) {
  char* end = nullptr;
  // strtoll reports overflow through errno and does not clear it on success, so an older error
  // would otherwise look like one of this call.
  errno = 0;
  const long long parsed = std::strtoll(text, &end, 10);
  // end == text means that no digits were read, as with an empty argument.
  if (errno != 0 || end == text || *end != '\0' || parsed < 0)
    return false;
  *value = parsed;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return usage("no command given");
  const std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(kHelp, stdout);
    return tool::kExitOk;
  }
  Options options;
  const char* file = nullptr;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // False for the last argument. An option that needs a value then matches none of its branches
    // and reaches the one for unknown options, so a trailing "--lifetime" is reported there.
    const bool has_value = i + 1 < argc;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kHelp, stdout);
      return tool::kExitOk;
    } else if (arg == "--show-ids") {
      options.show_ids = true;
    } else if (arg == "--force") {
      options.force = true;
    } else if (arg == "--dump-only") {
      options.dump_only = true;
    } else if (arg == "--lifetime" && has_value) {
      // The increment consumes the value, so the loop does not meet it again as an argument of its
      // own. Whatever follows is taken, even text that starts with a dash.
      if (!parse_seconds(argv[++i], &options.lifetime))
        return usage("--lifetime takes a number of seconds");
    } else if (arg == "--now" && has_value) {  // for tests: the current time
      if (!parse_seconds(argv[++i], &options.now))
        return usage("--now takes seconds since the epoch");
    } else if (arg == "--prefix" && has_value) {
      options.prefix = argv[++i];
      // Kept apart from the text so that an explicit prefix, even an empty one, can be told from
      // the default.
      options.prefix_given = true;
    } else if (arg == "--redis" && has_value) {
      options.redis_url = argv[++i];
    } else if ((arg == "-o" || arg == "--output") && has_value) {
      // When an option is repeated, the last value wins.
      options.output = argv[++i];
    } else if (arg.starts_with("-") && arg != "-") {
      // A lone "-" is let through and counts as the positional argument.
      return usage(("unknown option or missing value: " + arg).c_str());
    } else if (file == nullptr) {
      // Points into argv, which lasts as long as the program; arg is destroyed at the end of each
      // round.
      file = argv[i];
    } else {
      // The joined string is a temporary that lives until usage() has returned, so its c_str()
      // stays valid for the message.
      return usage(("one file only: " + arg).c_str());
    }
  }
  if (file == nullptr)
    return usage(("'" + command + "' needs a file").c_str());
  if (command == "info")
    return tool::run_info(file, options);
  if (command == "verify")
    return tool::run_verify(file, options);
  if (command == "list")
    return tool::run_list(file, options);
  if (command == "export")
    return tool::run_export(file, options);
  // Here the positional argument is the folder to read, and the dump to write comes from
  // options.output.
  if (command == "import-files")
    return tool::run_import_files(file, options);
  if (command == "export-redis")
    return tool::run_export_redis(file, options);
#ifdef TALLOWCASK_HAVE_REDIS
  // The positional argument is a URL here. Without TALLOWCASK_HAVE_REDIS this branch is not built,
  // and the name ends as an unknown command.
  if (command == "import-redis")
    return tool::run_import_redis(file, options);
#endif
  return usage(("unknown command: " + command).c_str());
}
