// RwLock: the reader-writer lock that guards one shard of the session store.
//
// Shared mode admits any number of readers at once; exclusive mode admits one writer and no
// readers. The lock is not recursive and cannot be upgraded from shared to exclusive. A thread
// must release the lock in the mode it took it, on the same thread.
//
// On Windows it is a slim reader/writer lock. Elsewhere readers announce themselves in one of
// several per-thread counters, each on its own cache line, so that readers of a busy shard do
// not all write the same word; a writer raises a flag and waits for the counters to drain.
#pragma once

#if defined(_WIN32)
#include "port/windows/rw_lock_windows.h"
#else
#include "port/posix/rw_lock_posix.h"
#endif
