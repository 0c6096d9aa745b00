// What reclaiming expired sessions without gc costs a request, as ratios to a session cycle
// measured in the same run: the service with lifetimes enforced (each read takes an expiry
// step) beside the same service leaving expiry to gc, over the same cycles.
//
//   reclaim_bench [REPETITIONS]
//
// Quiet: a store of 100,000 live sessions of 1 KiB; each cycle reads and writes one of them.
// Burst: 100,000 sessions written with a lifetime of 2 s, then 2,000 cycles on other ids while a
// test clock runs over 4 s; reports what remains and the cycles' cost beside the gc-only service
// (whose 2,000 cycles reclaim nothing), per cycle and amortised over the 102,000 requests of the
// whole scenario. Prints min/median/max over the repetitions, which run interleaved.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/session_service.h"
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

ServiceOptions options(TestClock& clock, Lifetimes lifetimes) {
  ServiceOptions o;
  o.clock = clock.clock();
  o.stamp_from = StampFrom::kClock;
  o.lifetimes = lifetimes;
  return o;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr int kSessions = 100'000, kRequests = 2'000, kQuietCycles = 200'000;

// ns per cycle on a quiet store.
double quiet(Lifetimes lifetimes, const Ids& ids) {
  TestClock clock;
  SessionService service(options(clock, lifetimes));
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
  double fill_ns;     // per cycle of the 100,000 writes
  double request_ns;  // per cycle of the 2,000 requests
  int64_t remaining;  // expired sessions left
};

Burst burst(Lifetimes lifetimes, const Ids& ids, const Ids& visitors) {
  TestClock clock;
  SessionService service(options(clock, lifetimes));
  service.start(nullptr);
  testing::CountingAllocator memory;
  std::string value(1024, 'b');
  Burst result{};
  auto start = Clock::now();
  for (const auto& id : ids.ids)
    cycle(service, id, value, memory, 2);
  result.fill_ns = seconds_since(start) * 1e9 / kSessions;
  const int64_t t0 = clock.now;
  start = Clock::now();
  for (int n = 0; n < kRequests; ++n) {
    clock.now = t0 + (4 * n) / kRequests + 1;  // over 4 s
    cycle(service, visitors.ids[static_cast<size_t>(n) % visitors.ids.size()], value, memory, 2);
  }
  result.request_ns = seconds_since(start) * 1e9 / kRequests;
  result.remaining = service.figures().store.sessions - static_cast<int64_t>(visitors.ids.size());
  return result;
}

struct Spread {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  void print(const char* what) {
    std::sort(values.begin(), values.end());
    std::printf("%-58s min %8.3f  median %8.3f  max %8.3f\n", what, values.front(),
                values[values.size() / 2], values.back());
  }
};

}  // namespace
}  // namespace tallowcask

int main(int argc, char** argv) {
  using namespace tallowcask;
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  const Ids ids(kSessions), visitors(20, kSessions);
  Spread quiet_gc, quiet_enforced, quiet_ratio, burst_ratio, amortised_ratio, remaining;
  Spread quiet_extra, burst_extra, amortised_extra;
  for (int r = 0; r < reps; ++r) {
    const double a = quiet(Lifetimes::kOnlyByGc, ids);
    const double b = quiet(Lifetimes::kEnforced, ids);
    quiet_gc.add(a);
    quiet_enforced.add(b);
    quiet_ratio.add((b - a) / a * 100);
    quiet_extra.add(b - a);
    const Burst g = burst(Lifetimes::kOnlyByGc, ids, visitors);
    const Burst e = burst(Lifetimes::kEnforced, ids, visitors);
    // The extra cost of the enforced service's requests, against one session cycle.
    burst_ratio.add((e.request_ns - g.request_ns) / g.request_ns * 100);
    const double extra_total =
        (e.request_ns - g.request_ns) * kRequests + (e.fill_ns - g.fill_ns) * kSessions;
    amortised_ratio.add(extra_total / (kSessions + kRequests) / g.request_ns * 100);
    burst_extra.add(e.request_ns - g.request_ns);
    amortised_extra.add(extra_total / (kSessions + kRequests));
    remaining.add(static_cast<double>(e.remaining) * 100 / kSessions);
  }
  std::printf("reclaim_bench: %d repetitions, store-level session cycles of 1 KiB\n", reps);
  quiet_gc.print("quiet: ns per cycle, expiry left to gc");
  quiet_enforced.print("quiet: ns per cycle, lifetimes enforced");
  quiet_ratio.print("quiet: extra cost per cycle, % of a cycle");
  burst_ratio.print("burst: extra cost per request of the 2,000, % of a cycle");
  amortised_ratio.print("burst: extra cost amortised over all 102,000, % of a cycle");
  remaining.print("burst: expired sessions left after the 2,000, %");
  quiet_extra.print("quiet: extra ns per cycle");
  burst_extra.print("burst: extra ns per request of the 2,000");
  amortised_extra.print("burst: extra ns amortised over all 102,000");
  return 0;
}
