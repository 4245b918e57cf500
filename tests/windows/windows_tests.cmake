# The Windows tests (label "windows"): programs built with the cross compiler
# and run under Wine, in one Wine prefix made afresh for each run of the tests
# (the fixture "wine").

# GoogleTest from Debian's sources (package googletest), cross-built.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(AMPFLASH_HOST_BUILD_DIR ${CMAKE_SOURCE_DIR}/build CACHE PATH
  "The Linux build whose ampflash-sim serves the COM port test")
set(WINDOWS_TESTS_DIR ${CMAKE_SOURCE_DIR}/tests/windows)
set(WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)

# The suite's portable tests, the files and whole-file writes on kernel32, and
# the simulated amplifier as a port of ours.
add_executable(test_windows
  tests/serial/comm_timeouts_test.cpp
  tests/serial/fake_line.cpp
  tests/serial/usb_device_id_test.cpp
  tests/windows/files_test.cpp
  tests/windows/sim_port_test.cpp
  tests/windows/whole_file_test.cpp)
target_link_libraries(test_windows PRIVATE ampflash_amplifier GTest::gtest_main)

# The Linux suite's test files that build without Qt or POSIX, the same files
# in both builds. Left out of these folders, and why:
#   protocol/decoder_table, reassembly: run Debian's h8300-hms-objdump (fork, wait)
#   updatefile/check_large_file: sparse files made with POSIX calls, reads counted in /proc/self/io
#   serial/: the POSIX stand-ins of the comm functions and ttys (fake_line behind AMPFLASH_COMn,
#     termios, ModemManager, sysfs); comm_timeouts is built above
#   amplifier/sim_device: starts ampflash-sim and signals it (POSIX processes)
include(${CMAKE_SOURCE_DIR}/tests/support/portable/fixtures.cmake)
target_sources(test_windows PRIVATE
  tests/protocol/image_properties_test.cpp
  tests/protocol/program_run_test.cpp
  tests/updatefile/builder_test.cpp
  tests/amplifier/chip_test.cpp
  tests/amplifier/exchanges_test.cpp
  tests/amplifier/timing_option_test.cpp)
target_link_libraries(test_windows PRIVATE ampflash_test_fixtures ampflash_updatefile_builder ampflash_writeprograms)

# The window (TForm1 on the toolkit's Win32 backend): its update file check,
# and its exchanges with the simulated amplifier (sim:) and a scripted line
# (script:) behind COM1.
# Wine shows the window only on an X server: xvfb-run gives the run its own.
add_executable(test_windows_exchanges
  tests/support/fixtures.cpp
  tests/support/sim_fixture.cpp
  tests/support/win32/form_shown_win32.cpp
  tests/support/win32/test_main_win32.cpp
  tests/protocol/adjust_baud_rate_test.cpp
  tests/protocol/erase_test.cpp
  tests/protocol/load_write_program_test.cpp
  tests/protocol/negotiate_test.cpp
  tests/protocol/send_program_test.cpp
  tests/updatefile/check_test.cpp)
target_link_libraries(test_windows_exchanges PRIVATE
  ampflash_test_fixtures ampflash_app ampflash_amplifier ampflash_updatefile_builder)
add_test(NAME windows_exchanges COMMAND xvfb-run -a
  ${WINDOWS_TESTS_DIR}/wine_run.sh ${WINE_PREFIX} $<TARGET_FILE:test_windows_exchanges>)
set_tests_properties(windows_exchanges PROPERTIES FIXTURES_REQUIRED wine LABELS windows TIMEOUT 300)

# The port class on a COM port of Windows (Wine's, mapped to the simulator).
add_executable(test_windows_com tests/windows/com_port_test.cpp)
target_link_libraries(test_windows_com PRIVATE ampflash_app GTest::gtest_main)

# Ctrl-C through the console control handler: on a terminal (script(1)).
add_executable(test_windows_console tests/windows/stop_request_test.cpp)
target_link_libraries(test_windows_console PRIVATE ampflash_app GTest::gtest_main)

add_test(NAME windows_prefix COMMAND ${WINDOWS_TESTS_DIR}/wine_prefix.sh ${WINE_PREFIX})
set_tests_properties(windows_prefix PROPERTIES FIXTURES_SETUP wine)
add_test(NAME windows_prefix_end COMMAND ${WINDOWS_TESTS_DIR}/end_prefix.sh ${WINE_PREFIX})
set_tests_properties(windows_prefix_end PROPERTIES FIXTURES_CLEANUP wine)

add_test(NAME windows_portable COMMAND ${WINDOWS_TESTS_DIR}/wine_run.sh ${WINE_PREFIX} $<TARGET_FILE:test_windows>)
add_test(NAME windows_com_port COMMAND ${WINDOWS_TESTS_DIR}/com_port_test.sh ${WINE_PREFIX}
  ${AMPFLASH_HOST_BUILD_DIR}/ampflash-sim $<TARGET_FILE:test_windows_com>)
# ampflash.exe write through COM3 on the host's ampflash-sim --pty (the file
# packed by the host's ampflash), and on a COM port that does not exist.
add_test(NAME windows_cli_write COMMAND ${WINDOWS_TESTS_DIR}/cli_write_test.sh ${WINE_PREFIX}
  ${AMPFLASH_HOST_BUILD_DIR}/ampflash-sim ${AMPFLASH_HOST_BUILD_DIR}/ampflash $<TARGET_FILE:ampflash>)
# ampflash.exe ports, probe (COM3 on the host's ampflash-sim --pty, and COM4)
# and pack (against the host's ampflash pack), in one Wine session.
add_test(NAME windows_cli_ports COMMAND ${WINDOWS_TESTS_DIR}/cli_ports_test.sh ${WINE_PREFIX}
  ${AMPFLASH_HOST_BUILD_DIR}/ampflash-sim ${AMPFLASH_HOST_BUILD_DIR}/ampflash $<TARGET_FILE:ampflash>)
set_tests_properties(windows_cli_ports PROPERTIES FIXTURES_REQUIRED wine LABELS windows TIMEOUT 300
  RESOURCE_LOCK wine_com3)
# --port, COM1 standing for a port given directly, and a file opened by an
# inherited handle's number, on Windows's calls.
add_executable(test_windows_port_arg tests/windows/port_arg_test.cpp tests/windows/inherited_file_test.cpp)
target_link_libraries(test_windows_port_arg PRIVATE ampflash_cli GTest::gtest_main)
add_test(NAME windows_port_arg COMMAND ${WINDOWS_TESTS_DIR}/wine_run.sh ${WINE_PREFIX}
  $<TARGET_FILE:test_windows_port_arg>)
set_tests_properties(windows_port_arg PROPERTIES FIXTURES_REQUIRED wine LABELS windows TIMEOUT 300)

# ampflash.exe on COM5, COM6 and the missing COM9: one unit, and many at once.
add_test(NAME windows_cli_units COMMAND ${WINDOWS_TESTS_DIR}/cli_units_test.sh ${WINE_PREFIX}
  ${AMPFLASH_HOST_BUILD_DIR}/ampflash-sim ${AMPFLASH_HOST_BUILD_DIR}/ampflash $<TARGET_FILE:ampflash>)
set_tests_properties(windows_cli_units PROPERTIES FIXTURES_REQUIRED wine LABELS windows TIMEOUT 300
  RESOURCE_LOCK wine_com5_com6)
# Ctrl-C of ampflash.exe write on a terminal, and the run its advice names.
add_test(NAME windows_cli_stop COMMAND ${WINDOWS_TESTS_DIR}/cli_stop_test.sh ${WINE_PREFIX}
  ${AMPFLASH_HOST_BUILD_DIR}/ampflash-sim ${AMPFLASH_HOST_BUILD_DIR}/ampflash $<TARGET_FILE:ampflash>)
set_tests_properties(windows_cli_stop PROPERTIES FIXTURES_REQUIRED wine LABELS windows TIMEOUT 300
  RESOURCE_LOCK wine_com5_com6)
add_test(NAME windows_console COMMAND script -qec
  "${WINDOWS_TESTS_DIR}/wine_run.sh ${WINE_PREFIX} $<TARGET_FILE:test_windows_console>" /dev/null)
set_tests_properties(windows_portable windows_com_port windows_cli_write windows_console PROPERTIES FIXTURES_REQUIRED wine)
set_tests_properties(windows_prefix windows_prefix_end windows_portable windows_com_port windows_cli_write windows_console
  PROPERTIES LABELS windows TIMEOUT 300)

# The window toolkit's Win32 backend (it needs an X server: the host's
# test_wine_gui runs it), and the window program driven under Wine and Xvfb
# to a completed update through a COM port on the host's ampflash-sim --pty.
# test_wine_gui makes its own X server and Wine prefix; it reports SKIPPED
# (and so does ctest) without Wine, Xvfb, xdotool or ImageMagick's import.
add_executable(test_windows_window tests/windows/window_toolkit_test.cpp)
target_link_libraries(test_windows_window PRIVATE ampflash_platform_gui GTest::gtest_main)
add_test(NAME windows_window COMMAND ${AMPFLASH_HOST_BUILD_DIR}/tests/test_wine_gui)
set_tests_properties(windows_window PROPERTIES LABELS windows TIMEOUT 600
  ENVIRONMENT "AMPFLASH_WINDOWS_BUILD_DIR=${CMAKE_BINARY_DIR};AMPFLASH_BUILD_DIR=${AMPFLASH_HOST_BUILD_DIR}"
  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
# Both point COM3 of the one prefix at a simulator of their own.
set_tests_properties(windows_com_port windows_cli_write PROPERTIES RESOURCE_LOCK wine_com3)
