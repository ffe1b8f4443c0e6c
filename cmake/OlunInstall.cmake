# Installation and the CMake package OlunPCSDK, in two components:
#
#   cmake --install <build> --prefix <prefix> --component sdk
#
# installs the SDK: the public header, the SDK library (and its import
# libraries on Windows) and the package files. An application then writes
#
#   find_package(OlunPCSDK CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE Olun::PC_SDK)
#
# The component emulated installs the emulated world into the same folders:
# the stand-ins of the two vendor libraries beside the SDK's library (where
# the SDK looks for them), olun-emulator and the console. The stand-ins speak
# only to olun-emulator; a shipped application puts the vendor's two
# libraries beside the SDK instead. Without --component, both are installed,
# with the bindings (component bindings) and the documents (docs).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(OLUN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/OlunPCSDK)
# The folder that holds the SDK's own file: bin/ for a DLL, lib/ for a .so.
if(WIN32)
  set(OLUN_INSTALL_SDKDIR ${CMAKE_INSTALL_BINDIR})
else()
  set(OLUN_INSTALL_SDKDIR ${CMAKE_INSTALL_LIBDIR})
endif()

set_target_properties(Olun_PC_SDK PROPERTIES EXPORT_NAME PC_SDK)
install(TARGETS Olun_PC_SDK EXPORT OlunPCSDKTargets
  RUNTIME DESTINATION ${OLUN_INSTALL_SDKDIR} COMPONENT sdk
  LIBRARY DESTINATION ${OLUN_INSTALL_SDKDIR} COMPONENT sdk
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk)
if(OLUN_MSVC_IMPORT_LIBRARY)
  install(FILES ${OLUN_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/Olun_PC_SDK.h ${PROJECT_SOURCE_DIR}/include/Olun_PC_SDK_codes.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sdk)
# The header-only C++ layer over the exports.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/olun DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sdk)

install(EXPORT OlunPCSDKTargets NAMESPACE Olun:: DESTINATION ${OLUN_INSTALL_CMAKEDIR} COMPONENT sdk)
# The file the SDK's library names for the server-management library, which
# the package looks for beside it (Linux): the vendor's, or the stand-in.
if(OLUN_SERVER_MANAGE_LIBRARY)
  get_filename_component(OLUN_SERVER_MANAGE_FILE_NAME "${OLUN_SERVER_MANAGE_LIBRARY}" NAME)
else()
  set(OLUN_SERVER_MANAGE_FILE_NAME ${CMAKE_SHARED_LIBRARY_PREFIX}TambServerManageAPI${CMAKE_SHARED_LIBRARY_SUFFIX})
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/OlunPCSDKConfig.cmake.in
  ${PROJECT_BINARY_DIR}/OlunPCSDKConfig.cmake
  INSTALL_DESTINATION ${OLUN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OlunPCSDKConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/OlunPCSDKConfig.cmake ${PROJECT_BINARY_DIR}/OlunPCSDKConfigVersion.cmake
  DESTINATION ${OLUN_INSTALL_CMAKEDIR} COMPONENT sdk)

# pkg-config's olun-pc-sdk.pc, for builds without CMake. Its prefix is
# found from the file's own folder (${pcfiledir}), so that it holds wherever
# the SDK is unpacked or installed.
file(RELATIVE_PATH OLUN_PC_PREFIX_FROM_PCDIR /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" OLUN_PC_PREFIX_FROM_PCDIR "${OLUN_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/olun-pc-sdk.pc.in ${PROJECT_BINARY_DIR}/olun-pc-sdk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/olun-pc-sdk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT sdk)

# The documents, with the license and the release notes, the first program
# (its sources and a CMakeLists.txt that finds this package) and the API
# reference where the build makes it.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT docs
  PATTERN Doxyfile EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/examples/first_session/CMakeLists.txt
              ${PROJECT_SOURCE_DIR}/examples/first_session/first_session.c
              ${PROJECT_SOURCE_DIR}/examples/first_session/first_session.cpp
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/first_session COMPONENT docs)
if(TARGET olun_api_reference)
  install(DIRECTORY ${OLUN_API_REFERENCE_DIR}/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/reference COMPONENT docs)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/cpp_session DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT docs)
# The other files the documents name by their path in the repository, at that
# path below the documents' folder (which stands for the repository's top):
# the sample recordings and the bindings' examples.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/recordings DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT docs PATTERN __pycache__ EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/python/examples DESTINATION ${CMAKE_INSTALL_DOCDIR}/bindings/python
        COMPONENT docs PATTERN __pycache__ EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/csharp/examples DESTINATION ${CMAKE_INSTALL_DOCDIR}/bindings/csharp
        COMPONENT docs)

# The emulated world. The stand-ins go where the SDK looks for the vendor's
# libraries, the programs to bin/; the console finds the SDK in the library
# folder beside bin/.
if(OLUN_BUILD_EMULATED)
  # Nothing links the stand-ins but the SDK itself: their import
  # libraries stay out of every component that is installed by default.
  install(TARGETS TambServerManageAPI MekraPipeVarClient64U_MT
    RUNTIME DESTINATION ${OLUN_INSTALL_SDKDIR} COMPONENT emulated
    LIBRARY DESTINATION ${OLUN_INSTALL_SDKDIR} COMPONENT emulated
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT emulated_import_libraries EXCLUDE_FROM_ALL)
  install(TARGETS olun-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT emulated)
endif()
if(TARGET olun-console)
  # One RUNPATH that serves the build tree (everything in bin/) and the
  # installed layout alike, so that CMake does not pad the build tree's copy
  # for a later rewrite with an empty entry (the working directory).
  set_target_properties(olun-console PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN:$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS olun-console RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT emulated)
endif()
if(OLUN_BUILD_EMULATED)
  install(FILES ${PROJECT_SOURCE_DIR}/emulated/README.md ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/emulated COMPONENT emulated)
endif()

# Every target whose files are installed, for a build of only what the
# packages hold (scripts/package builds this one target). With
# CMAKE_SKIP_INSTALL_ALL_DEPENDENCY on, as in the package presets, neither
# cmake --install nor CPack builds anything first.
add_custom_target(olun_package_contents)
foreach(target Olun_PC_SDK olun_msvc_import_library TambServerManageAPI MekraPipeVarClient64U_MT olun-emulator
               olun-console olun_api_reference olun_python_wheel)
  if(TARGET ${target})
    add_dependencies(olun_package_contents ${target})
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/OlunPackage.cmake)
