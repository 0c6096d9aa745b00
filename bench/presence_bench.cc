// What the presence costs a process alone on its files: a journaled session cycle (a read's
// catch_up, then a write) and a read alone (catch_up), with the presence slot held and looked
// at once per follow interval, beside the same journal without it, in the same run.
//
//   presence_bench [CYCLES [ROUNDS]]      (default 200000 cycles, 15 rounds)
//
// Each round runs every case once, in turns, on a journal of its own in a folder of its own
// (lock file and journal already there, as after an earlier process), on one thread. Reported:
// nanoseconds per operation, min / median / max over the rounds, and the ratio with the
// presence to without it in the same round, min / median / max.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "store/session_store.h"

namespace {

using tallowcask::Journal;
using tallowcask::JournalOptions;
using tallowcask::SessionStore;

constexpr int kKeys = 1000;
const std::string kValue = "visits|i:12;last|s:100:\"" + std::string(100, 'x') + "\";";

std::string key_of(int i) {
  char key[40];
  std::snprintf(key, sizeof key, "%016x%016x", static_cast<unsigned>(i * 2654435761u),
                static_cast<unsigned>(i));
  return key;
}

// Nanoseconds per operation of `cycles` operations on a fresh journal at `dump`.
double run(const std::string& dump, bool presence, bool writes, int cycles,
           const std::vector<std::string>& keys) {
  SessionStore store;
  JournalOptions options;
  options.presence = presence;
  Journal journal(&store, dump.c_str(), options);
  journal.fill();
  for (const std::string& key : keys)  // the sessions exist, as on a serving process
    journal.write(key.c_str(), kValue.data(), static_cast<int32_t>(kValue.size()), 1700000000);
  journal.drain();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < cycles; ++i) {
    journal.catch_up();
    if (writes) {
      const std::string& key = keys[static_cast<size_t>(i % kKeys)];
      journal.write(key.c_str(), kValue.data(), static_cast<int32_t>(kValue.size()),
                    1700000001 + i);
    }
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      cycles;
  journal.drain();
  return ns;
}

struct Figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double at(double q) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tallowcask-presence-bench-" + std::to_string(std::rand()));
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i)
    keys.push_back(key_of(i));
  struct Case {
    const char* name;
    bool writes;
    Figures with;
    Figures without;
    Figures ratio;
  };
  Case cases[] = {{"session cycle (catch_up + write)", true, {}, {}, {}},
                  {"read (catch_up)", false, {}, {}, {}}};
  int folder = 0;
  for (int round = 0; round < rounds; ++round) {
    for (Case& c : cases) {
      // Alternate which goes first, so that neither always runs on a warmer machine.
      double ns[2];
      for (int turn = 0; turn < 2; ++turn) {
        const bool presence = (turn + round) % 2 == 0;
        const auto at = dir / std::to_string(folder++);
        std::filesystem::create_directories(at);
        ns[presence ? 1 : 0] = run((at / "sessions").string(), presence, c.writes, cycles, keys);
        std::filesystem::remove_all(at);
      }
      c.without.add(ns[0]);
      c.with.add(ns[1]);
      c.ratio.add(ns[1] / ns[0]);
    }
  }
  std::filesystem::remove_all(dir);
  std::printf("A process alone on its files, %d operations a round, %d rounds\n\n", cycles, rounds);
  std::printf(
      "| operation | ns without (min / median / max) | ns with | with / without (min / median / "
      "max) |\n|---|---:|---:|---:|\n");
  for (Case& c : cases) {
    std::printf("| %s | %.0f / %.0f / %.0f | %.0f / %.0f / %.0f | %.3f / %.3f / %.3f |\n", c.name,
                c.without.at(0), c.without.at(0.5), c.without.at(1), c.with.at(0), c.with.at(0.5),
                c.with.at(1), c.ratio.at(0), c.ratio.at(0.5), c.ratio.at(1));
  }
  return 0;
}
