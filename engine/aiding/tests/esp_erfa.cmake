# Orbit mathematics of self-prediction against ERFA (liberfa-dev): native
# lane only; the big-endian build has no ERFA and the engine never links it.
if(NOT CMAKE_CROSSCOMPILING)
  find_library(VR_ERFA_LIB erfa)
  find_path(VR_ERFA_INCLUDE erfa.h)
  if(VR_ERFA_LIB AND VR_ERFA_INCLUDE)
    vr_add_gtest(esp_erfa_test SOURCES "${CMAKE_CURRENT_LIST_DIR}/esp_erfa_check.cpp"
      LIBS ${GVR_TEST_LIBS} vr_testutil NATIVE_ONLY)
    target_include_directories(esp_erfa_test PRIVATE "${VR_ERFA_INCLUDE}")
    target_link_libraries(esp_erfa_test PRIVATE "${VR_ERFA_LIB}")
  else()
    message(WARNING "liberfa-dev not found: esp_erfa_test is not built")
  endif()
endif()
