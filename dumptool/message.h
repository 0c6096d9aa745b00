// How tallowcask-dump speaks to its user: each message is one line on standard error that starts
// with "tallowcask: ", as every message of tallowcask does, and says what went wrong and what to
// do about it. Results go to standard output; these lines never hold a whole session id.
//
// Thread rules: any thread; each line is written with one call.
#pragma once

namespace tallowcask::dumptool {

// Prints "tallowcask: " and the formatted text as one line on standard error.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);

// Says that standard output could not be written, with the system's reason; returns kExitOutput.
int output_failed();

}  // namespace tallowcask::dumptool
