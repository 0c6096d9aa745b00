#include <pthread.h>

#include "php56/standin/thread_exit.h"

namespace tallowcask::standin {
namespace {

void (*deleter)(void*) = nullptr;

void run_deleter(void* state) {
  deleter(state);
}

pthread_key_t make_key() {
  pthread_key_t key;
  pthread_key_create(&key, &run_deleter);
  return key;
}

}  // namespace

void delete_at_thread_exit(void* state, void (*delete_state)(void*)) {
  static const pthread_key_t key = (deleter = delete_state, make_key());
  pthread_setspecific(key, state);
}

}  // namespace tallowcask::standin
