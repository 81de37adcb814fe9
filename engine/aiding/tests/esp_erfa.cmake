# Orbit mathematics of self-prediction against ERFA (liberfa-dev): native
# lane only; the big-endian build has no ERFA and the engine never links it.
# A missing test-only package is a warning for the tests' builds
# (VR_TEST_PACKAGE_WARNINGS, on by default), a status line for a build of the
# main job alone (scripts/run, scripts/bench).
if(VR_TEST_PACKAGE_WARNINGS)
  set(_vr_missing WARNING)
else()
  set(_vr_missing STATUS)
endif()
if(NOT CMAKE_CROSSCOMPILING)
  find_library(VR_ERFA_LIB erfa)
  find_path(VR_ERFA_INCLUDE erfa.h)
  if(VR_ERFA_LIB AND VR_ERFA_INCLUDE)
    vr_add_gtest(esp_erfa_test SOURCES "${CMAKE_CURRENT_LIST_DIR}/esp_erfa_check.cpp"
      LIBS ${GVR_TEST_LIBS} vr_testutil NATIVE_ONLY)
    target_include_directories(esp_erfa_test PRIVATE "${VR_ERFA_INCLUDE}")
    target_link_libraries(esp_erfa_test PRIVATE "${VR_ERFA_LIB}")
  else()
    message(${_vr_missing} "liberfa-dev not found: esp_erfa_test is not built")
  endif()
endif()

# The committed Sun and Moon table is what its generator gives (python3-erfa).
if(NOT CMAKE_CROSSCOMPILING)
  execute_process(COMMAND /usr/bin/python3 -c "import erfa, numpy"
    RESULT_VARIABLE _vr_pyerfa OUTPUT_QUIET ERROR_QUIET)
  if(_vr_pyerfa EQUAL 0)
    vr_add_script_test(esp_sunmoon_table
      COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/engine/aiding/tools/gen_sunmoon.py" --check
        "${CMAKE_SOURCE_DIR}/engine/aiding/esp_sunmoon_table.cpp"
      TIMEOUT 120)
  else()
    message(${_vr_missing} "python3-erfa not found: esp_sunmoon_table is not run")
  endif()
endif()
