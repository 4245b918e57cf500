# The Windows build (cmake/mingw-w64-x86_64.cmake): the system's own code on
# the real Win32 API. No Qt and no OpenSSL here: rfc2217s:// is refused on
# Windows with its reason. Included from the top CMakeLists.txt, which stops
# after it.

add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
find_package(Threads REQUIRED)

# Platform pieces without a window: Windows's files where POSIX ones exist.
# The POSIX stand-ins of the Win32 file functions (platform/win32/files.cpp)
# and the local tty devices are not built: kernel32 opens files and COM ports.
set(PLATFORM_CORE_WIN_SRC
  platform/clock.cpp
  platform/file_failure.cpp
  platform/real_clock_windows.cpp
  platform/regular_file_windows.cpp
  platform/standard_output_windows.cpp
  platform/whole_file_windows.cpp
  platform/serial/com_numbers_windows.cpp
  platform/serial/com_port_device_windows.cpp
  platform/serial/com_port_names_windows.cpp
  platform/serial/line_observer.cpp
  platform/serial/port_failure.cpp
  platform/serial/port_catalog_lookup.cpp
  platform/serial/port_catalog_windows.cpp
  platform/serial/port_schemes.cpp
  platform/serial/rfc2217_device.cpp
  platform/serial/serial_device_windows.cpp
  platform/serial/socket_stream.cpp
  platform/serial/tcp_connect_failure.cpp
  platform/serial/com_port_names.cpp
  platform/serial/tcp_stream_windows.cpp
  platform/serial/tls_stream_windows.cpp
  platform/serial/usb_device_id.cpp
  platform/win32/comm.cpp
  platform/win32/handles.cpp
  platform/win32/time.cpp
  platform/win32/ui.cpp
  platform/win32/native/com_port_watch.cpp
  platform/win32/native/error_text.cpp
  platform/win32/native/inherited_file.cpp
  platform/win32/native/route_comm.cpp
  platform/win32/native/route_files.cpp)
# How these files see the Win32 names: platform/win32/native/windows.h.
set_source_files_properties(platform/win32/comm.cpp platform/win32/handles.cpp
  PROPERTIES COMPILE_DEFINITIONS AMPFLASH_WIN32_OWN_CALLS)
set_source_files_properties(platform/win32/native/route_comm.cpp platform/win32/native/route_files.cpp
  platform/win32/native/com_port_watch.cpp
  PROPERTIES COMPILE_DEFINITIONS AMPFLASH_WIN32_ROUTING)
add_library(ampflash_platform_core STATIC ${PLATFORM_CORE_WIN_SRC})
target_include_directories(ampflash_platform_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ampflash_platform_core PUBLIC Threads::Threads ws2_32 winmm setupapi advapi32)

# The two flash write program images.
add_library(ampflash_writeprograms STATIC protocol/write_programs.cpp)
target_include_directories(ampflash_writeprograms PUBLIC ${CMAKE_SOURCE_DIR})

add_library(ampflash_updatefile_builder STATIC updatefile/builder/update_file_builder.cpp)
target_include_directories(ampflash_updatefile_builder PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ampflash_updatefile_builder PUBLIC ampflash_platform_core)

# The simulated amplifier in-process (sim:); its pseudo-terminal and TCP
# server, and the simulator program, are Linux's.
ampflash_sources(AMPLIFIER_SRC amplifier)
list(FILTER AMPLIFIER_SRC EXCLUDE REGEX "/amplifier/(pty_line|rfc2217_server)\\.cpp$")
add_library(ampflash_amplifier STATIC ${AMPLIFIER_SRC})
target_link_libraries(ampflash_amplifier PUBLIC ampflash_platform_core)

# The window toolkit (ampflash_platform_gui) and, at the end, the window program.
include(${CMAKE_CURRENT_LIST_DIR}/windows_window.cmake)

# The system's own code: the window, the update file check, TComm, the
# exchanges. The VCL-like layer's Win32 backend is ampflash_platform_gui.
ampflash_sources(APP_SRC app updatefile serial protocol)
list(FILTER APP_SRC EXCLUDE REGEX "/protocol/write_programs\\.cpp$")
list(FILTER APP_SRC EXCLUDE REGEX "/app/stop_signals\\.cpp$")
list(APPEND APP_SRC ${CMAKE_SOURCE_DIR}/app/stop_signals_windows.cpp)
add_library(ampflash_app STATIC ${APP_SRC})
target_link_libraries(ampflash_app PUBLIC ampflash_platform_gui ampflash_writeprograms)

# The version every program's --version shows: the project version, here only.
add_library(ampflash_version INTERFACE)
target_compile_definitions(ampflash_version INTERFACE AMPFLASH_VERSION="${PROJECT_VERSION}")

ampflash_windows_gui()
include(${CMAKE_CURRENT_LIST_DIR}/windows_cli.cmake)

if(AMPFLASH_TESTS)
  enable_testing()
  include(tests/windows/windows_tests.cmake)
endif()
