// LoadPipeline: the dump loader's threads. One reads the file ahead into a ring of pieces; the
// loading thread reads its records through a DumpReader (the pipeline is that reader's
// DumpInput) where they lie in the piece and hands them on; inserting threads allocate, copy and
// store them. Reading the disk, parsing and storing so overlap, and the storing, which is most
// of the work (each session's block is new memory), runs on several threads.
//
// Each inserter has stripes of the store of its own (SessionStore::stripe_in_shard), so no two
// take one lock, and takes the pieces in the file's order: every record of a key goes to one
// inserter, in the order of the file, and which of them is stored and which is refused as stored
// already is what a load on one thread would find. When an inserter refuses a record (its key
// stored already, or no memory for it), what other inserters stored after that record is taken
// out of the store again in finish(): the store is left holding the records before the first bad
// one, as after a load on one thread. Pieces with records past a refused one are kept until then.
//
// Memory: kPieces pieces of 1 MiB and 64 KiB (room for a carry), and their lists of records (72
// bytes a record: about 70 KiB a piece for sessions of 1 KiB, at most 4.5 MiB for the smallest
// records the format has), whatever the file's size.
//
// Thread rules: every call belongs to the loading thread. The pipeline's threads are its own;
// finish() (or the destructor) joins them. A pipeline is in port::ForkRegistry while it lives:
// a fork() by another thread waits until no inserter is in the store (each holds its own mutex
// while it stores a piece's records), so that the child inherits no stripe lock held by a thread
// it does not have; the child never touches the pipeline, whose loading thread it lacks too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dump/dump_reader.h"
#include "port/file.h"
#include "port/fork_registry.h"
#include "port/mutex.h"
#include "port/thread.h"
#include "store/session_store.h"

namespace tallowcask {

// The first record an inserter refused: kNone when it stored every record handed over.
struct RefusedRecord {
  DumpFault fault = DumpFault::kNone;  // kDuplicateKey or kNoMemory
  uint64_t index = 0;                  // the record's place in the file, 0 for the first
  uint64_t offset = 0;                 // the byte it starts at
  int32_t length = 0;                  // its data length
};

class LoadPipeline final : public DumpInput {
 public:
  static constexpr int kMaxInserters = 16;
  static constexpr int kPieces = 8;

  // Reads `file` (not owned) from where it stands, for `store`, with `inserters` threads (1 to
  // kMaxInserters).
  LoadPipeline(SessionStore* store, port::FileHandle file, int inserters);
  ~LoadPipeline() override;
  LoadPipeline(const LoadPipeline&) = delete;
  LoadPipeline& operator=(const LoadPipeline&) = delete;

  // Allocates the pieces and starts the threads. False when memory or a thread was refused:
  // then nothing runs and nothing was read, and the caller loads on its own thread.
  bool start();

  // DumpInput, for the loading thread's DumpReader.
  int64_t next(const char* carry, size_t carry_size, char** piece, size_t* size) override;
  const char* error() const override { return error_; }
  bool keeps_crc() const override { return true; }

  // Hands on record `index`, starting at byte `offset`, to its inserter: either its key and data
  // where they lie in the piece the reader is in (`record` null), or a record the caller made
  // whole (a record the piece does not hold), which the pipeline owns from here on. False when
  // no memory was left for the piece's list (the record, if any, is released).
  bool add(const char* key, uint32_t key_length, const char* data, int32_t length, int64_t stamp,
           SessionRecord* record, uint64_t index, uint64_t offset);

  // Whether an inserter has refused a record: what is handed on from then on is not stored.
  bool refused() const { return first_refused_.load(std::memory_order_relaxed) != kNoneRefused; }

  // Hands on the last piece, waits for every thread, takes out what was stored after the first
  // refused record and returns that record (fault kNone when there was none).
  RefusedRecord finish();

  // After finish(): the CRC-32C of every byte read from the file, for DumpReader::adopt_crc.
  // The inserters take it, each a share of every piece, so the loading thread is spared it.
  uint32_t crc();

 private:
  static constexpr uint64_t kNoneRefused = ~uint64_t{0};

  struct Entry {
    const char* key;
    const char* data;
    SessionRecord* record;  // made whole by the loading thread, until an inserter takes it
    SessionRecord* stored;  // what the inserter stored, for taking it out again
    uint64_t index;
    uint64_t offset;
    int64_t stamp;
    uint32_t key_length;
    int32_t length;
    uint32_t next;  // the next entry of the same inserter in the piece's list, or kEndOfList
  };
  static constexpr uint32_t kEndOfList = ~uint32_t{0};

  enum class SlotState {
    kFree,       // the reader's to fill
    kFilled,     // read, waiting for the loading thread
    kParsing,    // the loading thread's piece at hand
    kInserting,  // handed to the inserters
    kKept,       // passed by every inserter after a refusal: its list may need undoing
  };

  struct Slot {
    char* bytes = nullptr;  // DumpInput::kMaxCarry bytes of room for a carry, then the piece
    uint64_t serial = 0;    // which piece of the file it holds
    int64_t got = 0;        // bytes read into it; 0 at the end of the file, -1 a failed read
    SlotState state = SlotState::kFree;
    int pending = 0;                         // inserters yet to pass it
    uint32_t share_crc[kMaxInserters] = {};  // each inserter's share of the bytes read
    Entry* entries = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
    uint32_t first[kMaxInserters];  // each inserter's first entry, or kEndOfList
    uint32_t last[kMaxInserters];   // and its last
    char error[96] = "";

    Slot() { clear_list(); }
    void clear_list() {
      count = 0;
      for (uint32_t& entry : first)
        entry = kEndOfList;
    }
  };

  void read_loop();
  void insert_loop(int inserter);
  void insert(int inserter, Slot* slot);
  void check_share(int inserter, Slot* slot);  // the inserter's share of the piece's CRC-32C
  void fold_crc(const Slot& slot) REQUIRES(mutex_);
  void refuse(int inserter, const Entry& entry, DumpFault fault);
  void hand_on(Slot* slot);  // to the inserters
  void stop_threads();

  friend class port::ForkRegistry<LoadPipeline>;
  void lock_for_fork();
  void unlock_after_fork();
  void after_fork_in_child() {}
  LoadPipeline* next_live_ = nullptr;

  SessionStore* const store_;
  const port::FileHandle file_;
  const int inserters_;
  Slot slots_[kPieces];
  Slot* current_ = nullptr;  // the loading thread's piece
  bool ended_ = false;       // current_ is the last piece: the end, or a failed read
  char error_[96] = "";

  port::Mutex storing_[kMaxInserters];  // each inserter's, while it stores a piece's records
  port::Mutex mutex_;                   // taken inside storing_, never the reverse
  port::CondVar filled_;                // a slot was read, or the pipeline stops
  port::CondVar freed_;                 // a slot was freed, or the pipeline stops
  port::CondVar handed_;                // a piece was handed on, or no more will be
  uint64_t handed_count_ GUARDED_BY(mutex_) = 0;  // pieces handed to the inserters
  uint32_t crc_ GUARDED_BY(mutex_) = 0;           // of the pieces every inserter has passed
  bool finished_ GUARDED_BY(mutex_) = false;      // no more pieces will be handed on
  bool stopping_ GUARDED_BY(mutex_) = false;      // the reader is to stop

  std::atomic<uint64_t> first_refused_{kNoneRefused};  // the lowest index refused so far
  RefusedRecord refused_[kMaxInserters];               // each inserter's first, its own
  size_t unprepared_[kMaxInserters] = {};  // each inserter's heap room readied and not yet used

  port::Thread reader_;
  port::Thread inserter_threads_[kMaxInserters];
  bool running_ = false;
};

}  // namespace tallowcask
