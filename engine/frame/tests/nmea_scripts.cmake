# NMEA tests that need host programs (gpsd, gpspipe): native lanes only.
vr_add_gtest(nmea_gpsd_check
  SOURCES "${CMAKE_SOURCE_DIR}/engine/frame/tests/nmea_gpsd_check.cpp"
  LIBS ${GVR_TEST_LIBS} vr_testutil
  NATIVE_ONLY TIMEOUT 120)

# A bounded libFuzzer run over the $PQLM decoder (clang++-14, native lanes
# only). A longer campaign:
#   build/native/engine/nmea_decode_fuzzer -max_total_time=180 CORPUS engine/frame/tests/data/nmea_fuzz_seeds
find_program(VR_CLANGXX14 clang++-14)
if(VR_CLANGXX14 AND NOT CMAKE_CROSSCOMPILING)
  set(_nf "${CMAKE_SOURCE_DIR}/engine/frame")
  set(_nr "${CMAKE_SOURCE_DIR}/engine/runtime")
  set(_nfz_srcs "${_nf}/tests/nmea_decode_fuzz.cpp" "${_nf}/nmea_decode.cpp" "${_nf}/nmea_text.cpp"
      "${_nf}/nmea_subsys.cpp" "${_nf}/nmea_sentences.cpp" "${_nf}/nmea_reports.cpp"
      "${_nf}/nmea_package.cpp" "${_nr}/qbp_msg.cpp" "${_nr}/qposlib_dbl.cpp")
  set(_nfz_bin "${CMAKE_BINARY_DIR}/engine/nmea_decode_fuzzer")
  add_custom_command(OUTPUT ${_nfz_bin}
    COMMAND ${VR_CLANGXX14} -std=c++17 -g -O1 -ffp-contract=off
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${_nf} -I${_nr} ${_nfz_srcs} -o ${_nfz_bin}
    DEPENDS ${_nfz_srcs} "${_nf}/nmea.h" "${_nf}/nmea_format.h" "${_nf}/nmea_upcalls.h" "${_nr}/krn_clamp.h"
            "${_nr}/krn_number.h"
    COMMENT "Building nmea_decode_fuzzer with clang++-14"
    VERBATIM)
  add_custom_target(nmea_decode_fuzzer_bin ALL DEPENDS ${_nfz_bin})
  vr_add_script_test(nmea_decode_fuzz
    COMMAND sh "${CMAKE_SOURCE_DIR}/testing/fuzz/run_fuzz.sh" ${_nfz_bin} "${_nf}/tests/data/nmea_fuzz_seeds"
    TIMEOUT 120)
endif()
