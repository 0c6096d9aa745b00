// The request allocator the store is handed from inside PHP.
//
// string_allocator's blocks are the character arrays of freshly allocated zend_strings, so the
// bytes fetch copies out become the string read hands to PHP with no second copy; adopt_string
// turns such a block back into its zend_string. It uses PHP's request memory: use it, and what
// it returns, only on the current request's thread and within the request.
#pragma once

#include <cstdint>

#include "php_tallowcask.h"
#include "store/request_allocator.h"

namespace tallowcask::phpext {

RequestAllocator string_allocator();

// The zend_string whose characters `bytes` (a block from string_allocator) are, with its length
// set to `length` and its terminator written. `length` must not exceed the block's size.
zend_string* adopt_string(char* bytes, int32_t length);

}  // namespace tallowcask::phpext
