# libzstd as onefile::zstd: built by scripts/setup from Debian's source package for either target
# (.deps/<target>), static, so a launcher carries its decoder, and without the decoders of the
# formats before zstd 1.0, which no launcher needs.
set(zstd_prefix ${CMAKE_SOURCE_DIR}/.deps/${ONEFILE_TARGET})
if(NOT EXISTS ${zstd_prefix}/lib/libzstd.a)
  message(FATAL_ERROR "libzstd for ${ONEFILE_TARGET} is missing: run scripts/setup")
endif()
add_library(onefile::zstd STATIC IMPORTED GLOBAL)
set_target_properties(onefile::zstd PROPERTIES
  IMPORTED_LOCATION ${zstd_prefix}/lib/libzstd.a
  INTERFACE_INCLUDE_DIRECTORIES ${zstd_prefix}/include)
if(ONEFILE_TARGET STREQUAL "native")
  # The tools and tests of this tree link the same library (built with its worker threads).
  find_path(ZSTD_INCLUDE_DIR zstd.h REQUIRED)
  find_package(Threads REQUIRED)
  set_target_properties(onefile::zstd PROPERTIES INTERFACE_LINK_LIBRARIES Threads::Threads)
endif()
