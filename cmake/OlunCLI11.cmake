# CLI11, the header-only parser of the programs' command lines (Debian's
# libcli11-dev). The console and the emulator use it; the SDK never does.
# Gives the target CLI11::CLI11, once for the whole build.
#
# A cross build for Windows must not search the host's /usr/include, which
# holds the host's C library too: it gets a copy of CLI11's headers alone.
include_guard(GLOBAL)

set(olun_cli11_missing
    "CLI11 (the C++ command-line parser, Debian's libcli11-dev) is missing: it parses the options of "
    "olun-console and olun-emulator. Install it with scripts/setup-deps sdk (or apt-get install libcli11-dev).")
if(CMAKE_CROSSCOMPILING)
  find_path(OLUN_CLI11_INCLUDE_DIR CLI/CLI.hpp PATHS /usr/include /usr/local/include NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH)
  if(NOT OLUN_CLI11_INCLUDE_DIR)
    message(FATAL_ERROR ${olun_cli11_missing})
  endif()
  set(olun_cli11_copy ${PROJECT_BINARY_DIR}/cli11/include)
  file(COPY ${OLUN_CLI11_INCLUDE_DIR}/CLI DESTINATION ${olun_cli11_copy})
  add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${olun_cli11_copy})
else()
  find_package(CLI11 CONFIG GLOBAL)
  if(NOT CLI11_FOUND)
    message(FATAL_ERROR ${olun_cli11_missing})
  endif()
endif()
