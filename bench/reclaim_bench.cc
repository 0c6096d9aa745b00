// What reclaiming expired sessions without gc costs a request, as ratios to a session cycle
// measured in the same run: the service leaving expiry to gc (the baseline) beside the two ways
// of reclaiming with lifetimes enforced, the reclaimer's thread (what servers run) and a step
// each read takes (what PHP's command line runs), over the same cycles.
//
//   reclaim_bench [REPETITIONS [DATA]]
//
// Quiet: a store of 100,000 live sessions of 1 KiB; each cycle reads and writes one of them,
// back to back.
// Burst: 100,000 sessions written with a lifetime of 2 s, then 2,000 cycles on other ids paced
// over 4 s of real time while a test clock runs over the same 4 s; reports what remains, the
// cycles' own time beside the baseline's (the request path: what a request waits for), and the
// CPU time of the process's other threads (the reclaimer's: what the machine pays besides).
// Prints min/median/max over the repetitions, which run the variants interleaved. With DATA, the
// first repetition's burst cycles go there, one line per request: its number, then each
// variant's time in µs (for bench/reclaim.gp).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "service/session_service.h"
#include "store/reclaimer.h"
#include "tests/store/counting_allocator.h"

namespace tallowcask {
namespace {

using Clock = std::chrono::steady_clock;

struct TestClock {
  int64_t now = 1'700'000'000;
  ServiceClock clock() {
    return {[](void* self) { return static_cast<TestClock*>(self)->now; }, this};
  }
};

std::string id_of(int n) {
  static const char kHex[] = "0123456789abcdef";
  std::string id(26, '0');
  uint64_t x = static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull;
  for (char& c : id) {
    c = kHex[x & 15];
    x = x * 6364136223846793005ull + 1442695040888963407ull;
  }
  return id + std::to_string(n);
}

struct Ids {
  std::vector<std::string> ids;
  explicit Ids(int count, int base = 0) {
    for (int n = 0; n < count; ++n)
      ids.push_back(id_of(base + n));
  }
};

// One session cycle: read the session, write it back changed.
void cycle(SessionService& service, const std::string& id, std::string& value,
           testing::CountingAllocator& memory, int64_t lifetime) {
  char* bytes = nullptr;
  int32_t length = 0;
  const SessionId sid{id.c_str(), id.size()};
  if (service.read(sid, memory.allocator(), &bytes, &length, lifetime) == Outcome::kDone)
    memory.free(bytes);
  value[static_cast<size_t>(length) % value.size()]++;
  service.write(sid, value.data(), value.size(), 0.0, lifetime);
}

enum class Variant { kGcOnly, kBackground, kSteps };  // in this order in the tables below

ServiceOptions options(TestClock& clock, Variant variant) {
  ServiceOptions o;
  o.clock = clock.clock();
  o.stamp_from = StampFrom::kClock;
  o.lifetimes = variant == Variant::kGcOnly ? Lifetimes::kOnlyByGc : Lifetimes::kEnforced;
  o.reclaiming = variant == Variant::kSteps ? Reclaiming::kOnRequests : Reclaiming::kInBackground;
  return o;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int64_t process_cpu_ns() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (static_cast<int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1'000'000'000 +
         (static_cast<int64_t>(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000;
}

int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

constexpr int kSessions = 100'000, kRequests = 2'000, kQuietCycles = 200'000;

// ns per cycle on a quiet store.
double quiet(Variant variant, const Ids& ids) {
  TestClock clock;
  SessionService service(options(clock, variant));
  service.start(nullptr);
  testing::CountingAllocator memory;
  std::string value(1024, 'q');
  for (const auto& id : ids.ids)
    cycle(service, id, value, memory, 1440);
  uint64_t x = 88172645463325252ull;
  const auto start = Clock::now();
  for (int n = 0; n < kQuietCycles; ++n) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    cycle(service, ids.ids[x % ids.ids.size()], value, memory, 1440);
  }
  return seconds_since(start) * 1e9 / kQuietCycles;
}

struct Burst {
  std::vector<double> each_ns;  // every cycle's time, in order
  double request_ns;            // mean time of one of the 2,000 cycles
  double median_ns;             // the median cycle's time
  double others_cpu_ns;         // CPU time of the process's other threads over the 2,000, per cycle
  double remaining;             // % of the expired sessions left
};

Burst burst(Variant variant, const Ids& ids, const Ids& visitors) {
  TestClock clock;
  SessionService service(options(clock, variant));
  service.start(nullptr);
  testing::CountingAllocator memory;
  std::string value(1024, 'b');
  for (const auto& id : ids.ids)
    cycle(service, id, value, memory, 2);
  const int64_t t0 = clock.now;
  const int64_t cpu_before = process_cpu_ns() - thread_cpu_ns();
  const auto start = Clock::now();
  double busy = 0;
  std::vector<double> each;
  for (int n = 0; n < kRequests; ++n) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(4'000'000LL * n / kRequests));
    clock.now = t0 + (4 * n) / kRequests + 1;
    const auto began = Clock::now();
    cycle(service, visitors.ids[static_cast<size_t>(n) % visitors.ids.size()], value, memory, 2);
    each.push_back(std::chrono::duration<double, std::nano>(Clock::now() - began).count());
    busy += each.back();
  }
  Burst result{};
  result.each_ns = each;
  std::nth_element(each.begin(), each.begin() + kRequests / 2, each.end());
  // The last cutoff's pass may still be under way: its CPU and what it leaves count once it ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  service.stop();
  result.request_ns = busy / kRequests;
  result.median_ns = each[kRequests / 2];
  result.others_cpu_ns =
      static_cast<double>(process_cpu_ns() - thread_cpu_ns() - cpu_before) / kRequests;
  result.remaining = static_cast<double>(service.figures().store.sessions -
                                         static_cast<int64_t>(visitors.ids.size())) *
                     100 / kSessions;
  return result;
}

// What a read's note costs while the reclaimer's thread runs, on one cutoff (what all reads of
// one second note): ns per call.
double note_ns() {
  SessionStore store;
  Reclaimer reclaimer(&store);
  store.put("0expired", "x", 1, 1000);
  reclaimer.note(2000);  // starts the thread
  constexpr int kNotes = 10'000'000;
  const auto start = Clock::now();
  for (int n = 0; n < kNotes; ++n)
    reclaimer.note(2000);
  const double ns = seconds_since(start) * 1e9 / kNotes;
  return reclaimer.running() ? ns : -1;
}

struct Spread {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  void print(const char* what) {
    std::sort(values.begin(), values.end());
    std::printf("%-64s min %9.3f  median %9.3f  max %9.3f\n", what, values.front(),
                values[values.size() / 2], values.back());
  }
};

}  // namespace
}  // namespace tallowcask

int main(int argc, char** argv) {
  using namespace tallowcask;
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  FILE* data = argc > 2 ? std::fopen(argv[2], "w") : nullptr;
  const Ids ids(kSessions), visitors(20, kSessions);
  Spread quiet_gc, quiet_bg_extra, quiet_step_extra, quiet_bg_ratio, quiet_step_ratio;
  Spread burst_gc, burst_bg_extra, burst_step_extra, burst_bg_ratio, burst_step_ratio;
  Spread burst_bg_median_extra, burst_gc_median;
  Spread note;
  Spread thread_cpu, thread_cpu_ratio, remaining_bg, remaining_step;
  // Each repetition runs the variants in another order, so that what one leaves behind (the
  // heap's state, the caches) does not always favour the same one.
  const Variant kOrder[] = {Variant::kGcOnly, Variant::kBackground, Variant::kSteps};
  for (int r = 0; r < reps; ++r) {
    double q[3];
    Burst b[3];
    for (int i = 0; i < 3; ++i) {
      const Variant v = kOrder[(i + r) % 3];
      q[static_cast<int>(v)] = quiet(v, ids);
    }
    for (int i = 0; i < 3; ++i) {
      const Variant v = kOrder[(i + r) % 3];
      b[static_cast<int>(v)] = burst(v, ids, visitors);
    }
    if (data != nullptr && r == 0) {
      std::fprintf(data, "# request, then µs of a cycle: gc only, thread, read steps\n");
      for (int n = 0; n < kRequests; ++n)
        std::fprintf(data, "%d %.2f %.2f %.2f\n", n, b[0].each_ns[n] / 1e3, b[1].each_ns[n] / 1e3,
                     b[2].each_ns[n] / 1e3);
      std::fclose(data);
    }
    const double g = q[0];
    quiet_gc.add(g);
    quiet_bg_extra.add(q[1] - g);
    quiet_step_extra.add(q[2] - g);
    quiet_bg_ratio.add((q[1] - g) / g * 100);
    quiet_step_ratio.add((q[2] - g) / g * 100);
    const Burst& gc = b[0];
    const Burst& bg = b[1];
    const Burst& st = b[2];
    burst_gc.add(gc.request_ns);
    burst_bg_extra.add(bg.request_ns - gc.request_ns);
    burst_gc_median.add(gc.median_ns);
    burst_bg_median_extra.add(bg.median_ns - gc.median_ns);
    burst_step_extra.add(st.request_ns - gc.request_ns);
    burst_bg_ratio.add((bg.request_ns - gc.request_ns) / gc.request_ns * 100);
    burst_step_ratio.add((st.request_ns - gc.request_ns) / gc.request_ns * 100);
    thread_cpu.add(bg.others_cpu_ns - gc.others_cpu_ns);
    thread_cpu_ratio.add((bg.others_cpu_ns - gc.others_cpu_ns) / gc.request_ns * 100);
    remaining_bg.add(bg.remaining);
    remaining_step.add(st.remaining);
    note.add(note_ns());
  }
  std::printf("reclaim_bench: %d repetitions, store-level session cycles of 1 KiB\n", reps);
  quiet_gc.print("quiet: ns per cycle, expiry left to gc");
  quiet_bg_extra.print("quiet: thread: extra ns per cycle");
  quiet_bg_ratio.print("quiet: thread: extra, % of a cycle");
  note.print("a read's note while the thread runs, ns");
  quiet_step_extra.print("quiet: steps: extra ns per cycle");
  quiet_step_ratio.print("quiet: steps: extra, % of a cycle");
  burst_gc.print("burst: ns per paced cycle, expiry left to gc");
  burst_bg_extra.print("burst: thread: request path, extra ns per request");
  burst_bg_ratio.print("burst: thread: request path, extra, % of a cycle");
  burst_gc_median.print("burst: median paced cycle, expiry left to gc");
  burst_bg_median_extra.print("burst: thread: request path, median cycle's extra ns");
  thread_cpu.print("burst: thread: its CPU ns per request");
  thread_cpu_ratio.print("burst: thread: its CPU, % of a cycle");
  burst_step_extra.print("burst: steps: extra ns per request");
  burst_step_ratio.print("burst: steps: extra, % of a cycle");
  remaining_bg.print("burst: thread: expired sessions left, %");
  remaining_step.print("burst: steps: expired sessions left, %");
  return 0;
}
