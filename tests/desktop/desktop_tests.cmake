# The desktop window tests: the GTK host in-process and the real executable, on a private Xvfb
# display that the test binary starts itself (label "desktop").
if(NOT TARGET mervik_shell_gtk)
  return()
endif()
find_package(X11 REQUIRED)
pkg_check_modules(MERVIK_TEST_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)

file(GLOB desktop_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(desktop_test ${desktop_sources})
target_link_libraries(desktop_test PRIVATE mervik_shell_gtk mervik_shell mervik_app mervik_test_net_support
  mervik_test_support X11::X11 PNG::PNG PkgConfig::MERVIK_TEST_GTK GTest::gmock GTest::gtest_main)
# The media the window plays comes from the devserver's samples (nothing binary in the sources).
target_link_libraries(desktop_test PRIVATE mervik_devserver_lib)
target_compile_definitions(desktop_test PRIVATE
  MERVIK_EXECUTABLE="$<TARGET_FILE:mervik>"
  MERVIK_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/artifacts/desktop")
add_dependencies(desktop_test mervik)
mervik_warnings(desktop_test)
gtest_discover_tests(desktop_test PROPERTIES LABELS desktop TIMEOUT 120 DISCOVERY_TIMEOUT 60)
