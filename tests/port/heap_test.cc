// The process heap: every block holds the bytes asked for, whether fresh from the C runtime or
// kept by the freeing thread's cache and handed out again; blocks freed on one thread serve
// another's allocations without a race; a thread's cache is given back when it exits; and the
// charge counted for a block covers what the block takes.
#include "port/heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "tests/support/test_threads.h"

namespace tallowcask::port {
namespace {

// Sizes around the edges of the range the thread cache takes (past 1,032 bytes, up to 8 KiB).
constexpr size_t kSizes[] = {0,    1,    1000, 1032, 1033, 1087, 1088, 1089,
                             1100, 4095, 4096, 8191, 8192, 8193, 20000};

void fill(void* block, size_t size, unsigned char seed) {
  std::memset(block, seed, size);
}

bool holds(const void* block, size_t size, unsigned char seed) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != seed)
      return false;
  }
  return true;
}

void expect_room(void* block, size_t size) {
  ASSERT_NE(block, nullptr) << size;
#if defined(__GLIBC__)
  EXPECT_GE(malloc_usable_size(block), size) << size;
#endif
  EXPECT_GE(heap_charge(size), size + 8) << size;
}

TEST(Heap, BlocksHoldWhatWasAskedFreshAndReused) {
  for (const size_t size : kSizes) {
    // Each size freed both ways, then asked for again with sizes of the same class and beside
    // it, so that reused blocks are handed out for neighbouring requests.
    for (const bool sized : {true, false}) {
      void* first = heap_alloc(size);
      expect_room(first, size);
      fill(first, size, 0x5a);
      if (sized)
        heap_free(first, size);
      else
        heap_free(first);
      for (const size_t near : {size, size + 1, size > 0 ? size - 1 : 0, size + 63}) {
        void* again = heap_alloc(near);
        expect_room(again, near);
        fill(again, near, 0xa5);
        EXPECT_TRUE(holds(again, near, 0xa5));
        heap_free(again, near);
      }
    }
  }
}

TEST(Heap, ManyBlocksAtOnceStayApart) {
  // More blocks of one class than the cache keeps, all alive at once: none may be handed out
  // twice.
  std::vector<void*> blocks;
  for (int round = 0; round < 3; ++round) {
    for (unsigned char i = 0; i < 40; ++i) {
      void* block = heap_alloc(1088);
      expect_room(block, 1088);
      fill(block, 1088, i);
      blocks.push_back(block);
    }
    for (size_t i = 0; i < blocks.size(); ++i)
      EXPECT_TRUE(holds(blocks[i], 1088, static_cast<unsigned char>(i))) << i;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i % 2 == 0)
        heap_free(blocks[i], 1088);
      else
        heap_free(blocks[i]);
    }
    blocks.clear();
  }
}

// Writers make blocks and hand them over; takers check and free them, and allocate and free
// their own in between, so that blocks made on one thread are reused on another.
TEST(Heap, BlocksFreedOnOtherThreadsServeTheirAllocations) {
  struct Handed {
    void* block;
    size_t size;
    unsigned char seed;
  };
  std::mutex mutex;
  std::deque<Handed> queue;
  std::atomic<int> mismatches{0};
  std::atomic<int> makers_done{0};
  constexpr int kMakers = 3, kTakers = 3, kBlocks = 3000;
  testing::TestThreads threads;
  for (int t = 0; t < kMakers; ++t) {
    threads.start([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        const size_t size = kSizes[static_cast<size_t>(i + t) % std::size(kSizes)];
        const auto seed = static_cast<unsigned char>(i * 7 + t);
        void* block = heap_alloc(size);
        if (block == nullptr) {
          mismatches++;
          continue;
        }
        fill(block, size, seed);
        std::lock_guard<std::mutex> hold(mutex);
        queue.push_back({block, size, seed});
      }
      makers_done++;
    });
  }
  for (int t = 0; t < kTakers; ++t) {
    threads.start([&, t] {
      for (int i = 0;; ++i) {
        Handed handed{};
        {
          std::lock_guard<std::mutex> hold(mutex);
          if (!queue.empty()) {
            handed = queue.front();
            queue.pop_front();
          }
        }
        if (handed.block == nullptr) {
          if (makers_done.load() == kMakers) {
            std::lock_guard<std::mutex> hold(mutex);
            if (queue.empty())
              return;
          }
          std::this_thread::yield();
          continue;
        }
        if (!holds(handed.block, handed.size, handed.seed))
          mismatches++;
        if ((i + t) % 2 == 0)
          heap_free(handed.block, handed.size);
        else
          heap_free(handed.block);
        void* own = heap_alloc(handed.size);
        fill(own, handed.size, 0x33);
        if (!holds(own, handed.size, 0x33))
          mismatches++;
        heap_free(own, handed.size);
      }
    });
  }
  threads.join();
  EXPECT_EQ(mismatches.load(), 0);
}

#if defined(__GLIBC__)
// A thread that exits with blocks in its cache leaves no bytes in use behind it.
TEST(Heap, AnExitingThreadGivesItsCacheBack) {
  const size_t before = mallinfo2().uordblks;
  testing::TestThreads::run_on_another_thread([] {
    void* blocks[16];
    for (void*& block : blocks)
      block = heap_alloc(4096);
    for (void* block : blocks)
      heap_free(block, 4096);
  });
  const size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + 4096) << "bytes still in use after the thread exited: "
                                  << (after > before ? after - before : 0);
}
#endif

}  // namespace
}  // namespace tallowcask::port
