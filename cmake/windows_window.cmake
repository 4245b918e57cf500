# The window on Windows (included from cmake/windows.cmake): the toolkit's
# shared part and its Win32 backend over user32, comctl32 and comdlg32.
file(GLOB VCL_WIN32_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/vcl/win32/*.cpp)
add_library(ampflash_platform_gui STATIC ${CMAKE_SOURCE_DIR}/platform/vcl/component.cpp ${VCL_WIN32_SRC})
target_link_libraries(ampflash_platform_gui PUBLIC ampflash_platform_core comctl32 comdlg32 gdi32 user32)

# The window program, a GUI-subsystem .exe (no console of its own), once the
# system's code is there to link.
function(ampflash_windows_gui)
  if(NOT TARGET ampflash_app OR TARGET ampflash-gui)
    return()
  endif()
  add_executable(ampflash-gui WIN32 ${CMAKE_SOURCE_DIR}/app/main.cpp)
  target_link_libraries(ampflash-gui PRIVATE ampflash_app ampflash_version)
  if(TARGET ampflash_amplifier)
    target_link_libraries(ampflash-gui PRIVATE ampflash_amplifier)
  endif()
endfunction()
