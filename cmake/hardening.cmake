# Debian's hardening flags for every build but the sanitizer one: the release
# and the package are built the same way as the tested programs.
#   compile: -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection
#   link:    PIE, -z relro, -z now
# Not -fcf-protection: Debian 12's C start files carry no IBT/SHSTK marking,
# so the linker drops it from every program whatever its own objects say.
option(AMPFLASH_HARDENING "Build with the hardening flags Debian uses for packages" ON)

if(AMPFLASH_HARDENING AND NOT AMPFLASH_SANITIZE)
  # _FORTIFY_SOURCE needs the optimiser; a debug build gets the rest.
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
  add_compile_options(-fstack-protector-strong -fstack-clash-protection)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
