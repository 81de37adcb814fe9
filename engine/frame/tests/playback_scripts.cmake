# Playback end to end: gvrsvcd boots the chip stand-in and replays a
# recording on its service worker. Needs python3, the chip stand-in and the
# service worker's playback mode; each of its two runs boots the stand-in
# (about half a minute).
if(TARGET gvrsvcd AND TARGET chipsim
   AND EXISTS "${CMAKE_SOURCE_DIR}/service/engine_thread.cpp")
  vr_add_script_test(playback_e2e
    COMMAND python3 "${CMAKE_SOURCE_DIR}/engine/frame/tests/playback_e2e.py"
      --daemon "$<TARGET_FILE:gvrsvcd>" --chipsim "$<TARGET_FILE:chipsim>"
    TIMEOUT 240)
endif()

# A bounded libFuzzer run over the playback record reader (clang++-14,
# native lanes only).
find_program(VR_CLANGXX14 clang++-14)
if(VR_CLANGXX14 AND NOT CMAKE_CROSSCOMPILING)
  set(_pf "${CMAKE_SOURCE_DIR}/engine/frame")
  set(_pr "${CMAKE_SOURCE_DIR}/engine/runtime")
  set(_pf_srcs "${_pf}/tests/playback_fuzz.cpp" "${_pf}/playback.cpp" "${_pr}/qbp_layout.cpp"
      "${_pr}/qposlib_hfr.cpp" "${_pr}/qbp_msg.cpp" "${CMAKE_SOURCE_DIR}/safeio/regfile.cpp")
  set(_pf_bin "${CMAKE_BINARY_DIR}/engine/playback_fuzz")
  add_custom_command(OUTPUT ${_pf_bin}
    COMMAND ${VR_CLANGXX14} -std=c++17 -g -O1 -Wall -Wextra -ffp-contract=off
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${_pf} -I${_pr} -I${CMAKE_SOURCE_DIR}/service/boot -I${CMAKE_SOURCE_DIR}/safeio ${_pf_srcs} -o ${_pf_bin}
    DEPENDS ${_pf_srcs} "${_pf}/playback.h" "${_pr}/qbp_layout.h" "${_pr}/qbp_msg.h"
            "${_pr}/qposlib.h" "${_pr}/tests/qbp_catalogue.h" "${_pr}/frm_util.h"
            "${CMAKE_SOURCE_DIR}/safeio/regfile.h"
    COMMENT "Building playback_fuzz with clang++-14"
    VERBATIM)
  add_custom_target(playback_fuzz_bin ALL DEPENDS ${_pf_bin})
  # Seeds: the target's corpus (an input that once stopped a campaign, and
  # the first seconds of the chip stand-in's recordings of the station hour
  # with 12 and 16 channels: chipsim -o OBS -n NAV -q LOG -c N, cut at a
  # record end below 8 KB), the playback sample and the protocol log's
  # golden recording.
  set(_pf_seeds "${_pf}/tests/data/playback_fuzz_seeds")
  vr_add_script_test(playback_fuzz
    COMMAND bash "${_pf}/tests/playback_run_fuzz.sh" ${_pf_bin} "${_pf_seeds}"
            "${_pf}/tests/data/pgml_sample.qbp"
            "${CMAKE_SOURCE_DIR}/service/tests/data/protolog_three.qbp"
    TIMEOUT 120)
  # The target's check itself: every seed replays clean, a replayed message
  # spoilt before the check traps.
  vr_add_script_test(playback_fuzz_oracle
    COMMAND bash "${_pf}/tests/playback_fuzz_oracle.sh" ${_pf_bin} "${_pf_seeds}"
    TIMEOUT 60)
endif()
