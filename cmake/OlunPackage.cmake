# Release packages, made by CPack from the install components (see
# scripts/package, which runs it on the Linux and the Windows build):
#
#   Olun_PC_SDK-<version>-<platform>           components sdk, bindings, docs
#   Olun_PC_SDK-<version>-emulator-<platform>  component emulated
#
# Both unpack into one folder, Olun_PC_SDK-<version>-<platform>, so that
# unpacking the emulator package beside the SDK puts the stand-ins where the
# SDK looks for the vendor's libraries, as `cmake --install` of both
# components into one prefix does.
if(WIN32)
  set(OLUN_PACKAGE_PLATFORM windows-x64)
  set(CPACK_GENERATOR ZIP)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" OLUN_PACKAGE_PLATFORM)
  set(CPACK_GENERATOR TGZ)
endif()

set(CPACK_PACKAGE_NAME Olun_PC_SDK)
set(CPACK_PACKAGE_VENDOR "The Olun PC SDK authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Olun PC SDK: the PC side of the Olun VR streaming system")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_FILE_NAME Olun_PC_SDK-${PROJECT_VERSION}-${OLUN_PACKAGE_PLATFORM})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENTS_ALL sdk bindings docs emulated)
set(CPACK_ARCHIVE_SDK_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
set(CPACK_ARCHIVE_EMULATOR_FILE_NAME Olun_PC_SDK-${PROJECT_VERSION}-emulator-${OLUN_PACKAGE_PLATFORM})

include(CPack)
cpack_add_component_group(sdk DESCRIPTION "The SDK: header, library, CMake package, bindings, documents")
cpack_add_component_group(emulator DESCRIPTION "The emulated world: stand-ins of the vendor's libraries, olun-emulator, the console")
cpack_add_component(sdk GROUP sdk)
cpack_add_component(bindings GROUP sdk)
cpack_add_component(docs GROUP sdk)
cpack_add_component(emulated GROUP emulator)
