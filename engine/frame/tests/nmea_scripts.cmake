# NMEA tests that need host programs (gpsd, gpspipe): native lane only.
vr_add_gtest(nmea_gpsd_check
  SOURCES "${CMAKE_SOURCE_DIR}/engine/frame/tests/nmea_gpsd_check.cpp"
  LIBS ${GVR_TEST_LIBS} vr_testutil
  NATIVE_ONLY TIMEOUT 120)
