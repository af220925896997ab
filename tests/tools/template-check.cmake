# The CMake copy of onefile build's template check (cmake/onefile.cmake, which
# onefile_add_launcher runs) refuses what the tool refuses in the template alone and in the texts
# that form whole folder names of it, and passes the e2e launchers' templates.
#   cmake -DONEFILE_CMAKE=<cmake/onefile.cmake> -DWORK=<folder> -P template-check.cmake
# A refusal is a fatal error, so each case runs in a cmake process of its own.
cmake_minimum_required(VERSION 3.25)
set(failures 0)

# check(TARGET CACHED TEMPLATE COMPANY PRODUCT VERSION EXPECTED): EXPECTED is part of the
# refusal, or "template passes".
function(check target cached template company product version expected)
  set(script ${WORK}/template-case.cmake)
  file(WRITE ${script} "cmake_minimum_required(VERSION 3.25)
set(ONEFILE_TARGET ${target})
include([==[${ONEFILE_CMAKE}]==])
onefile_check_template([==[${template}]==] ${cached})
onefile_check_template_texts([==[${template}]==] [==[${company}]==] [==[${product}]==] [==[${version}]==])
message(\"template passes\")
")
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${script} OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "\n +" " " text "${out}${err}")   # CMake wraps its messages
  string(STRIP "${text}" text)
  string(FIND "${text}" "${expected}" at)
  if(at EQUAL -1)
    string(SUBSTRING "${template}" 0 60 shown)
    message("FAIL: ${target} '${shown}' ('${company}', '${product}'): expected '${expected}', got: ${text}")
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
  endif()
endfunction()

set(pass "template passes")
set(company "Probe Company")
set(product "Probe Product")
set(version "3.0.0.0")
string(REPEAT "x" 4082 long)   # after "{TEMP}\": 4083 units of literal text, the most that fits
string(REPEAT "x" 40000 huge)

# The e2e launchers' templates and the defaults.
check(windows OFF "{TEMP}\\ZEDA_fixed" "${company}" "${product}" "${version}" "${pass}")
check(native ON "{TEMP}\\cache\\{COMPANY}\\{PRODUCT}\\{VERSION}" "${company}" "${product}" "${version}" "${pass}")
check(windows OFF "{TEMP}\\ZEDA_{PID}_{TIME}" "${company}" "${product}" "${version}" "${pass}")
check(windows ON "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}" "Orbalt" "Orbalt Onefile" "${version}" "${pass}")
# The launcher's path capacity.
check(native OFF "{TEMP}\\${huge}" "${company}" "${product}" "${version}" "holds 40001 UTF-16 units of its own text")
check(native OFF "{TEMP}\\${long}" "${company}" "${product}" "${version}" "${pass}")
check(native OFF "{TEMP}\\x${long}" "${company}" "${product}" "${version}" "holds 4084 UTF-16 units")
check(native ON "{TEMP}\\${long}" "${company}" "${product}" "${version}" "leave room for 4019")
# Absolute starts.
check(native OFF "relative_{PID}" "${company}" "${product}" "${version}" "is relative")
check(native OFF "{PRODUCT}\\x" "${company}" "${product}" "${version}" "is relative")
check(native OFF "C:\\x_{PID}" "${company}" "${product}" "${version}" "begins with a drive, which natively is no root")
check(windows OFF "C:x_{PID}" "${company}" "${product}" "${version}" "is relative")
check(windows OFF "c:/x_{PID}" "${company}" "${product}" "${version}" "${pass}")
check(windows OFF "\\\\server" "${company}" "${product}" "${version}" "does not name a server and a share")
check(windows OFF "\\\\server\\share\\x_{PID}" "${company}" "${product}" "${version}" "${pass}")
check(native OFF "\\x_{PID}" "${company}" "${product}" "${version}" "${pass}")
check(native OFF "{program}.d" "${company}" "${product}" "${version}" "${pass}")
# "." and "..".
check(native OFF "{TEMP}\\..\\..\\x" "${company}" "${product}" "${version}" "has a '..' component")
check(windows OFF "{TEMP}/./x_{PID}" "${company}" "${product}" "${version}" "has a '.' component")
check(native OFF "{TEMP}\\..x..\\{PID}.." "${company}" "${product}" "${version}" "${pass}")
# The texts.
check(native ON "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}" "${company}" "..\\..\\.." "${version}"
      "--product '..\\..\\..' cannot be one folder name in the unpack directory: it contains '\\'")
check(native ON "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}" ".." "${product}" "${version}" "--company '..' cannot be one folder name in the unpack directory: '..' names the folder above")
check(native ON "{CACHE_DIR}\\{Product}" "${company}" "" "${version}" "an empty name leaves the folder out")
check(windows ON "{CACHE_DIR}\\{PRODUCT}" "${company}" "Con.app" "${version}" "Windows takes 'Con.app' for a device")
check(native ON "{CACHE_DIR}\\{PRODUCT}" "${company}" "Con.app" "${version}" "${pass}")
check(windows ON "{CACHE_DIR}\\{PRODUCT}" "${company}" "My App " "${version}" "Windows drops the dot or blank")
check(native OFF "{TEMP}\\{PRODUCT}_{PID}" "${company}" "a\tb" "${version}" "contains a control character")
check(windows OFF "{TEMP}\\ZEDA_{PID}" "CON" "..\\.." "${version}" "${pass}")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} template cases failed")
endif()
message("all template cases passed")
