// SharedStore: one store of sessions for every process (and every thread of each) that serves
// from the same files. It lives in a file mapped shared by all of them (PATH.store beside the
// dump), so that there is one copy in memory, a new process serves at once, and a write that
// returned is kept when the process that made it dies: the mapping is the page cache's, not the
// process's. Inside the mapping everything is found by offset, never by pointer, and memory comes
// from an allocator of the mapping's own.
//
// Any process may die at any instruction. Every lock inside the mapping is a robust mutex: the
// next locker of a lock whose holder died repairs what that holder may have left half-done
// before it goes on. Each thread that changes the store owns a slot of the mapping naming the
// block it is filling and the block it is giving back; a process that died is found by its
// liveness lock (a byte of the store file that the system lets go when the process ends), and its
// slots' blocks are given back if no table holds them. Under a lock: table lookups and updates
// and the copy of one session's bytes only; nothing under a lock allocates from the host,
// throws, blocks or touches a file.
//
// Thread rules: every member may be called from any thread of any process at once, except
// open()/the destructor (one thread, while no other of this process uses the object). A
// process that forks hands the child a store it may use after the child's first call re-joins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "store/evicted_keys.h"
#include "store/request_allocator.h"
#include "store/session_store.h"
#include "store/store_figures.h"

namespace tallowcask {

struct SharedStoreOptions {
  // The most bytes the mapping may grow to (header, tables and sessions); it grows on demand up
  // to this. A put that cannot fit under it evicts as SessionStore does under its cap, and
  // fails with kStoreFull when that is not enough.
  int64_t max_bytes = int64_t{256} << 20;
};

// What open() found.
enum class SharedOpen {
  kFresh,     // no usable store was there (new, from an earlier boot, or damaged): this process
              // made an empty one and holds it for its fill until it calls filled()
  kAttached,  // a store another process filled (alive now or not) is served as it is
};

struct SharedStoreStats {
  int64_t processes_reaped = 0;  // dead processes whose slots were given back
  int64_t blocks_reclaimed = 0;  // blocks a dead process had taken and not published
  int64_t locks_recovered = 0;   // robust locks found with a dead holder and repaired
};

class SharedStore {
 public:
  // Opens the store file at `path`, creating it when absent (mode 0600, never following a
  // link; an existing file must be a regular file of this process's user that neither group
  // nor others may write), and maps it. A store from another boot of the machine, or one whose
  // header does not check, is made afresh (kFresh). While one process fills a fresh store,
  // every other open waits for filled() (at most `fill_wait_ms`). Null, with a `tallowcask:`
  // line in *error naming the file and the system's reason, when it cannot.
  static SharedStore* open(const char* path, const SharedStoreOptions& options, SharedOpen* how,
                           std::string* error, int64_t fill_wait_ms = 30000);
  // A store in memory shared only with the processes this one forks after making it (no file).
  static SharedStore* anonymous(const SharedStoreOptions& options, std::string* error);
  ~SharedStore();  // unmaps; the store stays for the other processes
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

  // Ends the fill of a kFresh store: from now on other processes attach to it.
  void filled();

  // kJournalAreaBytes of the mapping, aligned to 64 and all zero when the store is made, kept
  // for the journal's shared state (journal/journal_shared.h): it lives and dies with the
  // store, so a fresh store starts a fresh journal state.
  void* journal_area();
  static constexpr size_t kJournalAreaBytes = 256;

  // The bytes of the mapping before the sessions and their tables (the header, the stripes,
  // the process and thread tables): a store of max_bytes holds max_bytes - header_bytes() of
  // sessions and tables.
  static int64_t header_bytes();

  // As SessionStore's calls of the same names (store/session_store.h), with the key given with
  // its length. fetch copies the bytes into memory from `allocator` with no lock held.
  int fetch(const char* key, uint32_t key_length, const RequestAllocator& allocator, char** out,
            int32_t* out_length, int64_t oldest_kept = kNoExpiry);
  bool contains(const char* key, uint32_t key_length, int64_t oldest_kept = kNoExpiry);
  int put(const char* key, uint32_t key_length, const char* bytes, int32_t length, int64_t stamp,
          int64_t oldest_kept = kNoExpiry, EvictedKeys* evicted = nullptr);
  int touch(const char* key, uint32_t key_length, const char* bytes, int32_t length, int64_t stamp,
            int64_t oldest_kept = kNoExpiry, TouchOutcome* outcome = nullptr,
            EvictedKeys* evicted = nullptr);
  int erase(const char* key, uint32_t key_length);

  // Removes sessions stamped before `oldest_kept`: at most `budget` stripes looked at from
  // where the last step stopped (a read's share of reclaiming), or every stripe (expire_all).
  // Returns how many were removed.
  int64_t expire_step(int64_t oldest_kept, int32_t budget);
  int64_t expire_all(int64_t oldest_kept);

  // Fills `out` with private copies (process heap records) of every session of `shard`, for the
  // dump writer. 0, or -1 when the process heap refused.
  int snapshot_shard(int32_t shard, ShardSnapshot* out);

  StoreFigures read_figures() const;
  uint64_t size() const;
  int64_t max_bytes() const;
  SharedStoreStats stats() const;
  // The processes mapping the store now (this one included), for the information page.
  int32_t processes() const;

  // Gives back the slots of processes that died; the store calls it itself at most once a
  // second from its calls. Returns how many processes it reaped.
  int32_t reap_dead();

  // For tests and tools: walks the whole mapping, checking every table, record and block, and
  // that every block in use is held by a table or by a live slot. True when all is well; else
  // *problem says what is wrong. *leaked_bytes (when given) receives the bytes of blocks in use
  // that nothing holds.
  bool check(std::string* problem, int64_t* leaked_bytes = nullptr) const;

 private:
  struct Impl;
  explicit SharedStore(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

}  // namespace tallowcask
