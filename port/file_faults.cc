/*
 * Counts the calls of each step while armed and picks out the one whose number matches the step's
 * target; write_fault turns those answers into failed or shortened writes.
 */
#include "port/file_faults.h"

#include <atomic>

namespace tallowcask::port {
namespace {

constexpr int kSteps = static_cast<int>(FileStep::kCount);

std::atomic<bool> armed{false};
std::atomic<int64_t> calls[kSteps];
std::atomic<int64_t> fail_at[kSteps];

void reset() {
  for (int i = 0; i < kSteps; ++i) {
    calls[i].store(0, std::memory_order_relaxed);
    fail_at[i].store(0, std::memory_order_relaxed);
  }
}

}  // namespace

void arm_file_fault(FileStep step, int64_t nth) {
  reset();
  fail_at[static_cast<int>(step)].store(nth, std::memory_order_relaxed);
  armed.store(true, std::memory_order_release);
}

void disarm_file_faults() {
  reset();
  // Counting goes on while disarmed only when a test asked for counts: see file_step_calls.
  armed.store(true, std::memory_order_release);
}

int64_t file_step_calls(FileStep step) {
  return calls[static_cast<int>(step)].load(std::memory_order_relaxed);
}

bool file_fault_due(FileStep step) {
  if (!armed.load(std::memory_order_acquire))
    return false;
  const int i = static_cast<int>(step);
  // Counts start at 1, so the target 0 left by reset() never matches; with target 3 only the third
  // call fails.
  const int64_t call = calls[i].fetch_add(1, std::memory_order_relaxed) + 1;
  return call == fail_at[i].load(std::memory_order_relaxed);
}

WriteFault write_fault(size_t* count) {
  static thread_local bool disk_full = false;  // a short write happened: the next one fails
  // The failure owed after a short write comes before any counting, so this call adds to no step's
  // count.
  if (disk_full) {
    disk_full = false;
    return WriteFault::kDiskFull;
  }
  if (file_fault_due(FileStep::kWrite))
    return WriteFault::kIoError;
  // The call is counted before its size is tested: a one-byte write uses up the fault unshortened,
  // while 4096 bytes become 2048.
  if (file_fault_due(FileStep::kShortWrite) && *count > 1) {
    *count /= 2;
    disk_full = true;
  }
  if (file_fault_due(FileStep::kPartialWrite) && *count > 1)
    *count /= 2;
  return WriteFault::kNone;
}

}  // namespace tallowcask::port
