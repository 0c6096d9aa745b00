#include "port/atomic.h"

#include <windows.h>

namespace tallowcask::port {

static_assert(sizeof(LONG) == sizeof(int32_t), "interlocked calls work on 32-bit LONG");

int32_t atomic_increment(int32_t* count) {
  return InterlockedIncrement(reinterpret_cast<volatile LONG*>(count));
}

// InterlockedExchangeAdd returns the value before the add.
int32_t atomic_decrement(int32_t* count) {
  return InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(count), -1) - 1;
}

}  // namespace tallowcask::port
