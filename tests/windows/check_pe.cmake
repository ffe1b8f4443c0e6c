# Checks a Windows DLL or program of the build with the mingw objdump: its
# export table holds exactly the names in EXPECTED (when given), and every
# DLL it imports is one of ALLOWED (case-insensitive), so that it runs on a
# plain Windows with nothing installed beside it.
# Usage: cmake -DOBJDUMP=... -DFILE=... [-DEXPECTED=list.txt] -DALLOWED=a.dll;b.dll -P check_pe.cmake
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

if(DEFINED EXPECTED)
  file(STRINGS ${EXPECTED} expected)
  list(SORT expected)
  list(SORT exports)
  if(NOT exports STREQUAL expected)
    message(FATAL_ERROR "exports of ${FILE} differ\n expected: ${expected}\n actual:   ${exports}")
  endif()
  message(STATUS "exports: ${exports}")
endif()
