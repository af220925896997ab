# onefile_add_launcher(NAME BLOB file [COMPANY t] [PRODUCT t] [VERSION a.b.c.d] [TEMPLATE t])
#
# Links a launcher executable that carries BLOB (a payload made by `onefile pack`) as read-only
# data, with its own build-time texts. Used by the project's tests; `onefile build` does the same
# for users outside CMake.
set(ONEFILE_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(onefile_cpp_text out text)
  # A UTF-8 text as the body of a u"" literal.
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(onefile_add_blob_object target blob)
  # An assembler file that includes the blob's bytes; no C array, so large blobs build fast.
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${target}_blob.S)
  if(ONEFILE_TARGET STREQUAL "windows")
    set(section ".section .rdata,\"dr\"")
  else()
    set(section ".section .rodata")
  endif()
  file(WRITE ${asm}.in
"${section}
.globl onefile_payload
.globl onefile_payload_size
.balign 16
onefile_payload:
.incbin \"@ONEFILE_BLOB@\"
onefile_payload_end:
.balign 8
onefile_payload_size:
.quad onefile_payload_end - onefile_payload
")
  if(NOT ONEFILE_TARGET STREQUAL "windows")
    file(APPEND ${asm}.in ".section .note.GNU-stack,\"\",@progbits\n")
  endif()
  set(ONEFILE_BLOB ${blob})
  configure_file(${asm}.in ${asm} @ONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${blob})
  target_sources(${target} PRIVATE ${asm})
endfunction()

function(onefile_add_config_object target company product version template)
  set(cfg ${CMAKE_CURRENT_BINARY_DIR}/${target}_config.cpp)
  onefile_cpp_text(company "${company}")
  onefile_cpp_text(product "${product}")
  onefile_cpp_text(version "${version}")
  onefile_cpp_text(template "${template}")
  file(CONFIGURE OUTPUT ${cfg} CONTENT
"#include \"resources/build_config.h\"
extern \"C\" const char16_t onefile_company[] = u\"${company}\";
extern \"C\" const char16_t onefile_product[] = u\"${product}\";
extern \"C\" const char16_t onefile_version[] = u\"${version}\";
extern \"C\" const char16_t onefile_unpack_template[] = u\"${template}\";
")
  target_sources(${target} PRIVATE ${cfg})
endfunction()

function(onefile_add_launcher name)
  cmake_parse_arguments(A "" "BLOB;COMPANY;PRODUCT;VERSION;TEMPLATE" "" ${ARGN})
  if(NOT A_BLOB)
    message(FATAL_ERROR "onefile_add_launcher(${name}): BLOB is required")
  endif()
  if(NOT A_COMPANY)
    set(A_COMPANY "Orbalt")
  endif()
  if(NOT A_PRODUCT)
    set(A_PRODUCT "Orbalt Onefile")
  endif()
  if(NOT A_VERSION)
    set(A_VERSION "3.0.0.0")
  endif()
  if(NOT A_TEMPLATE)
    set(A_TEMPLATE "{TEMP}\\ZEDA_{PID}_{TIME}")
  endif()
  add_executable(${name} $<TARGET_OBJECTS:onefile_entry>)
  onefile_add_blob_object(${name} ${A_BLOB})
  onefile_add_config_object(${name} "${A_COMPANY}" "${A_PRODUCT}" "${A_VERSION}" "${A_TEMPLATE}")
  target_link_libraries(${name} PRIVATE onefile_core)
  onefile_launcher_link_options(${name})
  if(COMMAND onefile_add_resources)
    onefile_add_resources(${name} "${A_COMPANY}" "${A_PRODUCT}" "${A_VERSION}")
  endif()
endfunction()

function(onefile_launcher_link_options target)
  if(ONEFILE_TARGET STREQUAL "windows")
    # GUI subsystem 6.0, the main thread's stack for the application, ASLR/NX/TS-aware.
    target_link_options(${target} PRIVATE -municode -mwindows -static -static-libgcc -static-libstdc++
      -Wl,--subsystem,windows:6.0 -Wl,--major-os-version,6 -Wl,--minor-os-version,0
      -Wl,--stack,0x968000,0x1000 -Wl,--heap,0x100000,0x1000
      -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va -Wl,--tsaware)
  endif()
endfunction()
