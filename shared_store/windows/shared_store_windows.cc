// The shared store where the platform has none (Windows, where only the PHP 5.6-style module
// runs, and it keeps its store in its own process): opening one says so and fails, so a service
// asked for it fails its session calls visibly instead of serving from nowhere.
#include "shared_store/shared_store.h"

namespace tallowcask {
namespace {

SharedStore* unsupported(std::string* error) {
  *error =
      "tallowcask: this platform has no store shared between processes; serve sessions with "
      "the module's own store instead";
  return nullptr;
}

}  // namespace

struct SharedStore::Impl {};

SharedStore* SharedStore::open(const char*, const SharedStoreOptions&, SharedOpen*,
                               std::string* error, int64_t) {
  return unsupported(error);
}
SharedStore* SharedStore::anonymous(const SharedStoreOptions&, std::string* error) {
  return unsupported(error);
}
SharedStore::~SharedStore() = default;
void SharedStore::filled() {}
int64_t SharedStore::header_bytes() {
  return 0;
}
void* SharedStore::journal_area() {
  return nullptr;
}
int SharedStore::fetch(const char*, uint32_t, const RequestAllocator&, char**, int32_t*, int64_t) {
  return -1;
}
bool SharedStore::contains(const char*, uint32_t, int64_t) {
  return false;
}
int SharedStore::put(const char*, uint32_t, const char*, int32_t, int64_t, int64_t, EvictedKeys*) {
  return -1;
}
int SharedStore::touch(const char*, uint32_t, const char*, int32_t, int64_t, int64_t,
                       TouchOutcome*, EvictedKeys*) {
  return -1;
}
int SharedStore::erase(const char*, uint32_t) {
  return 0;
}
int64_t SharedStore::expire_step(int64_t, int32_t) {
  return 0;
}
int64_t SharedStore::expire_all(int64_t) {
  return 0;
}
int SharedStore::snapshot_shard(int32_t, ShardSnapshot*) {
  return -1;
}
StoreFigures SharedStore::read_figures() const {
  return {};
}
uint64_t SharedStore::size() const {
  return 0;
}
int64_t SharedStore::max_bytes() const {
  return 0;
}
SharedStoreStats SharedStore::stats() const {
  return {};
}
int32_t SharedStore::processes() const {
  return 0;
}
int32_t SharedStore::reap_dead() {
  return 0;
}
bool SharedStore::check(std::string* problem, int64_t*) const {
  *problem = "no shared store on this platform";
  return false;
}

}  // namespace tallowcask
