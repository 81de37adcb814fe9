# vr_add_gtest(<name> SOURCES <src>... [LIBS <lib>...] [ARGS <arg>...]
#              [NATIVE_ONLY] [TIMEOUT <s>])
# One CTest entry per GoogleTest binary. Under cross-compilation CTest runs
# the binary through CMAKE_CROSSCOMPILING_EMULATOR (qemu-mips).
function(vr_add_gtest name)
  cmake_parse_arguments(T "NATIVE_ONLY" "TIMEOUT" "SOURCES;LIBS;ARGS" ${ARGN})
  if(T_NATIVE_ONLY AND CMAKE_CROSSCOMPILING)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gmock gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VR_SHARED_DIR="${VR_SHARED_DIR}"
    VR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name} ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VR_SOURCE_DIR=${CMAKE_SOURCE_DIR};VR_SHARED_DIR=${VR_SHARED_DIR};VR_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# vr_add_script_test(<name> COMMAND <cmd>... ) : a test run by a host program
# (python3, lua5.1, sh). Native lane only.
function(vr_add_script_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND" ${ARGN})
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VR_SOURCE_DIR=${CMAKE_SOURCE_DIR};VR_SHARED_DIR=${VR_SHARED_DIR};VR_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
