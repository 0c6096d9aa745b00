// The store every process of a machine shares, driven by forked worker processes as php-fpm's
// pool drives it, beside the same store driven by threads of one process and the in-process
// store (SessionStore) driven by threads, in one run: 1 KiB values over 100,000 hex ids, 10% and
// 90% writes.
//
//   processes_bench [WORKERS [ROUNDS [SECONDS]]]   (default 8 workers, 5 rounds, 0.5 s)
//
// The rounds interleave the cases, so load from elsewhere falls on all of them alike; each is
// reported as min / median / max of its M ops/s and its median as a ratio to the in-process
// store's. The shared store's file lives in /dev/shm when there is one, so that the run measures
// the store and not the disk's writeback.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/workload.h"
#include "shared_store/shared_store.h"
#include "store/session_store.h"

namespace tallowcask::bench {
namespace {

// What the workers of a round share: a start and a stop flag, and their counts.
struct Round {
  std::atomic<int> go;
  std::atomic<int> stop;
  std::atomic<int64_t> ops;
};

template <typename Fetch, typename Put>
void work(Round* round, uint64_t seed, uint32_t writes, const IdSet& ids, Fetch fetch, Put put) {
  OpStream ops(seed, ids.size(), writes);
  const std::vector<char> value = make_value(seed);
  while (round->go.load(std::memory_order_acquire) == 0) {
  }
  int64_t done = 0;
  while (round->stop.load(std::memory_order_relaxed) == 0) {
    for (int i = 0; i < 64; ++i) {
      const OpStream::Op op = ops.next();
      if (op.write)
        put(op.id, value.data(), static_cast<int32_t>(value.size()));
      else
        fetch(op.id);
    }
    done += 64;
  }
  round->ops.fetch_add(done, std::memory_order_relaxed);
}

int shared_fetch(SharedStore* store, const IdSet& ids, uint32_t i) {
  char* copy = nullptr;
  int32_t length = 0;
  const std::string_view id = ids.view(i);
  const int rc =
      store->fetch(id.data(), static_cast<uint32_t>(id.size()), malloc_allocator(), &copy, &length);
  if (rc == 0)
    malloc_allocator().release(nullptr, copy);
  return rc;
}

int shared_put(SharedStore* store, const IdSet& ids, uint32_t i, const char* bytes,
               int32_t length) {
  const std::string_view id = ids.view(i);
  return store->put(id.data(), static_cast<uint32_t>(id.size()), bytes, length, 0);
}

double seconds_of(Round* round, double seconds) {
  round->ops = 0;
  round->stop = 0;
  const auto start = std::chrono::steady_clock::now();
  round->go.store(1, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  round->stop.store(1, std::memory_order_relaxed);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// M ops/s of `workers` threads of this process calling fetch/put.
template <typename Fetch, typename Put>
double threads_case(Round* round, int workers, uint32_t writes, double seconds, const IdSet& ids,
                    Fetch fetch, Put put) {
  round->go = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < workers; ++t)
    threads.emplace_back([&, t] { work(round, 1000 + t, writes, ids, fetch, put); });
  const double elapsed = seconds_of(round, seconds);
  for (std::thread& thread : threads)
    thread.join();
  return static_cast<double>(round->ops.load()) / elapsed / 1e6;
}

// M ops/s of `workers` forked processes, each opening the store file itself.
double processes_case(Round* round, int workers, uint32_t writes, double seconds, const IdSet& ids,
                      const std::string& path) {
  round->go = 0;
  std::vector<pid_t> children;
  for (int w = 0; w < workers; ++w) {
    const pid_t child = fork();
    if (child == 0) {
      SharedStoreOptions options;
      options.max_bytes = int64_t{1} << 30;
      SharedOpen how;
      std::string error;
      SharedStore* store = SharedStore::open(path.c_str(), options, &how, &error);
      if (store == nullptr)
        _exit(1);
      work(
          round, 2000 + w, writes, ids, [&](uint32_t i) { return shared_fetch(store, ids, i); },
          [&](uint32_t i, const char* b, int32_t n) { return shared_put(store, ids, i, b, n); });
      _exit(0);
    }
    children.push_back(child);
  }
  const double elapsed = seconds_of(round, seconds);
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "tallowcask: processes_bench: a worker failed (%d)\n", status);
      std::exit(1);
    }
  }
  return static_cast<double>(round->ops.load()) / elapsed / 1e6;
}

struct Figures {
  std::vector<double> runs;
  double median() {
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
  }
};

}  // namespace
}  // namespace tallowcask::bench

int main(int argc, char** argv) {
  using namespace tallowcask;
  using namespace tallowcask::bench;
  const int workers = argc > 1 ? std::atoi(argv[1]) : 8;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 0.5;
  const std::filesystem::path base =
      std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  const std::string path =
      (base / ("tallowcask-processes-bench-" + std::to_string(getpid()) + ".store")).string();
  auto* round = static_cast<Round*>(
      mmap(nullptr, sizeof(Round), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (round) Round{};
  const IdSet ids = IdSet::random_hex(kIdCount, 0x5E55104Eu);
  const std::vector<char> value = make_value(7);

  SessionStore own;
  SharedStoreOptions options;
  options.max_bytes = int64_t{1} << 30;
  SharedOpen how;
  std::string error;
  SharedStore* shared = SharedStore::open(path.c_str(), options, &how, &error);
  if (shared == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  shared->filled();
  for (uint32_t i = 0; i < ids.size(); ++i) {
    own.put(ids.c_str(i), value.data(), static_cast<int32_t>(value.size()), 0);
    shared_put(shared, ids, i, value.data(), static_cast<int32_t>(value.size()));
  }

  std::printf("processes_bench: %d workers, %d rounds of %.2f s, %u ids of %d bytes\n", workers,
              rounds, seconds, ids.size(), kValueLength);
  std::printf("%-8s %-26s %8s %8s %8s %10s\n", "writes", "case", "min", "median", "max", "x own");
  for (uint32_t writes : {10u, 90u}) {
    Figures own_threads, shared_threads, shared_processes;
    for (int r = 0; r < rounds; ++r) {
      own_threads.runs.push_back(threads_case(
          round, workers, writes, seconds, ids,
          [&](uint32_t i) {
            char* copy = nullptr;
            int32_t length = 0;
            if (own.fetch(ids.c_str(i), malloc_allocator(), &copy, &length) == 0)
              malloc_allocator().release(nullptr, copy);
          },
          [&](uint32_t i, const char* b, int32_t n) { own.put(ids.c_str(i), b, n, 0); }));
      shared_threads.runs.push_back(threads_case(
          round, workers, writes, seconds, ids, [&](uint32_t i) { shared_fetch(shared, ids, i); },
          [&](uint32_t i, const char* b, int32_t n) { shared_put(shared, ids, i, b, n); }));
      shared_processes.runs.push_back(processes_case(round, workers, writes, seconds, ids, path));
    }
    const double base_median = own_threads.median();
    for (const auto& [name, figures] :
         {std::pair<const char*, Figures*>{"in-process, threads", &own_threads},
          {"shared, threads", &shared_threads},
          {"shared, processes", &shared_processes}}) {
      const double median = figures->median();
      std::printf("%-8u %-26s %8.2f %8.2f %8.2f %9.2fx\n", writes, name, figures->runs.front(),
                  median, figures->runs.back(), median / base_median);
    }
  }
  delete shared;
  std::filesystem::remove(path);
  return 0;
}
