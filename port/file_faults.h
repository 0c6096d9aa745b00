// A test seam in the file helpers of port/file.h: makes the n-th call of one step fail the way
// the system would, so that tests can walk every step of a save and check what each failure
// leaves behind. Nothing arms it outside tests; disarmed it costs one relaxed load per call.
//
// Thread rules: arm and read counts from one thread while no other thread uses the file helpers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tallowcask::port {

enum class FileStep {
  kCreateTemp,     // create_temp_beside: the system refuses the file (no space for an inode)
  kWrite,          // write_some: the write fails (an I/O error)
  kShortWrite,     // write_some: half the bytes go out, then the disk is full
  kPartialWrite,   // write_some: half the bytes go out, with no error (the caller goes on)
  kSync,           // sync_file: the disk reports an error
  kClose,          // close_file of a written file: a deferred write error (network file systems)
  kReplace,        // replace_file
  kSyncDirectory,  // sync_directory_of
  kRead,           // read_some: the read fails (an I/O error)
  kCount,
};

// Makes the `nth` call (1-based) of `step` fail; disarms every step and zeroes the counts first.
void arm_file_fault(FileStep step, int64_t nth);

// Disarms the seam and zeroes the counts.
void disarm_file_faults();

// How many calls of `step` were made since the last arm or disarm.
int64_t file_step_calls(FileStep step);

// Counts a call of `step`; true when this call is to fail. Called by the file helpers only.
bool file_fault_due(FileStep step);

// What the seam does to one write_some of `*count` bytes, the same on every platform: fail it as
// an I/O error (kWrite), as a full disk (the write after a short one), or let it go on, with
// `*count` halved for a short or partial write. Called by the file helpers only.
enum class WriteFault { kNone, kIoError, kDiskFull };
WriteFault write_fault(size_t* count);

}  // namespace tallowcask::port
