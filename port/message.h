// Messages for the operator: each is one line on the process's standard error, written with a
// single write of the whole line, never through stdio's stream.
//
// Why not fprintf(stderr): a daemon such as Apache httpd reopens its standard streams on
// /dev/null when it detaches (the stream then becomes fully buffered) and only afterwards points
// descriptor 2 at its error log. Text given to the stream waits in its buffer: a process ended by
// a signal never prints it, a child forked meanwhile prints the parent's pending text a second
// time, and lines of several threads or processes can mix. One write of one line on descriptor 2
// reaches the error log at once and whole.
//
// A host may install a sink that takes the lines instead (the PHP extension hands them to the
// log PHP was given: a pool's error_log, php-fpm's or Apache's log); a line the sink does not
// take still goes to standard error.
//
// Thread rules: any thread, at any time, also in a forked child; allocates nothing. The sink is
// called on the printing thread and must follow the same rules, or decline the line.
#pragma once

namespace tallowcask::port {

// Takes one finished line (its newline included); returns true when it took it, false to have
// it written to standard error.
using MessageSink = bool (*)(const char* line, int length);

// Installs `sink` (null: none, every line goes to standard error). Install and remove it while
// no other thread prints (a host's start-up and shutdown).
void set_message_sink(MessageSink sink);

// Formats like printf and writes the result and a newline (unless it already ends in one). A
// message longer than kMaxMessage bytes is cut there and still ends with a newline.
void print_message(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

inline constexpr int kMaxMessage = 2048;

// Writes one finished line (the caller's newline included) to standard error in one call.
// Returns 0, or -1 when standard error does not take it.
int write_error_line(const char* line, int length);

}  // namespace tallowcask::port
