# Every test runs through testing/pathguard/run_test.sh: in a fresh device
# root of its own, build/<lane>/testroot/<name>, given as VORN_ROOT and as
# the working folder. In the native lanes the path guard is preloaded into
# all its processes and the test fails when any of them touches a fixed
# device path ("/var/log/...", "/etc/Kavex.ini", "/proc/net/...") outside
# that root, or when code of the tree uses a flag, call, clock or option
# that Linux 2.6.32 lacks.
set(VR_TEST_RUNNER sh "${CMAKE_SOURCE_DIR}/testing/pathguard/run_test.sh")
if(CMAKE_CROSSCOMPILING)
  set(VR_TEST_GUARD "")
else()
  set(VR_TEST_GUARD "$<TARGET_FILE:vr_pathguard>")
endif()

# The long tests, started first so that the short ones fill the time beside
# them: CTest runs the costliest first (the figures are about seconds; once a
# build folder has run its tests, their measured times take over). Bounded
# fuzz runs (*_fuzz) count 25.
set(VR_TEST_COSTS
  chip_flash_links 205  chip_service_links 105  chip_replay_live 150  chip_replay_ee 80  chip_replay_e2e 75  chip_replay_restart 85
  chip_replay_16ch 125  chip_port_speeds 90  chip_loss 90  chip_replay_settings 60  chip_settings_live 40
  vph_freestanding 50  playback_e2e 55  chipboot_test 30  esp_sunmoon_table 30
  webtools_netns 30  vlib_netns 30  netlist_netns 30  daemon_clients_e2e 25
  ag_assist_test 25  pathguard_selftest 20  tools_cli 20  daemon_e2e 20)

# vr_add_rooted_test(<name> <command>...): add_test for any other test; the
# command is run as given (cross-compiled programs need the emulator in it).
function(vr_add_rooted_test name)
  set_property(GLOBAL APPEND PROPERTY VR_ROOTED_TESTS ${name})
  add_test(NAME ${name} COMMAND ${VR_TEST_RUNNER} "${CMAKE_BINARY_DIR}/testroot/${name}"
    "${VR_TEST_GUARD}" ${ARGN})
  # Also when the test passes on its output alone.
  set_tests_properties(${name} PROPERTIES
    FAIL_REGULAR_EXPRESSION "pathguard: the test broke the guard's rules")
  list(FIND VR_TEST_COSTS ${name} i)
  if(i GREATER_EQUAL 0)
    math(EXPR i "${i} + 1")
    list(GET VR_TEST_COSTS ${i} cost)
    set_tests_properties(${name} PROPERTIES COST ${cost})
  elseif(name MATCHES "_fuzz$")
    set_tests_properties(${name} PROPERTIES COST 25)
  endif()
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

# The CTest entries that are GoogleTest programs, one a line, for
# testing/run_cases_alone.sh.
function(_vr_write_gtests)
  get_property(names GLOBAL PROPERTY VR_GTESTS)
  list(JOIN names "\n" text)
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/vr_gtests.txt" CONTENT "${text}\n" @ONLY)
endfunction()
# Both run after every other call deferred to the end of the top folder
# (tests added there too): queued from a deferred call, they come last.
function(_vr_end_of_tests)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vr_check_rooted ${CMAKE_SOURCE_DIR})
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vr_write_gtests)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vr_end_of_tests)

# Test code (the test programs, the test doubles, the shared test helpers
# and GoogleTest) is compiled without optimisation: the product's own
# libraries and the stand-ins keep the build type's flags.
set(VR_TEST_CODE_OPTIONS -O0 -g1 CACHE STRING "compile options of the test code")
set(VR_TEST_DEFINITIONS
  VR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  VR_SHARED_DIR="${VR_SHARED_DIR}"
  VR_BINARY_DIR="${CMAKE_BINARY_DIR}")

# vr_test_code(<target>...): compile the targets as test code.
function(vr_test_code)
  foreach(t IN LISTS ARGN)
    if(TARGET ${t})
      get_target_property(type ${t} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        target_compile_options(${t} PRIVATE ${VR_TEST_CODE_OPTIONS})
      endif()
    endif()
  endforeach()
endfunction()

# GoogleTest's header, compiled once per lane for all test programs. The
# programs are position-independent executables: so is the header.
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/vr_test_pch.cpp" CONTENT "")
add_library(vr_test_pch OBJECT "${CMAKE_BINARY_DIR}/vr_test_pch.cpp")
set_target_properties(vr_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
target_compile_options(vr_test_pch PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
target_link_libraries(vr_test_pch PRIVATE gtest)
target_compile_definitions(vr_test_pch PRIVATE ${VR_TEST_DEFINITIONS})
target_precompile_headers(vr_test_pch PRIVATE <gtest/gtest.h>)
vr_test_code(vr_test_pch)

# The main of every GoogleTest program: it refuses to run outside a device
# root of its own.
add_library(vr_gtest_main OBJECT "${CMAKE_SOURCE_DIR}/testing/main/vr_gtest_main.cpp")
target_link_libraries(vr_gtest_main PRIVATE gmock gtest)
vr_test_code(vr_gtest_main)

# _vr_override_object(<var> <source>): the object library of one double.
function(_vr_override_object var src)
  get_filename_component(n "${src}" NAME_WE)
  set(obj vr_override_${n})
  if(NOT TARGET ${obj})
    add_library(${obj} OBJECT "${src}")
    target_link_libraries(${obj} PRIVATE gvrcore vr_testdoubles vr_testutil)
    if(TARGET vr_gnss)
      target_link_libraries(${obj} PRIVATE vr_gnss)
    endif()
    target_compile_definitions(${obj} PRIVATE ${VR_TEST_DEFINITIONS})
    vr_test_code(${obj})
  endif()
  set(${var} ${obj} PARENT_SCOPE)
endfunction()

# vr_add_gtest(<name> SOURCES <src>... [LIBS <lib>...] [ARGS <arg>...]
#              [NATIVE_ONLY] [TIMEOUT <s>])
# One CTest entry per GoogleTest binary. Under cross-compilation CTest runs
# the binary through CMAKE_CROSSCOMPILING_EMULATOR (qemu-mips).
function(vr_add_gtest name)
  cmake_parse_arguments(T "NATIVE_ONLY" "TIMEOUT" "SOURCES;LIBS;ARGS" ${ARGN})
  if(T_NATIVE_ONLY AND CMAKE_CROSSCOMPILING)
    return()
  endif()
  # Doubles linked ahead of the real code are compiled once per lane and
  # their objects given to every program that names them.
  set(srcs)
  foreach(s IN LISTS T_SOURCES)
    if(s MATCHES "/testing/doubles/override/[^/]+\\.cpp$")
      _vr_override_object(obj "${s}")
      list(APPEND srcs "$<TARGET_OBJECTS:${obj}>")
    else()
      list(APPEND srcs "${s}")
    endif()
  endforeach()
  add_executable(${name} ${srcs} $<TARGET_OBJECTS:vr_gtest_main>)
  target_link_libraries(${name} PRIVATE ${T_LIBS} gmock gtest Threads::Threads)
  target_compile_definitions(${name} PRIVATE ${VR_TEST_DEFINITIONS})
  vr_test_code(${name})
  target_precompile_headers(${name} REUSE_FROM vr_test_pch)
  vr_add_rooted_test(${name} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}> ${T_ARGS})
  set_property(GLOBAL APPEND PROPERTY VR_GTESTS ${name})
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
