// The dump's speed beside the floors it cannot beat, and what a save costs requests meanwhile.
//
//   dump_bench [--sessions N] [--size BYTES] [--reps R] [--dir DIR] [--threads T] [--skip-latency]
//              [--inserters I,J,...]
// --inserters adds a load row for each count of inserting threads (load_dump_with; 0: the
// loading thread alone), interleaved with load_dump's own choice and the cold read.
//
// Each figure is the min/median/max over R repetitions, interleaved with its baseline from the
// same run, and reported as a ratio of medians:
//   save      save_dump of N sessions of BYTES each       vs  dd of the same bytes, conv=fsync
//   load      load_dump from a cold page cache            vs  a cold read of the file, 1 MiB reads
//   fresh     the same in a new process (all new memory)  vs  the same cold read
//   verify    tallowcask-dump verify, warm                vs  load_dump, warm
//   info      tallowcask-dump info, warm                  vs  load_dump, warm
//   p99       operation latency of T threads at 10% writes during a save  vs  without one
// "Cold" means the file's pages were dropped from the page cache first (posix_fadvise
// DONTNEED after a sync), so the disk is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dump/session_dump.h"
#include "dumptool/commands.h"
#include "store/session_store.h"

namespace {

using namespace tallowcask;
using Clock = std::chrono::steady_clock;

struct Args {
  uint32_t sessions = 1000000;
  int32_t size = 1024;
  int reps = 5;
  int threads = 15;
  std::string dir = "build/dump-bench";
  bool latency = true;
  std::vector<int> inserters;  // load_dump_with variants beside load_dump
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double median() const {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double max() const { return *std::max_element(values.begin(), values.end()); }
};

void print_row(const char* name, const Figures& ours, const char* base_name, const Figures& base,
               const char* unit) {
  std::printf("%-8s %8.3f %8.3f %8.3f %s | %-22s %8.3f %8.3f %8.3f %s | ratio %.2fx\n", name,
              ours.min(), ours.median(), ours.max(), unit, base_name, base.min(), base.median(),
              base.max(), unit, ours.median() / base.median());
  std::fflush(stdout);
}

std::string id_of(uint32_t i) {
  // 32 hex digits, spread over every shard like PHP's hex ids.
  uint64_t a = 0x9E3779B97F4A7C15ull * (i + 1);
  uint64_t b = a ^ (a >> 29) ^ (static_cast<uint64_t>(i) << 17);
  char id[33];
  std::snprintf(id, sizeof(id), "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return id;
}

void fill(SessionStore* store, const Args& args) {
  std::string value(static_cast<size_t>(args.size), 'v');
  for (uint32_t i = 0; i < args.sessions; ++i) {
    value[i % value.size()] = static_cast<char>('a' + i % 26);
    store->put(id_of(i).c_str(), value.data(), args.size, 1798000000 + i % 3600);
  }
}

// Drops the file's pages from the page cache (they are clean once synced).
void evict(const std::string& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

double cold_read(const std::string& file) {
  evict(file);
  const auto start = Clock::now();
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(size_t{1} << 20);
  while (read(fd, buffer.data(), buffer.size()) > 0) {
  }
  close(fd);
  return seconds_since(start);
}

double run_dd(const std::string& from, const std::string& to) {
  const std::string command = "dd if='" + from + "' of='" + to + "' bs=1M conv=fsync status=none";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0)
    std::fprintf(stderr,
                 "tallowcask: dump_bench: dd failed (its message is above); this run's dd figures "
                 "do not count\n");
  return seconds_since(start);
}

double timed_load(const std::string& file, int inserters) {
  auto* store = new SessionStore;
  const auto start = Clock::now();
  if (inserters < 0)
    load_dump(store, file.c_str());
  else
    load_dump_with(store, file.c_str(), inserters);
  const double taken = seconds_since(start);
  delete store;
  return taken;
}

// load_dump in a process of its own, as at a server's start: every session's block is new memory
// (in this process the heap keeps what the last load freed). The child prints its seconds.
double fresh_load(const std::string& file, int inserters) {
  evict(file);
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) < 0)
    return -1;
  const std::string command =
      std::string("'") + self + "' --fresh-load '" + file + "' " + std::to_string(inserters);
  FILE* child = popen(command.c_str(), "r");
  double taken = -1;
  if (child == nullptr || std::fscanf(child, "%lf", &taken) != 1)
    std::fprintf(stderr, "tallowcask: dump_bench: the fresh-process load failed\n");
  if (child != nullptr)
    pclose(child);
  return taken;
}

// Runs a tallowcask-dump command with its output sent away.
template <typename Command>
double timed_command(Command command) {
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, 1);
  close(null);
  const auto start = Clock::now();
  command();
  std::fflush(stdout);
  const double taken = seconds_since(start);
  dup2(saved, 1);
  close(saved);
  return taken;
}

// --- latency ------------------------------------------------------------------------------------

void* bench_allocate(void*, size_t size) {
  return std::malloc(size);
}
void* bench_reallocate(void*, void* block, size_t size) {
  return std::realloc(block, size);
}
void bench_release(void*, void* block) {
  std::free(block);
}
char* bench_empty(void*) {
  return static_cast<char*>(std::calloc(1, 1));
}

// Every 8th operation's latency in nanoseconds, per thread, while `running`.
void serve(SessionStore* store, const Args& args, int thread, std::atomic<bool>* running,
           std::atomic<bool>* measuring, std::vector<uint32_t>* samples) {
  const RequestAllocator allocator{&bench_allocate, &bench_reallocate, &bench_release, &bench_empty,
                                   nullptr};
  std::mt19937_64 random(static_cast<uint64_t>(thread) * 7919 + 1);
  std::string value(static_cast<size_t>(args.size), static_cast<char>('A' + thread));
  std::vector<std::string> ids;
  for (uint32_t i = 0; i < 4096; ++i)
    ids.push_back(id_of(static_cast<uint32_t>(random() % args.sessions)));
  uint64_t op = 0;
  while (running->load(std::memory_order_relaxed)) {
    const std::string& id = ids[op % ids.size()];
    const bool write = random() % 10 == 0;
    const auto start = Clock::now();
    if (write) {
      store->put(id.c_str(), value.data(), args.size, 1798003600);
    } else {
      char* out = nullptr;
      int32_t length = 0;
      if (store->fetch(id.c_str(), allocator, &out, &length) == 0)
        std::free(out);
    }
    const auto taken = Clock::now() - start;
    if (++op % 8 == 0 && measuring->load(std::memory_order_relaxed))
      samples->push_back(static_cast<uint32_t>(std::min<int64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(taken).count(), UINT32_MAX)));
  }
}

struct Percentiles {
  double p50, p99, p999;
  uint64_t ops;
};

Percentiles percentiles(std::vector<std::vector<uint32_t>>& per_thread) {
  std::vector<uint32_t> all;
  for (auto& v : per_thread) {
    all.insert(all.end(), v.begin(), v.end());
    v.clear();
  }
  std::sort(all.begin(), all.end());
  auto at = [&](double q) {
    return all.empty()
               ? 0.0
               : all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))] / 1000.0;
  };
  return {at(0.50), at(0.99), at(0.999), all.size() * 8};
}

void latency(SessionStore* store, const Args& args, const std::string& dump) {
  std::atomic<bool> running{true};
  std::atomic<bool> measuring{false};
  std::vector<std::vector<uint32_t>> samples(static_cast<size_t>(args.threads));
  for (auto& v : samples)
    v.reserve(1 << 22);
  std::vector<std::thread> threads;
  for (int t = 0; t < args.threads; ++t)
    threads.emplace_back(serve, store, std::cref(args), t, &running, &measuring, &samples[t]);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Figures quiet_p99, saving_p99, quiet_p50, saving_p50, quiet_p999, saving_p999, save_time;
  for (int r = 0; r < args.reps; ++r) {
    // A save, measured for exactly as long as it runs...
    measuring = true;
    const auto start = Clock::now();
    save_dump(store, dump.c_str());
    const double taken = seconds_since(start);
    measuring = false;
    const Percentiles during = percentiles(samples);
    save_time.add(taken);
    // ...and as long a window without one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(taken));
    measuring = false;
    const Percentiles quiet = percentiles(samples);
    saving_p50.add(during.p50);
    saving_p99.add(during.p99);
    saving_p999.add(during.p999);
    quiet_p50.add(quiet.p50);
    quiet_p99.add(quiet.p99);
    quiet_p999.add(quiet.p999);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  running = false;
  for (auto& t : threads)
    t.join();
  std::printf(
      "\n%d threads, 10%% writes, during a save of %u sessions vs as long without one "
      "(latency in us; save took %.2f s median):\n",
      args.threads, args.sessions, save_time.median());
  print_row("p50", saving_p50, "p50 without a save", quiet_p50, "us");
  print_row("p99", saving_p99, "p99 without a save", quiet_p99, "us");
  print_row("p99.9", saving_p999, "p99.9 without a save", quiet_p999, "us");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--fresh-load") == 0) {
    std::printf("%.6f\n", timed_load(argv[2], std::atoi(argv[3])));
    return 0;
  }
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--sessions" && value != nullptr)
      args.sessions = static_cast<uint32_t>(std::atol(argv[++i]));
    else if (arg == "--size" && value != nullptr)
      args.size = std::atoi(argv[++i]);
    else if (arg == "--reps" && value != nullptr)
      args.reps = std::atoi(argv[++i]);
    else if (arg == "--threads" && value != nullptr)
      args.threads = std::atoi(argv[++i]);
    else if (arg == "--dir" && value != nullptr)
      args.dir = argv[++i];
    else if (arg == "--inserters" && value != nullptr) {
      for (const char* p = argv[++i]; *p != '\0';) {
        args.inserters.push_back(std::atoi(p));
        while (*p != '\0' && *p++ != ',') {
        }
      }
    } else if (arg == "--skip-latency")
      args.latency = false;
    else {
      std::fprintf(stderr, "tallowcask: dump_bench: unknown argument %s: see bench/dump_bench.sh\n",
                   arg.c_str());
      return 2;
    }
  }
  mkdir(args.dir.c_str(), 0700);
  const std::string dump = args.dir + "/bench.dump";
  const std::string copy = args.dir + "/dd.out";
  SessionStore store;
  const auto filled = Clock::now();
  fill(&store, args);
  std::printf("%u sessions of %d bytes (filled in %.2f s), %d repetitions, min/median/max:\n",
              args.sessions, args.size, seconds_since(filled), args.reps);

  Figures save, dd, load, read, load_warm, verify, info;
  Figures load_fresh;
  std::vector<Figures> load_with(args.inserters.size());
  std::vector<Figures> fresh_with(args.inserters.size());
  for (int r = 0; r < args.reps; ++r) {
    auto start = Clock::now();
    save_dump(&store, dump.c_str());
    save.add(seconds_since(start));
    dd.add(run_dd(dump, copy));
    unlink(copy.c_str());
  }
  struct stat status {};
  stat(dump.c_str(), &status);
  std::printf("dump: %.1f MiB\n", static_cast<double>(status.st_size) / (1 << 20));
  print_row("save", save, "dd conv=fsync", dd, "s");
  for (int r = 0; r < args.reps; ++r) {
    evict(dump);
    load.add(timed_load(dump, -1));
    read.add(cold_read(dump));
    load_fresh.add(fresh_load(dump, -1));
    for (size_t v = 0; v < args.inserters.size(); ++v) {
      evict(dump);
      load_with[v].add(timed_load(dump, args.inserters[v]));
      fresh_with[v].add(fresh_load(dump, args.inserters[v]));
    }
  }
  print_row("load", load, "cold read", read, "s");
  print_row("fresh", load_fresh, "cold read", read, "s");
  for (size_t v = 0; v < args.inserters.size(); ++v) {
    char name[32];
    std::snprintf(name, sizeof(name), "load/%d", args.inserters[v]);
    print_row(name, load_with[v], "cold read", read, "s");
    std::snprintf(name, sizeof(name), "fresh/%d", args.inserters[v]);
    print_row(name, fresh_with[v], "cold read", read, "s");
  }
  for (int r = 0; r < args.reps; ++r) {
    load_warm.add(timed_load(dump, -1));
    verify.add(timed_command([&] { dumptool::run_verify(dump.c_str(), {}); }));
    info.add(timed_command([&] { dumptool::run_info(dump.c_str(), {}); }));
  }
  print_row("verify", verify, "load_dump (warm)", load_warm, "s");
  print_row("info", info, "load_dump (warm)", load_warm, "s");
  if (args.latency)
    latency(&store, args, dump);
  unlink(dump.c_str());
  unlink((dump + ".sum").c_str());
  return 0;
}
