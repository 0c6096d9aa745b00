#include <unistd.h>

#include "php56/standin/process_id.h"

namespace tallowcask::standin {

long process_id() {
  return static_cast<long>(getpid());
}

}  // namespace tallowcask::standin
