// Process entries and thread slots of a shared store: who maps it, whether they still live,
// and what each operation in progress holds outside the tables.
//
// A process takes a free entry of the process table and holds, for as long as it maps the
// store, an exclusive byte lock (kLivenessBase + its index) on its own open description of the
// file; it takes the lock before it marks the entry live and lets it go after it frees the
// entry. The system lets that lock go when the process ends however it ends, so an entry that
// is live while nobody holds its byte belongs to a dead process, whatever became of its pid.
//
// A thread claims a slot for each operation that takes or gives back blocks; the slot names
// the blocks that are only its own (pending: being filled; retiring: taken out of a table, not
// yet given back). The reaper gives a dead process's named blocks back when they are still the
// ones named (same allocation number) and no table holds them, then frees its slots and entry.
//
// Thread rules: any thread. A slot belongs to the thread that claimed it until released; the
// reaper claims a dead process's entry (live -> reaping) before touching its slots, so two
// reapers never reap one process.
#pragma once

#include <cstdint>

#include "shared_store/arena.h"
#include "shared_store/mapping_layout.h"

namespace tallowcask::shared {

// Takes a process entry for this process (fd: its own open description). The entry's index,
// or -1 when all are taken.
int32_t join_processes(MappingHeader* header, int fd);
// Frees the entry; its byte lock goes with the descriptor's close (or is let go here).
void leave_processes(MappingHeader* header, int fd, int32_t entry);
// Live entries now.
int32_t count_processes(const MappingHeader* header);

// Claims a free slot for process entry `entry`, starting at `hint`; -1 when none is free.
int32_t claim_slot(MappingHeader* header, int32_t entry, int32_t hint);
// Clears the slot's names and frees it.
void release_slot(MappingHeader* header, int32_t slot);

// Gives back the spare blocks of slots no operation holds now, each claimed for the time it
// takes (for process entry `entry`). How many it gave back.
int32_t release_idle_spares(MappingHeader* header, Arena* arena, int32_t entry);

// Whether a table holds the block (the reaper asks the store, which looks under a stripe's
// mutex).
using HeldByTable = bool (*)(void* context, uint64_t block);

struct ReapResult {
  int32_t processes = 0;
  int64_t blocks = 0;
};

// Reaps every dead process but `self` (this process's entry).
ReapResult reap_processes(MappingHeader* header, Arena* arena, int fd, int32_t self,
                          HeldByTable held, void* context);

}  // namespace tallowcask::shared
