# Warnings for every target of the project: on, and treated as errors in CI.
add_library(olun_warnings INTERFACE)
if(MSVC)
  target_compile_options(olun_warnings INTERFACE /W4)
else()
  target_compile_options(olun_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                         -Wno-sign-conversion)
endif()
option(OLUN_WARNINGS_AS_ERRORS "Treat warnings as errors" OFF)
if(OLUN_WARNINGS_AS_ERRORS AND NOT MSVC)
  target_compile_options(olun_warnings INTERFACE -Werror)
endif()
