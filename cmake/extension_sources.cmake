# The PHP extension's sources are listed once, in config.m4's TALLOWCASK_SOURCES (phpize reads it
# there, tools/package-xml.sh writes package.xml from it). The core libraries that the extension
# compiles in take their sources from that list too, so that a source added there is built by
# both build systems and one left out is missing from both.
#
#   tallowcask_extension_sources(VAR FOLDER)  sets VAR to the listed sources in FOLDER (not its
#                                             subfolders), as paths relative to FOLDER
set(TALLOWCASK_CONFIG_M4 ${CMAKE_CURRENT_LIST_DIR}/../config.m4)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${TALLOWCASK_CONFIG_M4})

function(tallowcask_extension_sources var folder)
  file(READ ${TALLOWCASK_CONFIG_M4} m4)
  if(NOT m4 MATCHES "TALLOWCASK_SOURCES=\"([^\"]*)\"")
    message(FATAL_ERROR "tallowcask: config.m4 has no TALLOWCASK_SOURCES=\"...\" list")
  endif()
  string(REGEX MATCHALL "[^ \t\n]+" listed "${CMAKE_MATCH_1}")
  set(found "")
  foreach(source IN LISTS listed)
    get_filename_component(dir ${source} DIRECTORY)
    if(dir STREQUAL folder)
      get_filename_component(name ${source} NAME)
      list(APPEND found ${name})
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "tallowcask: config.m4's TALLOWCASK_SOURCES lists nothing in ${folder}/")
  endif()
  set(${var} ${found} PARENT_SCOPE)
endfunction()
