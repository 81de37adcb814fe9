# Every test runs through testing/pathguard/run_test.sh: in a fresh device
# root of its own, build/<lane>/testroot/<name>, given as VORN_ROOT and as
# the working folder. In the native lanes the path guard is preloaded into
# all its processes and the test fails when any of them touches a fixed
# device path ("/var/log/...", "/etc/Kavex.ini", "/proc/net/...") outside
# that root.
set(VR_TEST_RUNNER sh "${CMAKE_SOURCE_DIR}/testing/pathguard/run_test.sh")
if(CMAKE_CROSSCOMPILING)
  set(VR_TEST_GUARD "")
else()
  set(VR_TEST_GUARD "$<TARGET_FILE:vr_pathguard>")
endif()

# vr_add_rooted_test(<name> <command>...): add_test for any other test; the
# command is run as given (cross-compiled programs need the emulator in it).
function(vr_add_rooted_test name)
  set_property(GLOBAL APPEND PROPERTY VR_ROOTED_TESTS ${name})
  add_test(NAME ${name} COMMAND ${VR_TEST_RUNNER} "${CMAKE_BINARY_DIR}/testroot/${name}"
    "${VR_TEST_GUARD}" ${ARGN})
  # Also when the test passes on its output alone.
  set_tests_properties(${name} PROPERTIES
    FAIL_REGULAR_EXPRESSION "pathguard: the test touched fixed device paths")
endfunction()

# At the end of the configuration: every test of the tree was added by one
# of the functions here.
function(_vr_check_rooted dir)
  get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
  get_property(rooted GLOBAL PROPERTY VR_ROOTED_TESTS)
  foreach(t IN LISTS tests)
    if(NOT t IN_LIST rooted)
      message(SEND_ERROR "test ${t} (${dir}) does not run in a device root of its own: "
        "add it with vr_add_gtest, vr_add_script_test or vr_add_rooted_test")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    _vr_check_rooted(${d})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vr_check_rooted ${CMAKE_SOURCE_DIR})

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
  vr_add_rooted_test(${name} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}> ${T_ARGS})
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
  vr_add_rooted_test(${name} ${T_COMMAND})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VR_SOURCE_DIR=${CMAKE_SOURCE_DIR};VR_SHARED_DIR=${VR_SHARED_DIR};VR_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
