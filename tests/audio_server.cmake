# The private test audio server (scripts/test-audio-server), shared by every
# area's tests through one CTest fixture. tests/engine defines the fixture's
# start and stop tests; include this file and call
#   halvix_use_audio_server(<test names...>)
# to make tests require it and see it as their Pulse server.
# Tests that change the server's default source or sink should also take
# RESOURCE_LOCK halvix_audio_defaults. Every user holds the lock
# halvix_test_microphone while it runs.

set(HALVIX_AUDIO_SERVER_DIR ${CMAKE_BINARY_DIR}/test-audio-server)
set(HALVIX_AUDIO_SERVER_SCRIPT ${CMAKE_SOURCE_DIR}/scripts/test-audio-server)
set(HALVIX_AUDIO_SERVER_FIXTURE halvix_audio_server)
set(HALVIX_AUDIO_SERVER_ENV
  PULSE_RUNTIME_PATH=${HALVIX_AUDIO_SERVER_DIR}/runtime
  PULSE_STATE_PATH=${HALVIX_AUDIO_SERVER_DIR}/state
  PULSE_SERVER=unix:${HALVIX_AUDIO_SERVER_DIR}/runtime/native
  PULSE_CLIENTCONFIG=${HALVIX_AUDIO_SERVER_DIR}/client.conf
  HOME=${HALVIX_AUDIO_SERVER_DIR}/home
  XDG_CONFIG_HOME=${HALVIX_AUDIO_SERVER_DIR}/home/.config
  XDG_CACHE_HOME=${HALVIX_AUDIO_SERVER_DIR}/home/.cache
  XDG_DATA_HOME=${HALVIX_AUDIO_SERVER_DIR}/home/.local/share
  XDG_STATE_HOME=${HALVIX_AUDIO_SERVER_DIR}/home/.local/state
  HALVIX_TEST_MIC_FIFO=${HALVIX_AUDIO_SERVER_DIR}/mic.fifo
)

function(halvix_use_audio_server)
  foreach(test IN LISTS ARGN)
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED ${HALVIX_AUDIO_SERVER_FIXTURE})
    # One FIFO microphone: two tests writing tones into it at once would
    # interleave their chunks and garble both.
    set_property(TEST ${test} APPEND PROPERTY RESOURCE_LOCK halvix_test_microphone)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${HALVIX_AUDIO_SERVER_ENV})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      XDG_RUNTIME_DIR=unset: DISPLAY=unset:)
  endforeach()
endfunction()
