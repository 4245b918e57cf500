# The Windows build (cmake/mingw-w64-x86_64.cmake): the system's own code on
# the real Win32 API. No Qt and no OpenSSL here: rfc2217s:// is refused on
# Windows with its reason. Included from the top CMakeLists.txt, which stops
# after it.

add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
find_package(Threads REQUIRED)

# Platform pieces without a window, Windows's files where POSIX ones exist.
set(PLATFORM_CORE_WIN_SRC
  platform/clock.cpp
  platform/file_failure.cpp
  platform/win32/ui.cpp)
add_library(ampflash_platform_core STATIC ${PLATFORM_CORE_WIN_SRC})
target_include_directories(ampflash_platform_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ampflash_platform_core PUBLIC Threads::Threads)

# The window toolkit (ampflash_platform_gui) and, at the end, the window program.
include(${CMAKE_CURRENT_LIST_DIR}/windows_window.cmake)

# The version every program's --version shows: the project version, here only.
add_library(ampflash_version INTERFACE)
target_compile_definitions(ampflash_version INTERFACE AMPFLASH_VERSION="${PROJECT_VERSION}")

ampflash_windows_gui()
