// Where a pool of processes that has no save path keeps the store its processes share: a
// folder of the user's own in memory (/dev/shm, else the system's temporary folder), and what
// tells one pool of processes from another (their command lines, their parent).
//
// Pure system calls, safe from any thread. Linux first: where the platform has no such folder,
// private_store_folder() is "" and each process keeps a store of its own.
#pragma once

#include <string>

namespace tallowcask::port {

// The folder of this user's unsaved stores, <base>/tallowcask-<uid>: base is /dev/shm when it
// is a folder, else $TMPDIR, else /tmp. "" where the platform has none.
std::string private_store_folder();

// Makes `folder` (mode 0700) when it is absent. An existing one must be a real folder (not a
// link to one), this user's, and closed to group and others: anything else could be another
// user's way to the sessions. False, with a tallowcask: line in *error naming the folder, the
// cause and what to do, when it is refused or cannot be made.
bool ensure_private_folder(const char* folder, std::string* error);

// The command line of process `pid` (0: this process) as /proc shows it, its words joined by
// spaces: for a process that wrote its title over its arguments (php-fpm's workers, "php-fpm:
// pool www"), that title. "" when it cannot be read.
std::string process_command_line(int pid);

// The process that started this one (0 where unknown).
int parent_process();

// This user's numeric id (0 where the platform has none).
unsigned long user_id();

}  // namespace tallowcask::port
