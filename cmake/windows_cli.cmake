# The command line on Windows (included from cmake/windows.cmake): the cli/
# folders' code, with Windows's files where POSIX ones exist.

# JSON: Debian's header-only library, seen through a folder that holds only
# it, so that no Linux header comes along from /usr/include.
set(AMPFLASH_NLOHMANN_DIR ${CMAKE_BINARY_DIR}/nlohmann-only)
file(MAKE_DIRECTORY ${AMPFLASH_NLOHMANN_DIR})
file(CREATE_LINK /usr/include/nlohmann ${AMPFLASH_NLOHMANN_DIR}/nlohmann SYMBOLIC)
add_library(ampflash_json INTERFACE)
target_include_directories(ampflash_json SYSTEM INTERFACE ${AMPFLASH_NLOHMANN_DIR})

# ampflash_windows_cli_sources(OUT FOLDER [POSIX-FILE...]): FOLDER's files
# without the POSIX-only ones named, with every *_windows.cpp of FOLDER.
function(ampflash_windows_cli_sources out folder)
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cli/${folder}/*.cpp)
  list(FILTER found EXCLUDE REGEX "/cli_main\\.cpp$")
  foreach(posix ${ARGN})
    list(FILTER found EXCLUDE REGEX "/cli/${folder}/${posix}\\.cpp$")
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

ampflash_windows_cli_sources(CLI_BASE base text broken_pipe)
ampflash_windows_cli_sources(CLI_PORTS ports port_arg port_safety port_warnings device_info)
ampflash_windows_cli_sources(CLI_RUN run restart_note_place)
ampflash_windows_cli_sources(CLI_RENDER render terminal)
ampflash_windows_cli_sources(CLI_FORM form form_host qt_platform)
ampflash_windows_cli_sources(CLI_MANY_UNITS many_units many_units_ports unit_processes)
ampflash_windows_cli_sources(CLI_COMMANDS commands ports_help)

add_library(ampflash_cli STATIC ${CLI_BASE} ${CLI_PORTS} ${CLI_RUN} ${CLI_RENDER} ${CLI_FORM} ${CLI_MANY_UNITS}
  ${CLI_COMMANDS})
target_link_libraries(ampflash_cli PUBLIC ampflash_app ampflash_amplifier ampflash_updatefile_builder
  ampflash_version ampflash_json)
target_link_libraries(ampflash_cli PUBLIC bcrypt)
# MinGW's time.h gives the POSIX gmtime_r and localtime_r when asked.
target_compile_definitions(ampflash_cli PRIVATE _POSIX_THREAD_SAFE_FUNCTIONS)

# A console program: its output and its boxes' lines go to the console.
add_executable(ampflash ${CMAKE_SOURCE_DIR}/cli/commands/cli_main.cpp)
target_link_libraries(ampflash PRIVATE ampflash_cli)
