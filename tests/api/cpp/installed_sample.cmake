# Run by the test olun_cpp_session_installed: installs the SDK into a prefix
# under WORK_DIR, builds the C++ session sample from its installed copy
# (share/doc/OlunPCSDK/examples/cpp_session) with nothing but
# find_package(OlunPCSDK) on that prefix, and runs it with and without the
# installed emulator (RUN_SCRIPT).
cmake_minimum_required(VERSION 3.25)

set(prefix ${WORK_DIR}/prefix)
set(sample_build ${WORK_DIR}/sample-build)
file(REMOVE_RECURSE ${WORK_DIR})
set(config_args)
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
set(sample ${prefix}/share/doc/OlunPCSDK/examples/cpp_session)
foreach(file CMakeLists.txt cpp_session.cpp)
  if(NOT EXISTS ${sample}/${file})
    message(FATAL_ERROR "not installed: ${sample}/${file}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${sample} -B ${sample_build} -G ${GENERATOR}
                        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
                        "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
                        -DCMAKE_PREFIX_PATH=${prefix}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${sample_build} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
                        ${RUN_SCRIPT} ${sample_build}/olun-cpp-session ${prefix}/bin/olun-emulator
                COMMAND_ERROR_IS_FATAL ANY)
