# Installation and the CMake package OlunPCSDK.
#
#   cmake --install <build> --prefix <prefix>
#
# installs the public header, the SDK library and, in the same folder, the two
# libraries it needs at run time: the server-management library it links (found
# through the SDK's RUNPATH $ORIGIN on Linux) and the pipe-variable client
# library it loads from its own folder. An application then writes
#
#   find_package(OlunPCSDK CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE Olun::PC_SDK)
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
set(olun_exported Olun_PC_SDK)
# The SDK links the server-management library privately; the package still
# names it, so that a consumer's linker finds it beside the SDK.
if(TARGET TambServerManageAPI)
  set_target_properties(TambServerManageAPI PROPERTIES EXPORT_NAME TambServerManageAPI)
  list(APPEND olun_exported TambServerManageAPI)
endif()
install(TARGETS ${olun_exported} EXPORT OlunPCSDKTargets
  RUNTIME DESTINATION ${OLUN_INSTALL_SDKDIR}
  LIBRARY DESTINATION ${OLUN_INSTALL_SDKDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(TARGET MekraPipeVarClient64U_MT)
  install(TARGETS MekraPipeVarClient64U_MT LIBRARY DESTINATION ${OLUN_INSTALL_SDKDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/Olun_PC_SDK.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT OlunPCSDKTargets NAMESPACE Olun:: DESTINATION ${OLUN_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/OlunPCSDKConfig.cmake.in
  ${PROJECT_BINARY_DIR}/OlunPCSDKConfig.cmake
  INSTALL_DESTINATION ${OLUN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OlunPCSDKConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/OlunPCSDKConfig.cmake ${PROJECT_BINARY_DIR}/OlunPCSDKConfigVersion.cmake
  DESTINATION ${OLUN_INSTALL_CMAKEDIR})
