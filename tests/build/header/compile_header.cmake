# Run by the olun_header_* tests: compiles header_check.c with COMPILER as
# LANGUAGE (c or c++) in each of STANDARDS, warnings as errors, and, for each
# of REFUSED, checks that the header stops the compiler with its own message.
# With DOC, the source is the first ```c (or ```cpp, for c++) block of that
# Markdown file, after the line HEADING when given, written to SOURCE, so
# that the sample in the documentation compiles as it is printed. FLAGS: more
# options for the compiler (a list), such as -fno-exceptions.
cmake_minimum_required(VERSION 3.25)

if(DOC)
  file(READ ${DOC} text)
  if(HEADING)
    string(FIND "${text}" "\n${HEADING}\n" start)
    if(start EQUAL -1)
      message(FATAL_ERROR "no heading \"${HEADING}\" in ${DOC}")
    endif()
    string(SUBSTRING "${text}" ${start} -1 text)
  endif()
  set(block c)
  if(LANGUAGE STREQUAL "c++")
    set(block cpp)
  endif()
  set(fence "\n```${block}\n")
  string(FIND "${text}" "${fence}" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "no ```${block} block in ${DOC} ${HEADING}")
  endif()
  string(LENGTH "${fence}" skip)
  math(EXPR start "${start} + ${skip}")
  string(SUBSTRING "${text}" ${start} -1 text)
  string(FIND "${text}" "\n```" end)
  string(SUBSTRING "${text}" 0 ${end} text)
  file(WRITE ${SOURCE} "${text}\n")
endif()

set(failed "")
foreach(standard IN LISTS STANDARDS REFUSED)
  execute_process(
    COMMAND ${COMPILER} -x ${LANGUAGE} -std=${standard} -Wall -Wextra -pedantic -Werror -fsyntax-only ${FLAGS}
            -I${INCLUDE_DIR} ${SOURCE}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(standard IN_LIST REFUSED)
    if(result EQUAL 0 OR NOT output MATCHES "Olun_PC_SDK.h needs")
      list(APPEND failed ${standard})
      message("-std=${standard}: expected the header's own error, got (${result}):\n${output}")
    else()
      message("-std=${standard}: refused, as it should be")
    endif()
  elseif(NOT result EQUAL 0)
    list(APPEND failed ${standard})
    message("-std=${standard}:\n${output}")
  else()
    message("-std=${standard}: ok")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${COMPILER} -x ${LANGUAGE} ${FLAGS} failed for: ${failed}")
endif()
