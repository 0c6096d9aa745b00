/*
 * Hands every caller the same store.
 */
#include "host/process_store.h"

namespace tallowcask::host {

SessionStore* process_store() {
  // Concurrent first calls still construct it once.
  static SessionStore store;
  return &store;
}

}  // namespace tallowcask::host
