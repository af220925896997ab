# find_package(Onefile): the installed onefile tool and its launcher SDKs, for CMake projects.
#
#   onefile_add_executable(NAME APP_DIR dir (ENTRY rel | EXEC rel [EXEC_ARGS texts...])
#                          [TARGET windows|native] [OUTPUT_NAME name] [OUTPUT_DIRECTORY dir]
#                          [COMPANY t] [PRODUCT t] [VERSION a.b.c.d] [ICON png] [LEVEL n]
#                          [PROGRESS [PROGRESS_IMAGE png]]
#                          [CONSOLE | WINDOWED] [UAC as-invoker|highest-available|require-administrator]
#                          [UNPACK_THREADS n|auto]
#                          [SIGN_CERT cert SIGN_KEY key [SIGN_PASS_FILE f] [TIMESTAMP_URL url]]
#                          [UNPACK_DIR template] [CACHED [CACHE_VERIFY]]
#                          [DEBUG_SYMBOLS] [DEPENDS targets or files...])
#
# Adds the target NAME (built by default) whose output is the launcher
# <OUTPUT_DIRECTORY>/<OUTPUT_NAME or NAME>[.exe], made by `onefile build` from APP_DIR; the
# directory defaults to CMAKE_RUNTIME_OUTPUT_DIRECTORY, else ${CMAKE_CURRENT_BINARY_DIR}/bin, and
# the target property ONEFILE_OUTPUT holds the launcher's path. TARGET defaults to windows when the project
# builds for Windows (a mingw-w64 toolchain file), to native otherwise. DEPENDS names what
# fills APP_DIR when the project itself builds the application. Every option has the default of
# the same option of `onefile build` (see `onefile build --help`); EXEC is `--exec`, the program
# that the launcher starts instead of an entry library, EXEC_ARGS its fixed arguments
# (`--exec-arg` each, path templates with {UNPACK_DIR}).
#
# Onefile_EXECUTABLE is the installed tool; Onefile_SDK_DIR holds its SDKs (sdk/windows,
# sdk/native).

get_filename_component(_onefile_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
# onefile natively, onefile.exe in a Windows tool's prefix (the Windows release archive).
if(CMAKE_HOST_WIN32)
  set(Onefile_EXECUTABLE "${_onefile_prefix}/bin/onefile.exe")
else()
  set(Onefile_EXECUTABLE "${_onefile_prefix}/bin/onefile")
endif()
set(Onefile_SDK_DIR "${_onefile_prefix}/lib/onefile/sdk")
unset(_onefile_prefix)
if(NOT EXISTS "${Onefile_EXECUTABLE}")
  set(Onefile_FOUND FALSE)
  set(Onefile_NOT_FOUND_MESSAGE "the onefile tool is missing from ${Onefile_EXECUTABLE}")
  return()
endif()

function(onefile_add_executable name)
  cmake_parse_arguments(A "CONSOLE;WINDOWED;DEBUG_SYMBOLS;CACHED;CACHE_VERIFY;PROGRESS"
    "APP_DIR;ENTRY;EXEC;TARGET;OUTPUT_NAME;OUTPUT_DIRECTORY;COMPANY;PRODUCT;VERSION;ICON;PROGRESS_IMAGE;LEVEL;UAC;UNPACK_THREADS;SIGN_CERT;SIGN_KEY;SIGN_PASS_FILE;TIMESTAMP_URL;UNPACK_DIR"
    "DEPENDS;EXEC_ARGS" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "onefile_add_executable(${name}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT A_APP_DIR OR (NOT A_ENTRY AND NOT A_EXEC))
    message(FATAL_ERROR "onefile_add_executable(${name}): APP_DIR and ENTRY or EXEC are required")
  endif()
  if(A_ENTRY AND A_EXEC)
    message(FATAL_ERROR "onefile_add_executable(${name}): give either ENTRY or EXEC, not both")
  endif()
  if(DEFINED A_EXEC_ARGS AND NOT A_EXEC)
    message(FATAL_ERROR "onefile_add_executable(${name}): EXEC_ARGS needs EXEC")
  endif()
  if(NOT A_TARGET)
    if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
      set(A_TARGET windows)
    else()
      set(A_TARGET native)
    endif()
  endif()
  if(NOT A_OUTPUT_NAME)
    set(A_OUTPUT_NAME ${name})
  endif()
  if(NOT A_OUTPUT_DIRECTORY)
    if(CMAKE_RUNTIME_OUTPUT_DIRECTORY)
      set(A_OUTPUT_DIRECTORY "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
    else()
      set(A_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/bin")
    endif()
  endif()
  get_filename_component(output_dir "${A_OUTPUT_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  file(MAKE_DIRECTORY "${output_dir}")
  if(A_TARGET STREQUAL "windows")
    set(output "${output_dir}/${A_OUTPUT_NAME}.exe")
  else()
    set(output "${output_dir}/${A_OUTPUT_NAME}")
  endif()
  get_filename_component(app_dir "${A_APP_DIR}" ABSOLUTE)

  if(A_EXEC)
    set(args build "${app_dir}" --exec "${A_EXEC}")
    foreach(argument IN LISTS A_EXEC_ARGS)
      list(APPEND args --exec-arg "${argument}")
    endforeach()
  else()
    set(args build "${app_dir}" --entry "${A_ENTRY}")
  endif()
  list(APPEND args -o "${output}" --target ${A_TARGET})
  set(inputs "")
  foreach(key COMPANY PRODUCT VERSION LEVEL UAC UNPACK_THREADS TIMESTAMP_URL UNPACK_DIR)
    if(DEFINED A_${key})
      string(TOLOWER "${key}" option)
      string(REPLACE "_" "-" option "${option}")
      list(APPEND args --${option} "${A_${key}}")
    endif()
  endforeach()
  foreach(key ICON PROGRESS_IMAGE SIGN_CERT SIGN_KEY SIGN_PASS_FILE)
    if(DEFINED A_${key})
      get_filename_component(file "${A_${key}}" ABSOLUTE)
      string(TOLOWER "${key}" option)
      string(REPLACE "_" "-" option "${option}")
      list(APPEND args --${option} "${file}")
      list(APPEND inputs "${file}")
    endif()
  endforeach()
  if(A_CONSOLE)
    list(APPEND args --console)
  endif()
  if(A_WINDOWED)
    list(APPEND args --windowed)
  endif()
  if(A_CACHED)
    list(APPEND args --cached)
  endif()
  if(A_CACHE_VERIFY)
    list(APPEND args --cache-verify)
  endif()
  if(A_DEBUG_SYMBOLS)
    list(APPEND args --debug-symbols)
  endif()
  if(A_PROGRESS)
    list(APPEND args --progress)
  endif()

  file(GLOB_RECURSE app_files CONFIGURE_DEPENDS "${app_dir}/*")
  add_custom_command(OUTPUT "${output}"
    COMMAND "${Onefile_EXECUTABLE}" ${args}
    DEPENDS "${Onefile_EXECUTABLE}" ${app_files} ${inputs} ${A_DEPENDS}
    COMMENT "Building the launcher ${A_OUTPUT_NAME} from ${app_dir}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${output}")
  set_target_properties(${name} PROPERTIES ONEFILE_OUTPUT "${output}")
endfunction()
