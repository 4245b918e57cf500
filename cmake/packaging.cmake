# Installation and the Debian package.
#
#   cmake --install build --prefix DIR     the programs and their data under DIR
#   ./run package                          build/package/ampflash_<version>_<arch>.deb
#
# Nothing installed refers to the build or source tree: the programs read no
# data files, link only system libraries and carry no RPATH.
include(GNUInstallDirs)

set(AMPFLASH_MAINTAINER "Seed 90bdb8f4 maintainers <maintainers@users.noreply.c-seed-90bdb8f4.example>"
    CACHE STRING "Maintainer of the Debian package, NAME <EMAIL>")
# The AppStream component id must be reverse-DNS: a domain the project holds.
set(AMPFLASH_APPSTREAM_ID "org.example.ampflash" CACHE STRING "AppStream component id")

# The Debian changelog is the one home of the package's version (the
# project version plus the Debian revision) and of the release date: the
# manual pages' dates, the AppStream release and every file's time in the
# package come from its newest entry, so the same sources give the same
# files whenever they are built (SOURCE_DATE_EPOCH, when set, wins).
set(AMPFLASH_CHANGELOG ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${AMPFLASH_CHANGELOG})
file(STRINGS ${AMPFLASH_CHANGELOG} ampflash_changelog_head LIMIT_COUNT 1)
file(STRINGS ${AMPFLASH_CHANGELOG} ampflash_changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT ampflash_changelog_head MATCHES "^ampflash \\(([^)-]+)-([^)]+)\\) "
   OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog: the newest entry (${ampflash_changelog_head}) "
                      "is not ${PROJECT_VERSION}-REVISION: add an entry for this version")
endif()
set(AMPFLASH_DEBIAN_REVISION ${CMAKE_MATCH_2})
set(AMPFLASH_PACKAGE_VERSION ${PROJECT_VERSION}-${AMPFLASH_DEBIAN_REVISION})
string(REGEX REPLACE "^ -- .*>  " "" ampflash_changelog_date "${ampflash_changelog_trailer}")
execute_process(COMMAND date -u -d "${ampflash_changelog_date}" +%s
                OUTPUT_VARIABLE AMPFLASH_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE ampflash_date_result)
if(NOT ampflash_date_result EQUAL 0 OR NOT AMPFLASH_RELEASE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "packaging/debian/changelog: cannot read the date \"${ampflash_changelog_date}\"")
endif()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${AMPFLASH_RELEASE_EPOCH})
endif()
string(TIMESTAMP AMPFLASH_RELEASE_DATE "%Y-%m-%d" UTC)

# Files made from their sources with the version (and date) filled in; the
# manual pages and the changelog compressed as Debian ships them.
set(AMPFLASH_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
set(VERSION ${PROJECT_VERSION})
set(RELEASE_DATE ${AMPFLASH_RELEASE_DATE})
set(APPSTREAM_ID ${AMPFLASH_APPSTREAM_ID})
function(ampflash_gzip file)
  execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endfunction()

set(AMPFLASH_MAN_PAGES)
foreach(program ampflash ampflash-gui ampflash-sim)
  configure_file(${CMAKE_SOURCE_DIR}/doc/man/${program}.1 ${AMPFLASH_PACKAGING_DIR}/man/${program}.1 COPYONLY)
  ampflash_gzip(${AMPFLASH_PACKAGING_DIR}/man/${program}.1)
  list(APPEND AMPFLASH_MAN_PAGES ${AMPFLASH_PACKAGING_DIR}/man/${program}.1.gz)
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/doc/man/ampflash-json.7 ${AMPFLASH_PACKAGING_DIR}/man/ampflash-json.7 COPYONLY)
ampflash_gzip(${AMPFLASH_PACKAGING_DIR}/man/ampflash-json.7)
# The user's guide, as Debian ships documents of this size.
configure_file(${CMAKE_SOURCE_DIR}/README.md ${AMPFLASH_PACKAGING_DIR}/README.md COPYONLY)
ampflash_gzip(${AMPFLASH_PACKAGING_DIR}/README.md)
set(AMPFLASH_METAINFO ${AMPFLASH_PACKAGING_DIR}/${AMPFLASH_APPSTREAM_ID}.metainfo.xml)
configure_file(${CMAKE_SOURCE_DIR}/packaging/ampflash.metainfo.xml ${AMPFLASH_METAINFO} @ONLY)
# A version with a Debian revision is a non-native package: its changelog is
# changelog.Debian.
configure_file(${AMPFLASH_CHANGELOG} ${AMPFLASH_PACKAGING_DIR}/changelog.Debian COPYONLY)
ampflash_gzip(${AMPFLASH_PACKAGING_DIR}/changelog.Debian)

set(CMAKE_SKIP_INSTALL_RPATH ON)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Installed programs are stripped, as in the package: the build's debug
# information (some 40 MB, naming the build folder) stays in the build tree.
option(AMPFLASH_INSTALL_STRIP "Strip the programs when installing" ON)
if(AMPFLASH_INSTALL_STRIP)
  install(CODE "set(CMAKE_INSTALL_DO_STRIP 1)")
endif()
install(TARGETS ampflash ampflash-gui ampflash-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${AMPFLASH_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${AMPFLASH_PACKAGING_DIR}/man/ampflash-json.7.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)
install(FILES ${AMPFLASH_PACKAGING_DIR}/README.md.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Examples only: nothing installed changes the system's rules by itself.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/udev/60-ampflash-no-modemmanager.rules
              ${CMAKE_SOURCE_DIR}/packaging/udev/70-ampflash-uaccess.rules
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/ampflash
              ${CMAKE_SOURCE_DIR}/packaging/bash-completion/ampflash-sim
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/ampflash-gui.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/ampflash-gui.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/packaging/icons/hicolor/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor
        FILES_MATCHING PATTERN "*.png")
install(FILES ${AMPFLASH_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# Debian's own documents: only in the package.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${AMPFLASH_PACKAGING_DIR}/changelog.Debian.gz
              ${CMAKE_SOURCE_DIR}/packaging/debian/README.Debian
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ampflash COMPONENT debian EXCLUDE_FROM_ALL)

# ---- the Debian package ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ampflash)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${AMPFLASH_DEBIAN_REVISION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};ampflash;ALL;/;${CMAKE_BINARY_DIR};ampflash;debian;/")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT ${AMPFLASH_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${AMPFLASH_MAINTAINER})
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE AMPFLASH_DEB_ARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT AMPFLASH_DEB_ARCH)
  set(AMPFLASH_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(AMPFLASH_DEB ${CMAKE_BINARY_DIR}/package/ampflash_${AMPFLASH_PACKAGE_VERSION}_${AMPFLASH_DEB_ARCH}.deb)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${AMPFLASH_DEB_ARCH})
get_filename_component(CPACK_DEBIAN_FILE_NAME ${AMPFLASH_DEB} NAME)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window's title is Japanese and its layout wants the font it was drawn
# in: IPAPGothic (metric-compatible with it) first, then other Japanese
# fonts (the window names them as substitutes too). A dependency, not a
# recommendation: without any, the title is boxes.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-ipafont-gothic | fonts-ipaexfont-gothic | fonts-vlgothic | fonts-noto-cjk")
# cpack runs apart from this configuration: it takes the release time from
# here, so that `cpack` alone gives the same package every time.
set(AMPFLASH_CPACK_SETTINGS ${CMAKE_BINARY_DIR}/CPackSettings.cmake)
file(WRITE ${AMPFLASH_CPACK_SETTINGS}
     "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} ${AMPFLASH_RELEASE_EPOCH})\nendif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${AMPFLASH_CPACK_SETTINGS})
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "flash writer for audio/video amplifier firmware over RS-232C")
# The synopsis is the summary above; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Writes new firmware into the three flash memories of an audio/video
amplifier (the DISPLAY CPU, the CONTROL CPU and the decoder flash) over an
RS-232C line: a local serial port, a USB serial adapter or a device server
speaking RFC 2217. The update file is checked before a port is opened,
every echo and block checksum is verified, and a run stops at the first
failure with one message.
.
The amplifier models are the PX-K4200LM (with the decoder flash) and the
MQDX318KPZ. The package holds the window (ampflash-gui), its command line
(ampflash: check, probe, write, pack, ports; probe sees whether the
amplifier answers before a write, without changing anything in it) and a
simulated amplifier (ampflash-sim) for dry runs and training.")
include(CPack)

# ---- tests of the package, where Debian's tools are installed ----
# package_build makes the .deb once; the others take it apart. Not in the
# sanitizer build: its programs are no release (no hardening, source paths
# in the sanitizer's reports).
if(AMPFLASH_TESTS)
  set(pkg_tests ${CMAKE_SOURCE_DIR}/tests/package)
  find_program(AMPFLASH_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(AMPFLASH_DPKG_DEB dpkg-deb)
  if(AMPFLASH_DPKG_SHLIBDEPS AND AMPFLASH_DPKG_DEB AND NOT AMPFLASH_SANITIZE)
    add_test(NAME package_build COMMAND ${pkg_tests}/build_package.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(package_build PROPERTIES FIXTURES_SETUP ampflash_deb LABELS package)
    add_test(NAME package_extract COMMAND ${pkg_tests}/extract_test.sh ${AMPFLASH_DEB} ${CMAKE_SOURCE_DIR})
    set_tests_properties(package_extract PROPERTIES FIXTURES_REQUIRED ampflash_deb LABELS package TIMEOUT 300)
    add_test(NAME package_reproducible COMMAND ${pkg_tests}/reproducible_test.sh ${CMAKE_BINARY_DIR} ${AMPFLASH_DEB})
    set_tests_properties(package_reproducible PROPERTIES FIXTURES_REQUIRED ampflash_deb LABELS package TIMEOUT 300)
    find_program(AMPFLASH_TOOL_man man)
    if(AMPFLASH_TOOL_man)
      add_test(NAME package_docs COMMAND ${pkg_tests}/docs_test.sh ${AMPFLASH_DEB} ${CMAKE_SOURCE_DIR})
      set_tests_properties(package_docs PROPERTIES FIXTURES_REQUIRED ampflash_deb LABELS package TIMEOUT 300)
    endif()
    # The window with only the package's fonts, under a private Xvfb.
    add_test(NAME package_window_fonts COMMAND ${pkg_tests}/window_fonts_test.sh ${AMPFLASH_DEB}
             ${CMAKE_BINARY_DIR}/package-window-fonts)
    set_tests_properties(package_window_fonts PROPERTIES FIXTURES_REQUIRED ampflash_deb LABELS "package;xvfb"
                         TIMEOUT 300 SKIP_RETURN_CODE 77)
    foreach(check lintian:lintian desktop:desktop-file-validate appstream:appstreamcli hardening:hardening-check)
      string(REPLACE ":" ";" check ${check})
      list(GET check 0 name)
      list(GET check 1 tool)
      string(MAKE_C_IDENTIFIER "AMPFLASH_TOOL_${tool}" tool_var)
      find_program(${tool_var} ${tool})
      if(${tool_var})
        add_test(NAME package_${name} COMMAND ${pkg_tests}/validate_test.sh ${name} ${AMPFLASH_DEB})
        set_tests_properties(package_${name} PROPERTIES FIXTURES_REQUIRED ampflash_deb LABELS package TIMEOUT 300)
      endif()
    endforeach()
  endif()
  if(EXISTS /usr/share/bash-completion/bash_completion)
    add_test(NAME bash_completion COMMAND ${pkg_tests}/completion_test.sh
             ${CMAKE_SOURCE_DIR}/packaging/bash-completion)
    set_tests_properties(bash_completion PROPERTIES LABELS package)
  endif()
endif()
