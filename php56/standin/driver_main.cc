// tallowcask_host: loads a module library the way the host does and plays requests against it.
//
//   tallowcask_host MODULE [--threads N] [--requests M] [--ids K] [--writes PCT]
//                   [--destroys PCT] [--gc-every G] [--gc-lifetime S] [--value-size B]
//                   [--save-path FILE] [--seed K] [--verify K] [--restart]
//
// Start-up with "tallowcask.save_path" = FILE; --seed writes K known sessions; the replay runs
// N threads x M requests over K ids and prints requests per second; --verify checks that the K
// known sessions are served; shutdown. --restart starts the module again in this process
// afterwards and verifies once more. Exits 0 when every check held.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "php56/standin/engine_control.h"
#include "php56/standin/host.h"
#include "php56/standin/replay.h"
#include "php56/standin/session_request.h"

namespace {

using tallowcask::standin::ReplayOptions;

// Filled by parse() and read by run(). seed and verify are separate counts: with verify set and
// seed left at 0, the sessions must already be in the store once the module has started.
struct Arguments {
  std::string module;
  std::string save_path;
  ReplayOptions replay;
  int seed = 0;
  int verify = 0;
  bool restart = false;
};

// seed() and verify() both derive ids and values from the index, so nothing has to be remembered
// between them, even across a restart. Index 3 gives replay_id(1000003) and the value "seeded
// session 3".
std::string seeded_id(int i) {
  return tallowcask::standin::replay_id(1000000 + i);
}

std::string seeded_value(int i) {
  return "seeded session " + std::to_string(i);
}

// Rejects text without digits, trailing characters and negatives: "12" passes, while "", "12x" and
// "-1" fail. *out is written even on failure, so callers must check the result first.
bool parse_number(const char* text, long long* out) {
  char* end = nullptr;
  *out = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && *out >= 0;
}

bool parse_option(Arguments& args, const std::string& name, const char* value) {
  long long n = 0;
  // Handled before parse_number because its value is a path, not a number.
  if (name == "--save-path") {
    args.save_path = value;
    return true;
  }
  if (!parse_number(value, &n))
    return false;
  ReplayOptions& r = args.replay;
  if (name == "--threads")
    r.threads = static_cast<int>(n);
  else if (name == "--requests")
    r.requests = n;
  else if (name == "--ids")
    r.ids = static_cast<int>(n);
  else if (name == "--writes")
    r.write_percent = static_cast<int>(n);
  else if (name == "--destroys")
    r.destroy_percent = static_cast<int>(n);
  else if (name == "--gc-every")
    r.gc_every = static_cast<int>(n);
  else if (name == "--gc-lifetime")
    r.gc_lifetime = static_cast<int>(n);
  else if (name == "--value-size")
    r.value_size = static_cast<int>(n);
  else if (name == "--seed")
    args.seed = static_cast<int>(n);
  else if (name == "--verify")
    args.verify = static_cast<int>(n);
  else
    return false;
  return true;
}

// Writes and destroys share one budget of 100 percent: with 70 percent writes, destroys may be at
// most 30. requests is not checked, since 0 simply skips the replay in run().
bool valid(const ReplayOptions& r) {
  return r.threads >= 1 && r.ids >= 1 && r.value_size >= 1 && r.write_percent <= 100 &&
         r.destroy_percent <= 100 - r.write_percent;
}

bool parse(int argc, char** argv, Arguments& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--restart") {
      args.restart = true;
    } else if (arg.rfind("--", 0) == 0) {
      // The bound is tested before ++i, so an option in last place fails instead of reading past
      // the arguments. The increment consumes the value, so even a value starting with "--" is not
      // taken for an option.
      if (i + 1 >= argc || !parse_option(args, arg, argv[++i]))
        return false;
    } else if (args.module.empty()) {
      args.module = arg;
    } else {
      return false;
    }
  }
  return !args.module.empty() && valid(args.replay);
}

int seed(const SessionModule* handler, int count) {
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    tallowcask::standin::SessionRequest request(handler);
    failed += request.write(seeded_id(i), seeded_value(i)) != 0;
  }
  return failed;
}

int verify(const SessionModule* handler, int count) {
  int missing = 0;
  for (int i = 0; i < count; ++i) {
    tallowcask::standin::SessionRequest request(handler);
    std::string value;
    // A failed read or a wrong value counts the session once; the || skips the comparison when the
    // read failed.
    missing += request.read(seeded_id(i), &value) != 0 || value != seeded_value(i);
  }
  if (missing > 0)
    std::printf("verify: %d of %d seeded sessions missing or wrong\n", missing, count);
  return missing;
}

int run(const Arguments& args) {
  tallowcask::standin::StandinHost host;
  std::string error = host.load(args.module);
  tallowcask::standin::Configuration configuration;
  if (!args.save_path.empty())
    configuration["tallowcask.save_path"] = args.save_path;
  // start() runs only after a successful load, so error keeps the first problem found.
  if (error.empty())
    error = host.start(configuration);
  if (!error.empty()) {
    std::fprintf(stderr, "tallowcask_host: %s\n", error.c_str());
    return 2;
  }
  int failures = seed(host.handler(), args.seed);
  if (args.replay.requests > 0) {
    const auto result = tallowcask::standin::replay(host.handler(), args.replay);
    std::printf("%s\n", tallowcask::standin::describe(args.replay, result).c_str());
    // The whole replay adds at most 1 here; the exit code depends only on whether the sum is zero.
    failures += result.bad_reads > 0 || result.failed_writes > 0 || result.stopped_threads > 0;
  }
  failures += verify(host.handler(), args.verify);
  host.shutdown();
  if (args.restart) {
    // The library stays loaded and the configuration is the same, so this checks that the seeded
    // sessions are still served after a shutdown and a second start.
    failures += !host.start(configuration).empty();
    failures += verify(host.handler(), args.verify);
    host.shutdown();
  }
  // Checked after the last shutdown so that the totals cover seeding, replay, verification and
  // restart alike.
  if (engine_leaked_blocks() > 0 || engine_bad_frees() > 0) {
    std::printf("request memory: %ld blocks leaked, %ld bad frees\n", engine_leaked_blocks(),
                engine_bad_frees());
    failures++;
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (!parse(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: tallowcask_host MODULE [--threads N] [--requests M] [--ids K]"
                 " [--writes PCT] [--destroys PCT] [--gc-every G] [--gc-lifetime S]"
                 " [--value-size B] [--save-path FILE] [--seed K] [--verify K] [--restart]\n");
    return 2;
  }
  return run(args);
}
