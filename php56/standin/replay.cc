#include "php56/standin/replay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "php56/standin/engine_control.h"
#include "php56/standin/session_request.h"

namespace tallowcask::standin {
namespace {

// xorshift64*: a cheap, per-thread, repeatable source of choices.
struct Choices {
  uint64_t state;
  uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
};

// Everything a value says about where it came from is in it, so a read can be checked without
// a record of past writes: the id, the writer thread and its write sequence number, then filler
// that depends on all three.
std::string make_value(const std::string& id, int thread, int64_t sequence, int max_size) {
  std::string value = id + "|" + std::to_string(thread) + "|" + std::to_string(sequence) + "|";
  const uint64_t mix = static_cast<uint64_t>(sequence) * 131 + static_cast<uint64_t>(thread);
  const size_t size = value.size() + mix % static_cast<uint64_t>(max_size);
  for (size_t i = value.size(); i < size; ++i)
    value.push_back(static_cast<char>('!' + (mix + i) % 90));
  return value;
}

struct Shared {
  const SessionModule* handler;
  const ReplayOptions& options;
  std::vector<std::string> ids;
  std::unique_ptr<std::atomic<int64_t>[]> issued;  // writes started, per thread
};

bool plausible(const Shared& shared, const std::string& id, const std::string& value) {
  int thread = -1;
  long long sequence = -1;
  if (std::sscanf(value.c_str() + std::min(value.size(), id.size()), "|%d|%lld|", &thread,
                  &sequence) != 2)
    return false;
  if (thread < 0 || thread >= shared.options.threads || sequence < 0 ||
      sequence >= shared.issued[thread].load())
    return false;
  return value == make_value(id, thread, sequence, shared.options.value_size);
}

void one_request(Shared& shared, int thread, int64_t n, Choices& choices, ReplayResult& result) {
  const ReplayOptions& options = shared.options;
  const std::string& id = shared.ids[choices.below(options.ids)];
  SessionRequest request(shared.handler);
  std::string value;
  result.reads++;
  if (request.read(id, &value) == 0) {
    result.hits++;
    if (!plausible(shared, id, value))
      result.bad_reads++;
  }
  const int roll = choices.below(100);
  if (roll < options.destroy_percent) {
    request.destroy(id);
    result.destroys++;
  } else if (roll < options.destroy_percent + options.write_percent) {
    const int64_t sequence = shared.issued[thread]++;
    if (request.write(id, make_value(id, thread, sequence, options.value_size)) != 0)
      result.failed_writes++;
    result.writes++;
  }
  if (options.gc_every > 0 && (n + 1) % options.gc_every == 0) {
    int removed = -1;
    request.gc(options.gc_lifetime, &removed);
    result.gcs++;
  }
}

// A thread that cannot go on (the process ran out of memory for its strings) stops and is
// counted, instead of taking the whole process down with it.
void run_thread(Shared& shared, int thread, ReplayResult& result) {
  Choices choices{0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(thread + 1)};
  int64_t n = 0;
  try {
    for (; n < shared.options.requests; ++n)
      one_request(shared, thread, n, choices, result);
  } catch (...) {
    result.stopped_threads = 1;
  }
  result.requests = n;
}

void add(ReplayResult& total, const ReplayResult& part) {
  total.requests += part.requests;
  total.reads += part.reads;
  total.hits += part.hits;
  total.writes += part.writes;
  total.failed_writes += part.failed_writes;
  total.destroys += part.destroys;
  total.gcs += part.gcs;
  total.bad_reads += part.bad_reads;
  total.stopped_threads += part.stopped_threads;
}

}  // namespace

std::string replay_id(int index) {
  char id[33];
  uint64_t mixed = (static_cast<uint64_t>(index) + 1) * 0x9E3779B97F4A7C15ULL;
  std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(mixed),
                static_cast<unsigned long long>(index));
  return id;
}

ReplayResult replay(const SessionModule* handler, const ReplayOptions& options) {
  Shared shared{handler, options, {}, std::make_unique<std::atomic<int64_t>[]>(options.threads)};
  for (int i = 0; i < options.ids; ++i)
    shared.ids.push_back(replay_id(i));
  std::vector<ReplayResult> parts(options.threads);
  const long leaked_before = engine_leaked_blocks();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < options.threads; ++t)
    threads.emplace_back(run_thread, std::ref(shared), t, std::ref(parts[t]));
  for (auto& thread : threads)
    thread.join();
  ReplayResult total;
  total.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& part : parts)
    add(total, part);
  total.leaked_blocks = engine_leaked_blocks() - leaked_before;
  return total;
}

std::string describe(const ReplayOptions& options, const ReplayResult& result) {
  char line[512];
  std::snprintf(line, sizeof line,
                "%d threads x %lld requests over %d ids, %d%% writes, %d%% destroys, gc every %d:"
                " %.0f requests/s (%.3f s; %lld hits of %lld reads, %lld bad reads, %lld failed"
                " writes, %ld leaked blocks, %d threads stopped)",
                options.threads, static_cast<long long>(options.requests), options.ids,
                options.write_percent, options.destroy_percent, options.gc_every,
                result.requests_per_second(), result.seconds, static_cast<long long>(result.hits),
                static_cast<long long>(result.reads), static_cast<long long>(result.bad_reads),
                static_cast<long long>(result.failed_writes), result.leaked_blocks,
                result.stopped_threads);
  return line;
}

}  // namespace tallowcask::standin
