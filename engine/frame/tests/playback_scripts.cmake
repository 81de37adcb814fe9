# Playback end to end: gvrsvcd boots the chip stand-in and replays a
# recording on its service worker. Needs python3, the chip stand-in and the
# service worker's playback mode; the boot takes about half a minute.
if(TARGET gvrsvcd AND TARGET chipsim
   AND EXISTS "${CMAKE_SOURCE_DIR}/service/engine_thread.cpp")
  vr_add_script_test(playback_e2e
    COMMAND python3 "${CMAKE_SOURCE_DIR}/engine/frame/tests/playback_e2e.py"
      --daemon "$<TARGET_FILE:gvrsvcd>" --chipsim "$<TARGET_FILE:chipsim>"
    TIMEOUT 150)
endif()
