# libzstd as onefile::zstd: the system's on Linux, the one scripts/setup built for Windows.
# Both link statically, so a launcher carries its decoder.
if(ONEFILE_TARGET STREQUAL "windows")
  set(zstd_prefix ${CMAKE_SOURCE_DIR}/.deps/windows)
  if(NOT EXISTS ${zstd_prefix}/lib/libzstd.a)
    message(FATAL_ERROR "libzstd for windows is missing: run scripts/setup")
  endif()
  add_library(onefile::zstd STATIC IMPORTED GLOBAL)
  set_target_properties(onefile::zstd PROPERTIES
    IMPORTED_LOCATION ${zstd_prefix}/lib/libzstd.a
    INTERFACE_INCLUDE_DIRECTORIES ${zstd_prefix}/include)
else()
  find_path(ZSTD_INCLUDE_DIR zstd.h REQUIRED)
  find_library(ZSTD_STATIC_LIBRARY NAMES libzstd.a zstd REQUIRED)
  add_library(onefile::zstd UNKNOWN IMPORTED GLOBAL)
  set_target_properties(onefile::zstd PROPERTIES
    IMPORTED_LOCATION ${ZSTD_STATIC_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${ZSTD_INCLUDE_DIR})
endif()
