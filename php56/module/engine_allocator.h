// The store's RequestAllocator, built on the host's request allocator.
//
// Thread rules: the host's request memory belongs to the calling thread's request, so blocks
// from it are used and freed on that thread within that request.
#pragma once

#include "store/request_allocator.h"

namespace tallowcask::php56 {

const RequestAllocator& engine_allocator();

}  // namespace tallowcask::php56
