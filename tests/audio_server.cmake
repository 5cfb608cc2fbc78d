# The private test audio servers (scripts/test-audio-server), shared by
# every area's tests through CTest fixtures: a PulseAudio one and a PipeWire
# session (pipewire-pulse), with the same devices. tests/engine defines the
# fixtures' start and stop tests; include this file and call
#   halvix_use_audio_server(<test names...>)
#   halvix_use_pipewire_server(<test names...>)
# to make tests require one and see it as their Pulse server.
# Tests that change the server's default source or sink should also take
# RESOURCE_LOCK halvix_audio_defaults. Every user holds the lock
# halvix_test_microphone while it runs.

# The client environment of a server started in `dir`.
function(halvix_audio_server_env out dir)
  set(${out}
    PULSE_RUNTIME_PATH=${dir}/runtime
    PULSE_STATE_PATH=${dir}/state
    PULSE_SERVER=unix:${dir}/runtime/native
    PULSE_CLIENTCONFIG=${dir}/client.conf
    HOME=${dir}/home
    XDG_CONFIG_HOME=${dir}/home/.config
    XDG_CACHE_HOME=${dir}/home/.cache
    XDG_DATA_HOME=${dir}/home/.local/share
    XDG_STATE_HOME=${dir}/home/.local/state
    HALVIX_TEST_MIC_FIFO=${dir}/mic.fifo
    PARENT_SCOPE)
endfunction()

set(HALVIX_AUDIO_SERVER_DIR ${CMAKE_BINARY_DIR}/test-audio-server)
set(HALVIX_AUDIO_SERVER_SCRIPT ${CMAKE_SOURCE_DIR}/scripts/test-audio-server)
set(HALVIX_AUDIO_SERVER_FIXTURE halvix_audio_server)
halvix_audio_server_env(HALVIX_AUDIO_SERVER_ENV ${HALVIX_AUDIO_SERVER_DIR})

set(HALVIX_PIPEWIRE_SERVER_DIR ${CMAKE_BINARY_DIR}/test-pipewire-server)
set(HALVIX_PIPEWIRE_SERVER_FIXTURE halvix_pipewire_server)
halvix_audio_server_env(HALVIX_PIPEWIRE_SERVER_ENV ${HALVIX_PIPEWIRE_SERVER_DIR})

function(halvix_use_server_fixture fixture lock env)
  foreach(test IN LISTS ARGN)
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED ${fixture})
    # One FIFO microphone per server: two tests writing tones into it at
    # once would interleave their chunks and garble both.
    set_property(TEST ${test} APPEND PROPERTY RESOURCE_LOCK ${lock})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${env})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      XDG_RUNTIME_DIR=unset: DISPLAY=unset:)
  endforeach()
endfunction()

function(halvix_use_audio_server)
  halvix_use_server_fixture(${HALVIX_AUDIO_SERVER_FIXTURE} halvix_test_microphone "${HALVIX_AUDIO_SERVER_ENV}" ${ARGN})
endfunction()

function(halvix_use_pipewire_server)
  halvix_use_server_fixture(${HALVIX_PIPEWIRE_SERVER_FIXTURE} halvix_pipewire_microphone
    "${HALVIX_PIPEWIRE_SERVER_ENV}" ${ARGN})
endfunction()
