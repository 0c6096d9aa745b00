// The kill test: worker processes change one store at random while the test SIGKILLs one of
// them at a random moment, again and again, and restarts it. Each worker owns a few keys and
// keeps, in memory shared with the test (which survives its death), what it has done to each:
// the last change the store acknowledged, and the change in flight when there is one. A killed
// worker's successor first reads each of its keys back and checks it holds one of those two;
// at the end the test checks every key the same way, and that the store is whole with nothing
// leaked once the dead are reaped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "tests/shared_store/shared_fixture.h"

namespace tallowcask::testing {
namespace {

// TALLOWCASK_KILLS sets another count for a longer run by hand.
int kill_count() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Each restart costs a sanitized process's start-up: 1,000 kills a case took 10 s under
  // AddressSanitizer on a quiet machine and 110 s beside other loads; CI's two cores get 300.
  int kills = 300;
#else
  int kills = 1000;
#endif
  if (const char* wanted = std::getenv("TALLOWCASK_KILLS"))
    kills = std::max(1, std::atoi(wanted));
  return kills;
}
const int kKills = kill_count();
constexpr int kWorkers = 6;
constexpr int kMostKeys = 200;

// One run: how many keys each worker owns, the store's cap, and how long values grow. With a
// cap the store evicts, so a key may also be absent (never wrong).
struct Scenario {
  const char* what;
  int keys;
  int64_t cap;
  uint64_t longest;
  bool evicts;
};

enum Op : uint32_t { kNone = 0, kWrite = 1, kErase = 2 };

// What a worker did to one key: a version 0 is "never written".
struct KeyLog {
  std::atomic<uint64_t> acked_version;
  std::atomic<uint32_t> acked_op;
  std::atomic<uint64_t> flight_version;
  std::atomic<uint32_t> flight_op;
};

struct WorkerLog {
  std::atomic<uint64_t> next_version;
  std::atomic<uint64_t> ops;
  KeyLog keys[kMostKeys];
};

struct SharedLog {
  std::atomic<int> failures;
  char first_failure[256];
  WorkerLog workers[kWorkers];
};

std::string key_name(int worker, int k) {
  return std::string(1, "0123456789abcdef"[(worker * 7 + k) % 16]) + "w" + std::to_string(worker) +
         "k" + std::to_string(k);
}

// A value says its key and version; its length varies with the version.
std::string value_of(const std::string& key, uint64_t version, uint64_t longest) {
  return key + "=" + std::to_string(version) + ";" + std::string(version % longest, 'p');
}

void fail(SharedLog* log, const std::string& what) {
  if (log->failures.fetch_add(1) == 0)
    std::snprintf(log->first_failure, sizeof log->first_failure, "%s", what.c_str());
}

class SharedKillTest : public SharedStoreTest {
 protected:
  // What the store holds for the key: absent, or the version of its value (0 for a value that
  // is not one the key was ever given).
  bool read_state(SharedStore* store, const std::string& key, bool* present, uint64_t* version) {
    const uint64_t longest = scenario_->longest;
    const std::string got = get(store, key);
    *present = got != "<absent>";
    *version = 0;
    if (!*present)
      return true;
    const size_t eq = got.find('='), semi = got.find(';');
    if (got.compare(0, key.size(), key) != 0 || eq != key.size() || semi == std::string::npos)
      return false;
    *version = std::stoull(got.substr(eq + 1, semi - eq - 1));
    return got == value_of(key, *version, longest);
  }

  // Whether the key's state is the last acknowledged one or the one in flight.
  bool allowed(const KeyLog& k, bool present, uint64_t version) {
    if (scenario_->evicts && !present)
      return true;
    auto matches = [&](uint32_t op, uint64_t v) {
      if (op == kWrite)
        return present && version == v;
      return !present;  // erased, or never written
    };
    return matches(k.acked_op.load(), k.acked_version.load()) ||
           (k.flight_op.load() != kNone && matches(k.flight_op.load(), k.flight_version.load()));
  }

  // Settles what a dead predecessor left in flight, then works until killed.
  [[noreturn]] void work(SharedStore* inherited, SharedLog* log, int w) {
    std::unique_ptr<SharedStore> own;
    SharedStore* store = inherited;
    if (w % 2 == 1) {  // half the workers open the file themselves, half use what they inherit
      own = open_store(scenario_->cap);
      store = own.get();
    }
    if (store == nullptr) {
      fail(log, "a worker could not open the store");
      _exit(1);
    }
    WorkerLog& me = log->workers[w];
    for (int k = 0; k < scenario_->keys; ++k) {
      KeyLog& kl = me.keys[k];
      bool present;
      uint64_t version;
      if (!read_state(store, key_name(w, k), &present, &version) ||
          !allowed(kl, present, version)) {
        fail(log, "after a kill " + key_name(w, k) + " held version " + std::to_string(version) +
                      (present ? "" : " (absent)") + ", acknowledged " +
                      std::to_string(kl.acked_version.load()) + ", in flight " +
                      std::to_string(kl.flight_version.load()));
      }
      kl.acked_op.store(present ? kWrite : kErase);
      kl.acked_version.store(version);
      kl.flight_op.store(kNone);
    }
    std::mt19937_64 random(static_cast<uint64_t>(getpid()));
    for (;;) {
      const int k = static_cast<int>(random() % static_cast<uint64_t>(scenario_->keys));
      const std::string key = key_name(w, k);
      KeyLog& kl = me.keys[k];
      const uint64_t version = me.next_version.fetch_add(1) + 1;
      const unsigned choice = static_cast<unsigned>(random() % 10);
      if (choice < 3) {  // a read must find exactly what was acknowledged
        bool present;
        uint64_t got;
        if (!read_state(store, key, &present, &got) || !allowed(kl, present, got))
          fail(log, "a worker read back " + key + " wrong");
      } else {
        const Op op = choice < 8 ? kWrite : kErase;
        kl.flight_version.store(version);
        kl.flight_op.store(op);
        int rc;
        if (op == kErase) {
          rc = store->erase(key.data(), static_cast<uint32_t>(key.size()));
        } else {
          const std::string value = value_of(key, version, scenario_->longest);
          rc = choice < 6 ? put(store, key, value, 1000)
                          : store->touch(key.data(), static_cast<uint32_t>(key.size()),
                                         value.data(), static_cast<int32_t>(value.size()), 1000);
        }
        if (rc != 0 && !(scenario_->evicts && rc == kStoreFull)) {
          fail(log, "a change of " + key + " failed: " + std::to_string(rc));
        } else if (rc == 0) {
          kl.acked_version.store(version);
          kl.acked_op.store(op);
        }
        kl.flight_op.store(kNone);
      }
      me.ops.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void run(const Scenario& scenario);
  const Scenario* scenario_ = nullptr;
};

void SharedKillTest::run(const Scenario& scenario) {
  scenario_ = &scenario;
  std::filesystem::remove(store_path_);
  auto store = open_store(scenario.cap);
  ASSERT_NE(store, nullptr);
  auto* log = static_cast<SharedLog*>(
      mmap(nullptr, sizeof(SharedLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(log, MAP_FAILED);
  new (log) SharedLog();
  for (WorkerLog& w : log->workers) {
    for (KeyLog& k : w.keys)
      k.acked_op.store(kErase);  // never written: absent
  }
  pid_t workers[kWorkers] = {};
  // However the run ends (an ASSERT returns early), no worker outlives it.
  struct Reaper {
    pid_t* pids;
    ~Reaper() {
      for (int w = 0; w < kWorkers; ++w) {
        if (pids[w] > 0) {
          kill(pids[w], SIGKILL);
          waitpid(pids[w], nullptr, 0);
        }
      }
    }
  } reaper{workers};
  auto start = [&](int w) {
    const pid_t pid = fork();
    if (pid == 0)
      work(store.get(), log, w);
    workers[w] = pid;
  };
  for (int w = 0; w < kWorkers; ++w)
    start(w);
  std::mt19937 random(12345);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  for (int kill_no = 0; kill_no < kKills; ++kill_no) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "after " << kill_no << " kills";
    const int w = static_cast<int>(random() % kWorkers);
    // Most kills come while the worker is at work (it has done a few operations since it
    // started), some while it is still opening or settling its keys.
    const uint64_t ops_before = log->workers[w].ops.load();
    const uint64_t wanted = random() % 4 == 0 ? 0 : 1 + random() % 200;
    while (log->workers[w].ops.load() - ops_before < wanted) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "worker " << w << " made no progress";
      int status;
      ASSERT_EQ(waitpid(workers[w], &status, WNOHANG), 0) << "worker " << w << " ended by itself";
      std::this_thread::yield();
    }
    const auto pause_until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 500);
    while (std::chrono::steady_clock::now() < pause_until) {
    }
    kill(workers[w], SIGKILL);
    ASSERT_EQ(wait_child(workers[w], 60), -1);  // killed, not exited
    workers[w] = 0;
    start(w);
  }
  for (int w = 0; w < kWorkers; ++w) {
    kill(workers[w], SIGKILL);
    wait_child(workers[w], 60);
    workers[w] = 0;
  }
  EXPECT_EQ(log->failures.load(), 0) << log->first_failure;
  store->reap_dead();
  EXPECT_EQ(store->processes(), 1);
  const SharedStoreStats stats = store->stats();
  std::printf("%s: %d kills: %lld processes reaped, %lld blocks given back, %lld locks repaired\n",
              scenario.what, kKills + kWorkers, static_cast<long long>(stats.processes_reaped),
              static_cast<long long>(stats.blocks_reclaimed),
              static_cast<long long>(stats.locks_recovered));
  expect_whole(store.get());
  for (int w = 0; w < kWorkers; ++w) {
    for (int k = 0; k < scenario.keys; ++k) {
      bool present;
      uint64_t version;
      EXPECT_TRUE(read_state(store.get(), key_name(w, k), &present, &version) &&
                  allowed(log->workers[w].keys[k], present, version))
          << key_name(w, k) << " holds version " << version << (present ? "" : " (absent)");
    }
  }
  munmap(log, sizeof(SharedLog));
}

TEST_F(SharedKillTest, StoreStaysWholeWhenProcessesAreKilledAtRandomMoments) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's runtime does not follow a fork() of a process with threads (its own
  // shadow memory faulted in a forked worker of a loaded run); the workers here are forked by
  // the test's threads' parent. Threads on one store run under it in thread_test.cc; this test
  // runs in the native build and under AddressSanitizer.
  GTEST_SKIP() << "ThreadSanitizer does not follow fork() of a process with threads";
#endif
  const Scenario scenarios[] = {
      {"a few keys each", 12, int64_t{64} << 20, 700, false},
      {"tables that grow, under a cap that evicts", kMostKeys, int64_t{2} << 20, 4000, true},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.what);
    run(scenario);
  }
}

}  // namespace
}  // namespace tallowcask::testing
