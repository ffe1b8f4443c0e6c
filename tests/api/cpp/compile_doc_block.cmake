# Run by the olun_cpp_quickstart_* tests: writes the first ```cpp block after
# the line HEADING of the Markdown file DOC to SOURCE and compiles it with
# tests/build/header/compile_header.cmake (COMPILER, STANDARDS,
# INCLUDE_DIR), so that the sample compiles as it is printed.
cmake_minimum_required(VERSION 3.25)
file(READ ${DOC} text)
string(FIND "${text}" "\n${HEADING}\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "no heading \"${HEADING}\" in ${DOC}")
endif()
string(SUBSTRING "${text}" ${start} -1 text)
string(FIND "${text}" "\n```cpp\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "no ```cpp block after \"${HEADING}\" in ${DOC}")
endif()
math(EXPR start "${start} + 8")
string(SUBSTRING "${text}" ${start} -1 text)
string(FIND "${text}" "\n```" end)
string(SUBSTRING "${text}" 0 ${end} text)
file(WRITE ${SOURCE} "${text}\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DCOMPILER=${COMPILER} -DLANGUAGE=c++ "-DSTANDARDS=${STANDARDS}"
                        -DINCLUDE_DIR=${INCLUDE_DIR} -DSOURCE=${SOURCE}
                        -P ${CMAKE_CURRENT_LIST_DIR}/../../build/header/compile_header.cmake
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the sample after \"${HEADING}\" in ${DOC} does not compile")
endif()
