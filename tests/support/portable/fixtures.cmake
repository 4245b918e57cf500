# The test fixtures that need neither Qt nor POSIX: the Linux suite and the
# Windows test programs link the same ones (env/: one file per system).
file(GLOB TEST_FIXTURES_SRC CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
if(WIN32)
  list(APPEND TEST_FIXTURES_SRC ${CMAKE_CURRENT_LIST_DIR}/env/environment_windows.cpp)
else()
  list(APPEND TEST_FIXTURES_SRC ${CMAKE_CURRENT_LIST_DIR}/env/environment_posix.cpp)
endif()
add_library(ampflash_test_fixtures STATIC ${TEST_FIXTURES_SRC})
target_include_directories(ampflash_test_fixtures PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ampflash_test_fixtures PUBLIC GTest::gtest)
