# The project's warnings, for its own targets only: each links tallowcask_warnings PRIVATE, so
# third-party code built in the same tree (GoogleTest from source when cross-compiling) keeps its
# own flags. With TALLOWCASK_WERROR (on in CI and the tools/ scripts) they are errors; a user's
# plain build only shows them.
add_library(tallowcask_warnings INTERFACE)
target_compile_options(tallowcask_warnings INTERFACE -Wall -Wextra)
if(TALLOWCASK_WERROR)
  target_compile_options(tallowcask_warnings INTERFACE -Werror)
endif()
