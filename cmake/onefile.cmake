# onefile_add_launcher(NAME BLOB file [COMPANY t] [PRODUCT t] [VERSION a.b.c.d] [TEMPLATE t]
#                      [CACHED] [CACHE_VERIFY] [UNPACK_THREADS n|auto])
#
# Links a launcher executable that carries BLOB (a payload made by `onefile pack`) as read-only
# data, with its own build-time texts. TEMPLATE is the unpack template, checked as `onefile
# build --unpack-dir` checks it; CACHED and CACHE_VERIFY are `onefile build --cached` and
# `--cache-verify`. Used by the project's tests; `onefile build` does the same for users outside
# CMake.
set(ONEFILE_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(onefile_cpp_text out text)
  # A UTF-8 text as the body of a u"" literal (also valid in an RC L"" string): every UTF-16
  # unit written as \xHHHH, so no character of the text can end the literal.
  string(HEX "${text}" hex)
  string(LENGTH "${hex}" n)
  set(result "")
  set(i 0)
  while(i LESS n)
    string(SUBSTRING "${hex}" ${i} 2 byte)
    math(EXPR cp "0x${byte}")
    math(EXPR i "${i} + 2")
    if(cp LESS 128)
      set(more 0)
    elseif(cp GREATER_EQUAL 240 AND cp LESS 248)
      math(EXPR cp "${cp} & 7")
      set(more 3)
    elseif(cp GREATER_EQUAL 224 AND cp LESS 240)
      math(EXPR cp "${cp} & 15")
      set(more 2)
    elseif(cp GREATER_EQUAL 194 AND cp LESS 224)
      math(EXPR cp "${cp} & 31")
      set(more 1)
    else()
      message(FATAL_ERROR "the text '${text}' is not valid UTF-8")
    endif()
    while(more GREATER 0)
      if(NOT i LESS n)
        message(FATAL_ERROR "the text '${text}' is not valid UTF-8")
      endif()
      string(SUBSTRING "${hex}" ${i} 2 byte)
      math(EXPR next "0x${byte}")
      if(next LESS 128 OR next GREATER_EQUAL 192)
        message(FATAL_ERROR "the text '${text}' is not valid UTF-8")
      endif()
      math(EXPR cp "(${cp} << 6) | (${next} & 63)")
      math(EXPR i "${i} + 2")
      math(EXPR more "${more} - 1")
    endwhile()
    if(cp GREATER_EQUAL 65536)
      math(EXPR high "55296 + ((${cp} - 65536) >> 10)")
      math(EXPR low "56320 + ((${cp} - 65536) & 1023)")
      set(units ${high} ${low})
    else()
      set(units ${cp})
    endif()
    foreach(unit IN LISTS units)
      math(EXPR digits "65536 + ${unit}" OUTPUT_FORMAT HEXADECIMAL)
      string(SUBSTRING "${digits}" 3 4 digits)
      string(APPEND result "\\x${digits}")
    endforeach()
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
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

function(onefile_add_config_object target company product version template threads)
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
extern \"C\" const int onefile_unpack_threads = ${threads};
")
  target_sources(${target} PRIVATE ${cfg})
endfunction()

# The checks of `onefile build --unpack-dir` (tools/unpack_template.h): each "{" closed before
# the next one, no "}" alone, only the launcher's placeholders (any case), for a cached launcher
# no per-start ones; its literal text within the launcher's paths, an absolute start, no "." or
# ".." component.
function(onefile_check_template text cached)
  set(known TEMP PROGRAM PROGRAM_BASE PROGRAM_DIR PID HOME CACHE_DIR COMPANY PRODUCT VERSION
    FILE_VERSION PRODUCT_VERSION RANDOM TIME_US TIME)
  set(rest "${text}")
  while(NOT rest STREQUAL "")
    string(FIND "${rest}" "{" open)
    string(FIND "${rest}" "}" close)
    if(open EQUAL -1 AND close EQUAL -1)
      break()
    endif()
    if(open EQUAL -1 OR (close GREATER -1 AND close LESS open))
      message(FATAL_ERROR "the unpack template '${text}' has a '}' without '{'")
    endif()
    if(close EQUAL -1)
      message(FATAL_ERROR "the unpack template '${text}' has a '{' that is not closed")
    endif()
    math(EXPR start "${open} + 1")
    math(EXPR length "${close} - ${start}")
    string(SUBSTRING "${rest}" ${start} ${length} name)
    if(name MATCHES "{")
      message(FATAL_ERROR "the unpack template '${text}' opens a placeholder inside another")
    endif()
    string(TOUPPER "${name}" upper)
    if(NOT upper IN_LIST known)
      message(FATAL_ERROR "the unpack template '${text}' uses the unknown placeholder {${name}}")
    endif()
    if(cached AND upper MATCHES "^(PID|RANDOM|TIME_US|TIME)$")
      message(FATAL_ERROR "the unpack template '${text}' uses {${name}}, which differs from start to start; a cached launcher keeps one tree, so its template may not use it")
    endif()
    math(EXPR after "${close} + 1")
    string(SUBSTRING "${rest}" ${after} -1 rest)
  endwhile()
  if(text STREQUAL "")
    message(FATAL_ERROR "the unpack template '${text}' is empty")
  endif()
  # 4096 units with the terminator, less what the launcher adds: ".onefile-run" beside a per-run
  # directory, "\<identity>.staging-<pid>-<token>.onefile-run" beside a cached tree.
  string(REGEX REPLACE "{[^{}]*}" "" literal "${text}")
  onefile_cpp_text(escaped "${literal}")
  string(LENGTH "${escaped}" units)
  math(EXPR units "${units} / 6")
  if(cached)
    set(room 4019)
  else()
    set(room 4083)
  endif()
  if(units GREATER room)
    message(FATAL_ERROR "the unpack template '${text}' holds ${units} UTF-16 units of its own text; the launcher's paths leave room for ${room}")
  endif()
  string(TOUPPER "${text}" upper)
  if(upper MATCHES "^[\\/][\\/]")
    if(NOT text MATCHES "^[\\/][\\/][^\\/]+[\\/][^\\/]")
      message(FATAL_ERROR "the unpack template '${text}' does not name a server and a share after '\\\\'")
    endif()
  elseif(upper MATCHES "^[A-Z]:[\\/]")
    if(NOT ONEFILE_TARGET STREQUAL "windows")
      message(FATAL_ERROR "the unpack template '${text}' begins with a drive, which natively is no root")
    endif()
  elseif(NOT upper MATCHES "^({(TEMP|HOME|CACHE_DIR|PROGRAM_DIR|PROGRAM|PROGRAM_BASE)}|[\\/])")
    message(FATAL_ERROR "the unpack template '${text}' is relative")
  endif()
  if(text MATCHES "(^|[\\/])(\\.\\.?)([\\/]|$)")
    message(FATAL_ERROR "the unpack template '${text}' has a '${CMAKE_MATCH_2}' component")
  endif()
endfunction()

# The texts that the template inserts, checked as `onefile build` checks them: no "\", "/" or
# control character where the template uses them, and a text that forms a whole component of
# the template is not empty, "." or "..", nor for Windows a device name or a name ending in a dot
# or a blank. (Components that join a text with other text are left to `onefile build`.)
function(onefile_check_template_texts text company product version)
  string(TOUPPER "${text}" upper)
  foreach(use "COMPANY;--company;company" "PRODUCT;--product;product" "VERSION;--version;version"
               "FILE_VERSION;--version;version" "PRODUCT_VERSION;--version;version")
    list(GET use 0 name)
    list(GET use 1 option)
    list(GET use 2 variable)
    set(value "${${variable}}")
    string(FIND "${upper}" "{${name}}" used)
    if(used EQUAL -1)
      continue()
    endif()
    set(prefix "${option} '${value}' cannot be one folder name in the unpack directory")
    if(value MATCHES "[\\/]")
      message(FATAL_ERROR "${prefix}: it contains '${CMAKE_MATCH_0}'")
    endif()
    string(HEX "${value}" hex)
    if(hex MATCHES "^(..)*(0[0-9a-f]|1[0-9a-f]|7f|c28|c29)")
      message(FATAL_ERROR "${prefix}: it contains a control character")
    endif()
    if(NOT upper MATCHES "(^|[\\/]){${name}}([\\/]|$)")
      continue()
    endif()
    string(TOUPPER "${value}" upper_value)
    if(value STREQUAL "")
      message(FATAL_ERROR "${prefix}: an empty name leaves the folder out")
    elseif(value STREQUAL ".")
      message(FATAL_ERROR "${prefix}: '.' names the folder it stands in")
    elseif(value STREQUAL "..")
      message(FATAL_ERROR "${prefix}: '..' names the folder above")
    elseif(ONEFILE_TARGET STREQUAL "windows" AND
           upper_value MATCHES "^(CON|PRN|AUX|NUL|CONIN\\$|CONOUT\\$|(COM|LPT)([1-9]|¹|²|³)) *(\\..*)?$")
      message(FATAL_ERROR "${prefix}: Windows takes '${value}' for a device")
    elseif(ONEFILE_TARGET STREQUAL "windows" AND value MATCHES "[. ]$")
      message(FATAL_ERROR "${prefix}: Windows drops the dot or blank at the end of a folder name")
    endif()
  endforeach()
endfunction()

function(onefile_add_launcher name)
  cmake_parse_arguments(A "CACHED;CACHE_VERIFY" "BLOB;COMPANY;PRODUCT;VERSION;TEMPLATE;UNPACK_THREADS" "" ${ARGN})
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
  if(A_CACHE_VERIFY AND NOT A_CACHED)
    message(FATAL_ERROR "onefile_add_launcher(${name}): CACHE_VERIFY needs CACHED")
  endif()
  if(NOT A_TEMPLATE AND A_CACHED)
    set(A_TEMPLATE "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}")
  elseif(NOT A_TEMPLATE)
    set(A_TEMPLATE "{TEMP}\\ZEDA_{PID}_{TIME}")
  endif()
  if(NOT DEFINED A_UNPACK_THREADS)
    set(A_UNPACK_THREADS 1)
  elseif(A_UNPACK_THREADS STREQUAL "auto")
    set(A_UNPACK_THREADS 0)
  elseif(NOT A_UNPACK_THREADS MATCHES "^[0-9]+$" OR A_UNPACK_THREADS LESS 1 OR A_UNPACK_THREADS GREATER 64)
    message(FATAL_ERROR "onefile_add_launcher(${name}): UNPACK_THREADS must be 1..64 or auto")
  endif()
  onefile_check_template("${A_TEMPLATE}" "${A_CACHED}")
  onefile_check_template_texts("${A_TEMPLATE}" "${A_COMPANY}" "${A_PRODUCT}" "${A_VERSION}")
  if(A_CACHED)
    add_executable(${name} $<TARGET_OBJECTS:onefile_entry_cached>)
    onefile_add_cache_object(${name} ${A_BLOB} "${A_CACHE_VERIFY}")
  else()
    add_executable(${name} $<TARGET_OBJECTS:onefile_entry>)
  endif()
  onefile_add_blob_object(${name} ${A_BLOB})
  onefile_add_config_object(${name} "${A_COMPANY}" "${A_PRODUCT}" "${A_VERSION}" "${A_TEMPLATE}"
    ${A_UNPACK_THREADS})
  target_link_libraries(${name} PRIVATE onefile_core)
  onefile_launcher_link_options(${name})
  if(COMMAND onefile_add_resources)
    onefile_add_resources(${name} "${A_COMPANY}" "${A_PRODUCT}" "${A_VERSION}")
  endif()
endfunction()

# The cached mode's constants (the blob's identity, the entry's name, the size index), made
# from the blob by the onefile tool at build time.
function(onefile_add_cache_object target blob verify)
  onefile_host_tool(tool tool_depends)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_cache.cpp)
  set(verify_args "")
  if(verify)
    set(verify_args --verify)
  endif()
  add_custom_command(OUTPUT ${source}
    COMMAND ${tool} cache source ${blob} -o ${source} ${verify_args}
    DEPENDS ${tool_depends} ${blob}
    COMMENT "Identifying the payload of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source})
endfunction()

# The onefile tool of the build host: the `onefile` target natively, ONEFILE_HOST_TOOL otherwise.
function(onefile_host_tool out_tool out_depends)
  if(ONEFILE_TARGET STREQUAL "native")
    set(${out_tool} $<TARGET_FILE:onefile> PARENT_SCOPE)
    set(${out_depends} onefile PARENT_SCOPE)
  elseif(ONEFILE_HOST_TOOL)
    set(${out_tool} ${ONEFILE_HOST_TOOL} PARENT_SCOPE)
    set(${out_depends} ${ONEFILE_HOST_TOOL} PARENT_SCOPE)
  else()
    message(FATAL_ERROR "set ONEFILE_HOST_TOOL to the native tree's onefile")
  endif()
endfunction()

function(onefile_launcher_link_options target)
  if(ONEFILE_TARGET STREQUAL "windows")
    # GUI subsystem 6.0, the main thread's stack for the application, ASLR/NX/TS-aware.
    target_link_options(${target} PRIVATE -municode -mwindows -static -static-libgcc -static-libstdc++
      -Wl,--subsystem,windows:6.0 -Wl,--major-os-version,6 -Wl,--minor-os-version,0
      # Reserve only: -Wl, would split "reserve,commit" at the comma; commit stays at ld's 0x1000.
      -Wl,--stack,0x968000 -Wl,--heap,0x100000
      -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va -Wl,--tsaware)
  endif()
endfunction()

# onefile_pack_blob(OUTPUT blob APP_DIR dir ENTRY rel [LEVEL n] [NO_CHECKSUM] [DEPENDS ...])
#
# A build rule that packs APP_DIR into the payload blob OUTPUT with the onefile tool: the
# `onefile` target natively, the native tree's tool (ONEFILE_HOST_TOOL) in the windows tree.
# NO_CHECKSUM leaves out the frame's content checksum (onefile pack --no-checksum).
function(onefile_pack_blob)
  cmake_parse_arguments(A "NO_CHECKSUM" "OUTPUT;APP_DIR;ENTRY;LEVEL" "DEPENDS" ${ARGN})
  if(NOT A_OUTPUT OR NOT A_APP_DIR OR NOT A_ENTRY)
    message(FATAL_ERROR "onefile_pack_blob: OUTPUT, APP_DIR and ENTRY are required")
  endif()
  if(ONEFILE_TARGET STREQUAL "native")
    set(tool $<TARGET_FILE:onefile>)
    set(tool_depends onefile)
  elseif(ONEFILE_HOST_TOOL)
    set(tool ${ONEFILE_HOST_TOOL})
    set(tool_depends ${ONEFILE_HOST_TOOL})
  else()
    message(FATAL_ERROR "onefile_pack_blob: set ONEFILE_HOST_TOOL to the native tree's onefile")
  endif()
  set(level_args "")
  if(A_LEVEL)
    set(level_args --level ${A_LEVEL})
  endif()
  if(A_NO_CHECKSUM)
    list(APPEND level_args --no-checksum)
  endif()
  get_filename_component(app_dir "${A_APP_DIR}" ABSOLUTE)
  file(GLOB_RECURSE app_files CONFIGURE_DEPENDS "${app_dir}/*")
  add_custom_command(OUTPUT ${A_OUTPUT}
    COMMAND ${tool} pack ${app_dir} --entry ${A_ENTRY} -o ${A_OUTPUT} --target ${ONEFILE_TARGET} ${level_args}
    DEPENDS ${tool_depends} ${app_files} ${A_DEPENDS}
    COMMENT "Packing ${app_dir}"
    VERBATIM)
endfunction()
