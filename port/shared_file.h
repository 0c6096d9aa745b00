// The file every process of a shared store maps: opening it safely, mapping it, growing it,
// and the open-file-description byte locks that tell processes apart (a lock of the file's open
// description, let go by the system when the last descriptor of it closes, which is when the
// process that opened it ends). The boot id tells a file made before this boot of the machine.
//
// Thread rules: plain system calls, safe from any thread; the locks belong to the descriptor,
// not to a thread. POSIX only (Linux's F_OFD_* locks).
#pragma once

#include <cstdint>
#include <string>

namespace tallowcask::port {

// Opens (creating, mode 0600) the store file at `path`, read-write, not following a link, not
// inherited by exec. Refuses (-1, a tallowcask: line in *error naming the file and why) a file
// that is not regular, is another user's, or that group or others may write.
int open_shared_file(const char* path, std::string* error);

// An anonymous file in memory (a memfd): a store shared only with the forked children.
int open_anonymous_file(std::string* error);

// Opens the file `fd` refers to again: a descriptor of its own with its own locks.
int reopen_shared_file(int fd);

// Maps `bytes` of the file shared, read-write; null on failure.
void* map_shared_file(int fd, int64_t bytes);
void unmap_shared_file(void* base, int64_t bytes);

// Makes the file's bytes [from, to) real blocks (so a full disk fails here, not at a page
// fault). 0, or an errno value.
int grow_shared_file(int fd, int64_t from, int64_t to);
// Truncates the file to nothing. 0 or -1.
int empty_shared_file(int fd);
// The file's size now, or -1.
int64_t shared_file_size(int fd);
// Reads `bytes` at offset 0; the number read, or -1.
int64_t read_shared_file_start(int fd, void* out, int64_t bytes);

// Byte locks on the open file description (F_OFD_SETLK): 0 when taken, -1 when another
// description holds a conflicting one (or on error). A lock this description already holds is
// converted in place (exclusive to shared atomically).
int try_lock_byte(int fd, int64_t offset, bool exclusive);
void unlock_byte(int fd, int64_t offset);
// Whether another open description holds any lock on the byte.
bool byte_locked_elsewhere(int fd, int64_t offset);

// This boot's id (/proc/sys/kernel/random/boot_id), or "" when unknown. Tests may set one.
std::string boot_id();
void set_boot_id_for_tests(const char* id);  // null: the system's again

// Milliseconds of the system's monotonic clock (the same in every process of this boot).
int64_t monotonic_ms();

}  // namespace tallowcask::port
