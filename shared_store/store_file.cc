// Opening a shared store's file: telling a usable store from one to make afresh, formatting,
// mapping, joining the processes; and leaving it, in the parent and in a forked child.
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <vector>

#include "port/random.h"
#include "port/shared_file.h"
#include "shared_store/store_impl.h"

namespace tallowcask {
namespace {

using namespace shared;

int64_t initial_file_bytes() {
  const int64_t tables = int64_t{kAllStripes} * SharedTable::array_block_size(kInitialTableLog2);
  return std::max(kInitialFileBytes, (data_start_offset() + tables + 4095) & ~int64_t{4095});
}

// Room for the header, the first tables, and some sessions.
int64_t smallest_mapping() {
  const int64_t tables = int64_t{kAllStripes} * SharedTable::array_block_size(kInitialTableLog2);
  return ((data_start_offset() + tables + 4095) & ~int64_t{4095}) + (int64_t{64} << 10);
}

void pause_ms(int64_t ms) {
  struct timespec pause {
    0, static_cast<long>(ms * 1000000)
  };
  nanosleep(&pause, nullptr);
}

// Whether the file at fd holds a store this build can serve: the identity checks, it is from
// this boot, its fill ended, and the file is as large as the store says.
bool usable(int fd, int64_t* max_bytes) {
  constexpr size_t kPrefix = offsetof(MappingHeader, arena) + sizeof(ArenaState);
  std::vector<char> prefix(kPrefix);
  if (port::read_shared_file_start(fd, prefix.data(), kPrefix) != static_cast<int64_t>(kPrefix))
    return false;
  auto field = [&](size_t offset, auto* out) {
    std::memcpy(out, prefix.data() + offset, sizeof *out);
  };
  uint64_t magic;
  uint32_t version, header_bytes, mutex_bytes, stripes, state;
  int64_t data_start, file_bytes;
  char boot[sizeof(MappingHeader::boot_id)];
  field(offsetof(MappingHeader, magic), &magic);
  field(offsetof(MappingHeader, layout_version), &version);
  field(offsetof(MappingHeader, header_bytes), &header_bytes);
  field(offsetof(MappingHeader, mutex_bytes), &mutex_bytes);
  field(offsetof(MappingHeader, stripe_count), &stripes);
  field(offsetof(MappingHeader, state), &state);
  field(offsetof(MappingHeader, max_bytes), max_bytes);
  field(offsetof(MappingHeader, data_start), &data_start);
  field(offsetof(MappingHeader, arena) + offsetof(ArenaState, file_bytes), &file_bytes);
  std::memcpy(boot, prefix.data() + offsetof(MappingHeader, boot_id), sizeof boot);
  boot[sizeof boot - 1] = '\0';
  return magic == kMagic && version == kLayoutVersion && header_bytes == sizeof(MappingHeader) &&
         mutex_bytes == port::robust_mutex_size() && stripes == kAllStripes && state == kReady &&
         data_start == data_start_offset() && *max_bytes >= smallest_mapping() &&
         *max_bytes <= kLargestMapping && file_bytes <= *max_bytes &&
         port::shared_file_size(fd) >= file_bytes && port::boot_id() == boot;
}

}  // namespace

SharedStore::Impl::Impl() {
  port::ForkRegistry<Impl>::add(this);
}

SharedStore::Impl::~Impl() {
  port::ForkRegistry<Impl>::remove(this);
  if (header != nullptr && entry >= 0 && !forked.load())
    leave_processes(header, fd, entry);
  if (base != nullptr)
    port::unmap_shared_file(base, mapped_bytes);
  if (fd >= 0)
    close(fd);  // lets go of the init byte and the liveness byte
}

// In the child, with only the forking thread: the inherited descriptor shares the parent's
// open description, and with it the parent's liveness lock, so the child opens its own at once
// and gives the inherited one up; its process entry is taken at its first call.
void SharedStore::Impl::after_fork_in_child() {
  forget_thread_state();
  if (fd < 0)
    return;
  const int own = port::reopen_shared_file(fd);
  close(fd);
  fd = own;
  entry = -1;
  forked.store(true, std::memory_order_release);
}

void SharedStore::Impl::rejoin() {
  std::lock_guard<std::mutex> hold(rejoin_mutex);
  if (!forked.load(std::memory_order_relaxed))
    return;
  if (fd >= 0) {
    port::try_lock_byte(fd, kInitByte, false);
    entry = join_processes(header, fd);
  }
  forked.store(false, std::memory_order_release);
}

// Lays out an empty store in the mapping of a file just emptied and grown to its first size.
bool SharedStore::Impl::format(int64_t max_bytes, int64_t file_bytes) {
  MappingHeader* h = header;
  h->layout_version = kLayoutVersion;
  h->header_bytes = sizeof(MappingHeader);
  h->mutex_bytes = port::robust_mutex_size();
  h->stripe_count = kAllStripes;
  const std::string boot = port::boot_id();
  std::strncpy(h->boot_id, boot.c_str(), sizeof h->boot_id - 1);
  h->state.store(kFilling, std::memory_order_relaxed);
  h->max_bytes = max_bytes;
  h->hash_key = {port::random_u64(), port::random_u64()};
  if (port::robust_mutex_init(&h->arena_mutex) != 0)
    return false;
  Arena::format(h, data_start_offset(), file_bytes);
  for (StripeState& stripe : h->stripes) {
    if (port::robust_mutex_init(&stripe.mutex) != 0)
      return false;
    const uint64_t block =
        arena.allocate(fd, SharedTable::array_block_size(kInitialTableLog2), kTableBlock,
                       static_cast<int32_t>(&stripe - h->stripes), 0, 0, 0);
    if (block == 0)
      return false;
    std::memset(base + block + sizeof(BlockHeader), 0, uint64_t{8} << kInitialTableLog2);
    stripe.table = SharedTable::table_word(block, kInitialTableLog2);
    h->table_hints[&stripe - h->stripes].store(stripe.table, std::memory_order_relaxed);
    stripe.oldest_bound = std::numeric_limits<int64_t>::max();
  }
  h->slots[0].pending[0].offset.store(0, std::memory_order_relaxed);
  h->magic = kMagic;
  return true;
}

bool SharedStore::Impl::map(int64_t bytes) {
  base = static_cast<char*>(port::map_shared_file(fd, bytes));
  if (base == nullptr)
    return false;
  mapped_bytes = bytes;
  header = reinterpret_cast<MappingHeader*>(base);
  arena = Arena(base, header);
  return true;
}

namespace {

std::string system_reason(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

// Empties the file, gives it its first size, maps and formats it.
bool SharedStore::Impl::make_fresh(int64_t max_bytes, std::string* why) {
  const int64_t first = std::min(initial_file_bytes(), max_bytes);
  if (port::empty_shared_file(fd) != 0) {
    *why = system_reason("cannot be emptied");
    return false;
  }
  if (const int rc = port::grow_shared_file(fd, 0, first); rc != 0) {
    *why = std::string("cannot grow: ") + std::strerror(rc) + "; free some disk space";
    return false;
  }
  if (!map(max_bytes)) {
    *why = system_reason("cannot be mapped");
    return false;
  }
  if (!format(max_bytes, first)) {
    *why = "cannot be laid out (no locks or no room for the first tables)";
    return false;
  }
  return true;
}

namespace {

bool check_size(int64_t max_bytes, std::string* error) {
  if (max_bytes >= smallest_mapping() && max_bytes <= kLargestMapping)
    return true;
  *error = "tallowcask: a shared session store's size must be between " +
           std::to_string(smallest_mapping()) + " and " + std::to_string(kLargestMapping) +
           " bytes, not " + std::to_string(max_bytes) + "; change the memory cap";
  return false;
}

}  // namespace

SharedStore* SharedStore::open(const char* path, const SharedStoreOptions& options, SharedOpen* how,
                               std::string* error, int64_t fill_wait_ms) {
  if (!check_size(options.max_bytes, error))
    return nullptr;
  auto* s = new Impl;
  s->path = path;
  s->fd = port::open_shared_file(path, error);
  if (s->fd < 0) {
    delete s;
    return nullptr;
  }
  const std::string named = std::string("tallowcask: the session store file ") + path + " ";
  const int64_t deadline = port::monotonic_ms() + fill_wait_ms;
  int64_t max_bytes = 0;
  bool fresh = false;
  for (;;) {
    // Alone with the file: serve it if it is whole, else make it afresh.
    if (port::try_lock_byte(s->fd, kInitByte, true) == 0) {
      fresh = !usable(s->fd, &max_bytes);
      if (!fresh)
        port::try_lock_byte(s->fd, kInitByte, false);
      break;
    }
    // Others map it: serve it if it is whole and filled.
    if (port::try_lock_byte(s->fd, kInitByte, false) == 0) {
      if (usable(s->fd, &max_bytes))
        break;
      port::unlock_byte(s->fd, kInitByte);
    }
    if (port::monotonic_ms() > deadline) {
      *error = named + "was still being filled by another process after " +
               std::to_string(fill_wait_ms) +
               " ms, or is used by processes of another build of tallowcask; wait for them to "
               "end, or choose another save path";
      delete s;
      return nullptr;
    }
    pause_ms(1 + static_cast<int64_t>(port::random_u64() % 3));
  }
  std::string why;
  if (fresh) {
    if (!s->make_fresh(options.max_bytes, &why)) {
      *error = named + why;
      delete s;
      return nullptr;
    }
    s->filling = true;
  } else if (!s->map(max_bytes)) {
    *error = named + system_reason("cannot be mapped");
    delete s;
    return nullptr;
  }
  s->entry = join_processes(s->header, s->fd);
  if (s->entry < 0) {
    *error = named + "is mapped by " + std::to_string(kMaxProcesses) +
             " processes already; serve with fewer processes";
    delete s;
    return nullptr;
  }
  *how = fresh ? SharedOpen::kFresh : SharedOpen::kAttached;
  return new SharedStore(s);
}

SharedStore* SharedStore::anonymous(const SharedStoreOptions& options, std::string* error) {
  if (!check_size(options.max_bytes, error))
    return nullptr;
  auto* s = new Impl;
  s->path = "(memory)";
  s->fd = port::open_anonymous_file(error);
  if (s->fd < 0) {
    delete s;
    return nullptr;
  }
  std::string why;
  if (!s->make_fresh(options.max_bytes, &why)) {
    *error = "tallowcask: the session store in memory " + why;
    delete s;
    return nullptr;
  }
  s->header->state.store(kReady, std::memory_order_release);
  port::try_lock_byte(s->fd, kInitByte, false);
  s->entry = join_processes(s->header, s->fd);
  return new SharedStore(s);
}

SharedStore::~SharedStore() {
  delete impl_;
}

void SharedStore::filled() {
  if (!impl_->filling)
    return;
  impl_->header->state.store(kReady, std::memory_order_release);
  port::try_lock_byte(impl_->fd, kInitByte, false);  // exclusive to shared in one step
  impl_->filling = false;
}

}  // namespace tallowcask
