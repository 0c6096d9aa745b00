#include "store/table_hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "colliding_ids.h"
#include "store/session_key.h"
#include "store/session_store.h"

namespace tallowcask {
namespace {

// Ids built to share one key_hash get table hashes as different as any other ids: a client
// cannot pile them into one bucket.
TEST(TableHash, IdsThatShareAKeyHashSpreadOut) {
  const auto ids = testing::colliding_ids(4096);
  ASSERT_EQ(key_hash(ids[0].data(), 32), key_hash(ids[4095].data(), 32));
  const TableHashKey key{0x0123456789abcdefull, 0xfedcba9876543210ull};
  std::set<uint32_t> buckets;  // the low 10 bits pick one of 1024 buckets
  for (const auto& id : ids)
    buckets.insert(table_hash(key, id.data(), 32) & 1023);
  EXPECT_GT(buckets.size(), 1000u);
}

TEST(TableHash, DependsOnTheKeyAndOnEveryByte) {
  const TableHashKey a{1, 2}, b{1, 3};
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_NE(siphash13(a, id.data(), 32), siphash13(b, id.data(), 32));
  std::set<uint64_t> seen;
  for (uint32_t length = 0; length <= 32; ++length)  // every tail length, and length itself
    seen.insert(siphash13(a, id.data(), length));
  for (size_t i = 0; i < id.size(); ++i) {
    std::string changed = id;
    changed[i] ^= 1;
    seen.insert(siphash13(a, changed.data(), 32));
  }
  EXPECT_EQ(seen.size(), 33u + 32u);
}

// Two stores draw their own keys, so what collides in one does not in another.
TEST(TableHash, EachStoreHasItsOwnKey) {
  SessionStore first, second;
  EXPECT_NE(first.key_view("abc", 3).hash, second.key_view("abc", 3).hash);
  EXPECT_EQ(first.key_view("abc", 3).hash, first.key_view("abc", 3).hash);
}

}  // namespace
}  // namespace tallowcask
