# Checks a Windows DLL or program of the build with the mingw objdump: its
# export table holds exactly the names in EXPECTED (when given), and every
# DLL it imports is one of ALLOWED (case-insensitive), so that it runs on a
# plain Windows with nothing installed beside it. DELAYED (when given) names
# a DLL imported as a delayed import, with DELAYED_NAMES the functions
# imported from it: GNU ld leaves the PE's delay-import directory empty, so
# the check reads the descriptor's names in the file itself.
# Usage: cmake -DOBJDUMP=... -DFILE=... [-DEXPECTED=list.txt] -DALLOWED=a.dll;b.dll
#              [-DDELAYED=c.dll -DDELAYED_NAMES=f;g] -P check_pe.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${FILE} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p failed on ${FILE}")
endif()
string(REPLACE "\n" ";" lines "${listing}")

set(imports "")
set(exports "")
set(in_names FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*DLL Name: (.+)$")
    string(TOLOWER "${CMAKE_MATCH_1}" dll)
    list(APPEND imports "${dll}")
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_names TRUE)
  elseif(in_names AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] ([A-Za-z_][A-Za-z0-9_@]*)$")
    list(APPEND exports "${CMAKE_MATCH_1}")
  elseif(in_names AND line STREQUAL "")
    set(in_names FALSE)
  endif()
endforeach()

string(TOLOWER "${ALLOWED}" allowed)
foreach(dll IN LISTS imports)
  if(NOT dll IN_LIST allowed)
    message(FATAL_ERROR "${FILE} imports ${dll}, which is not a system DLL\n imports: ${imports}")
  endif()
endforeach()
message(STATUS "imports: ${imports}")

if(DEFINED DELAYED)
  string(TOLOWER "${DELAYED}" delayed)
  if(delayed IN_LIST imports)
    message(FATAL_ERROR "${FILE} imports ${DELAYED} at load time; it must be a delayed import")
  endif()
  foreach(name IN ITEMS ${DELAYED} ${DELAYED_NAMES})
    string(REPLACE "." "\\." pattern "${name}")
    file(STRINGS ${FILE} hits REGEX "${pattern}")
    if(NOT hits)
      message(FATAL_ERROR "${FILE} has no delayed import of ${name} (from ${DELAYED})")
    endif()
  endforeach()
  message(STATUS "delayed: ${DELAYED}: ${DELAYED_NAMES}")
endif()

if(DEFINED EXPECTED)
  file(STRINGS ${EXPECTED} expected)
  list(SORT expected)
  list(SORT exports)
  if(NOT exports STREQUAL expected)
    message(FATAL_ERROR "exports of ${FILE} differ\n expected: ${expected}\n actual:   ${exports}")
  endif()
  message(STATUS "exports: ${exports}")
endif()
