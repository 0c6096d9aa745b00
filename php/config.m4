dnl The tallowcask extension: an in-memory session save handler shared by every request thread.
dnl It compiles in the store, dump and POSIX port sources, which it expects in store/, dump/ and
dnl port/ beside this file. tools/build-php-ext.sh assembles that tree from a checkout in a build
dnl folder and runs phpize, configure and make there.

PHP_ARG_ENABLE([tallowcask],
  [whether to enable the tallowcask session save handler],
  [AS_HELP_STRING([--enable-tallowcask], [Build the tallowcask session save handler])],
  [yes])

if test "$PHP_TALLOWCASK" != "no"; then
  PHP_REQUIRE_CXX()
  PHP_CXX_COMPILE_STDCXX(20, mandatory, TALLOWCASK_STDCXX)

  tallowcask_srcdir=PHP_EXT_SRCDIR(tallowcask)
  tallowcask_own=`cd "$tallowcask_srcdir" && ls *.cc | tr '\n' ' '`
  tallowcask_core=`cd "$tallowcask_srcdir" && ls store/*.cc dump/*.cc port/*.cc port/posix/*.cc 2>/dev/null | tr '\n' ' '`
  AC_MSG_CHECKING([for the tallowcask store sources])
  if test -z "$tallowcask_core"; then
    AC_MSG_ERROR([no store sources in $tallowcask_srcdir/store: build with tools/build-php-ext.sh])
  fi
  AC_MSG_RESULT([$tallowcask_core])

  dnl Everything but get_module stays hidden, so the core's symbols never clash with the host's.
  tallowcask_flags="$TALLOWCASK_STDCXX -fvisibility=hidden -fvisibility-inlines-hidden"
  tallowcask_flags="$tallowcask_flags -I@ext_srcdir@ -DZEND_ENABLE_STATIC_TSRMLS_CACHE=1"
  PHP_NEW_EXTENSION(tallowcask, $tallowcask_own $tallowcask_core, $ext_shared, , $tallowcask_flags, cxx)
  PHP_ADD_EXTENSION_DEP(tallowcask, session)
fi
