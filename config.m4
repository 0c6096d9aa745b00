dnl The tallowcask extension: an in-memory session save handler shared by every request thread.
dnl Build it as any PHP extension, in this folder: phpize && ./configure && make && make test.
dnl
dnl The extension is php/ plus the core it compiles in (service/, store/, shared_store/, dump/,
dnl journal/, redis/, port/ with its POSIX half); redis/ links Debian's hiredis (libhiredis-dev).
dnl Every source is listed here by name, and this is the one list: CMake's core libraries take
dnl their sources from it (cmake/extension_sources.cmake) and tools/package-xml.sh writes
dnl package.xml from it. A source added to one of those folders goes into TALLOWCASK_SOURCES
dnl (tools/check-ext-sources.sh, run by the CI suite "install", says which are missing).

PHP_ARG_ENABLE([tallowcask],
  [whether to enable the tallowcask session save handler],
  [AS_HELP_STRING([--enable-tallowcask], [Build the tallowcask session save handler])],
  [yes])

if test "$PHP_TALLOWCASK" != "no"; then
  PHP_REQUIRE_CXX()
  PHP_CXX_COMPILE_STDCXX(20, mandatory, TALLOWCASK_STDCXX)

  TALLOWCASK_SOURCES="
    php/process_model.cc
    php/figures.cc
    php/host_log.cc
    php/process_service.cc
    php/redis_handler.cc
    php/save_handler.cc
    php/session_lock.cc
    php/stop_signal.cc
    php/tallowcask.cc
    php/zend_allocators.cc
    service/process_locks.cc
    service/session_id.cc
    service/session_lock_table.cc
    service/session_service.cc
    service/shared_fill.cc
    shared_store/arena.cc
    shared_store/make_room.cc
    shared_store/shared_store.cc
    shared_store/shared_table.cc
    shared_store/slots.cc
    shared_store/store_check.cc
    shared_store/store_file.cc
    service/stamp.cc
    store/expire.cc
    store/reclaim.cc
    store/reclaimer.cc
    store/session_record.cc
    store/session_store.cc
    store/stripe_table.cc
    dump/dump_reader.cc
    dump/dump_sum.cc
    dump/kept_dump.cc
    dump/load_dump.cc
    dump/load_pipeline.cc
    dump/save_dump.cc
    journal/journal_compaction.cc
    journal/journal_reader.cc
    journal/journal_record.cc
    journal/journal_replay.cc
    journal/journal_writer.cc
    redis/lease_renewer.cc
    redis/near_cache.cc
    redis/redis_address.cc
    redis/redis_connection.cc
    redis/redis_sessions.cc
    port/clock_utc.cc
    port/crc32c.cc
    port/file_faults.cc
    port/heap.cc
    port/message.cc
    port/posix/atomic_posix.cc
    port/posix/clock_posix.cc
    port/posix/file_posix.cc
    port/posix/fork_posix.cc
    port/posix/log_file_posix.cc
    port/posix/message_posix.cc
    port/posix/pool_store_posix.cc
    port/posix/random_posix.cc
    port/posix/robust_mutex_posix.cc
    port/posix/rw_lock_posix.cc
    port/posix/save_destination_posix.cc
    port/posix/shared_file_posix.cc
  "

  dnl Everything but get_module stays hidden, so the core's symbols never clash with the host's.
  tallowcask_flags="$TALLOWCASK_STDCXX -fvisibility=hidden -fvisibility-inlines-hidden"
  tallowcask_flags="$tallowcask_flags -I@ext_srcdir@ -DZEND_ENABLE_STATIC_TSRMLS_CACHE=1"
  dnl Redis as the sessions' shared home (tallowcask.redis) talks through hiredis.
  AC_CHECK_HEADER([hiredis/hiredis.h], [],
    [AC_MSG_ERROR([tallowcask needs hiredis' headers: install libhiredis-dev])])
  PHP_ADD_LIBRARY(hiredis, 1, TALLOWCASK_SHARED_LIBADD)
  PHP_SUBST(TALLOWCASK_SHARED_LIBADD)

  PHP_NEW_EXTENSION(tallowcask, $TALLOWCASK_SOURCES, $ext_shared, , $tallowcask_flags, cxx)
  PHP_ADD_BUILD_DIR([$ext_builddir/php $ext_builddir/service $ext_builddir/store $ext_builddir/dump $ext_builddir/journal $ext_builddir/shared_store $ext_builddir/redis $ext_builddir/port/posix], 1)
  PHP_ADD_EXTENSION_DEP(tallowcask, session)
  PHP_ADD_MAKEFILE_FRAGMENT([$ext_srcdir/php/Makefile.frag])
fi
