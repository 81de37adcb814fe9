# Extra tests of the assistance frame package: the host-side peer on a
# pseudo-terminal (python3, native only) and a bounded libFuzzer run over the
# frame reader (clang++-14, native lanes only).
set(_af "${CMAKE_SOURCE_DIR}/engine/frame")
vr_add_gtest(assist_pty_test SOURCES "${_af}/tests/assist_pty_peer.cpp"
  LIBS ${GVR_TEST_LIBS} vr_testutil NATIVE_ONLY TIMEOUT 60)

find_program(VR_CLANGXX14 clang++-14)
if(VR_CLANGXX14 AND NOT CMAKE_CROSSCOMPILING)
  set(_rt "${CMAKE_SOURCE_DIR}/engine/runtime")
  set(_fz_srcs "${_af}/tests/assist_frame_fuzz.cpp" "${_af}/agps_proto.cpp"
      "${_af}/agps_input.cpp" "${_rt}/qbp_msg.cpp" "${_rt}/qposlib_dbl.cpp")
  set(_fz_bin "${CMAKE_BINARY_DIR}/engine/assist_frame_fuzz")
  add_custom_command(OUTPUT ${_fz_bin}
    COMMAND ${VR_CLANGXX14} -std=c++17 -g -O1 -Wall -Wextra -ffp-contract=off
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${_af} -I${_rt} ${_fz_srcs} -o ${_fz_bin}
    DEPENDS ${_fz_srcs} "${_af}/agps_proto.h" "${_af}/agps_upcalls.h"
    COMMENT "Building assist_frame_fuzz with clang++-14"
    VERBATIM)
  add_custom_target(assist_frame_fuzz_bin ALL DEPENDS ${_fz_bin})
  vr_add_script_test(assist_frame_fuzz
    COMMAND bash "${_af}/tests/assist_run_fuzz.sh" ${_fz_bin} "${_af}/tests/data/assist_fuzz_seeds"
            "${_af}/tests/data/assist_golden.txt"
    TIMEOUT 120)
endif()
