/*
 * Sequentially consistent counter steps that return the new value, so one caller sees zero.
 */
#include "port/atomic.h"

namespace tallowcask::port {

int32_t atomic_increment(int32_t* count) {
  return __atomic_add_fetch(count, 1, __ATOMIC_SEQ_CST);
}

int32_t atomic_decrement(int32_t* count) {
  return __atomic_sub_fetch(count, 1, __ATOMIC_SEQ_CST);
}

}  // namespace tallowcask::port
