# The API reference: HTML made by Doxygen from every public header of
# include/ with docs/Doxyfile, which fails on any warning. The packages carry
# it in the documents (share/doc/OlunPCSDK/reference/).
find_program(OLUN_DOXYGEN NAMES doxygen REQUIRED)

set(OLUN_API_REFERENCE_DIR ${PROJECT_BINARY_DIR}/api-reference)
file(GLOB OLUN_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
# docs/Doxyfile names its folders from the top of the source tree, where
# Doxygen runs; this file adds the version and the build's output folder.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/Doxyfile.olun
     CONTENT "@INCLUDE = \"${PROJECT_SOURCE_DIR}/docs/Doxyfile\"\nPROJECT_NUMBER = ${PROJECT_VERSION}\nOUTPUT_DIRECTORY = \"${OLUN_API_REFERENCE_DIR}\"\n"
     @ONLY)
add_custom_command(
  OUTPUT ${OLUN_API_REFERENCE_DIR}/html/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${OLUN_API_REFERENCE_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${OLUN_API_REFERENCE_DIR}
  COMMAND ${OLUN_DOXYGEN} ${PROJECT_BINARY_DIR}/Doxyfile.olun
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/Doxyfile ${PROJECT_BINARY_DIR}/Doxyfile.olun ${OLUN_PUBLIC_HEADERS}
  COMMENT "API reference: Doxygen on include/"
  VERBATIM)
add_custom_target(olun_api_reference ALL DEPENDS ${OLUN_API_REFERENCE_DIR}/html/index.html)
