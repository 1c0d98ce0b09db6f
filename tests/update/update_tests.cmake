mervik_test(update LABEL integration DEPS mervik_update mervik_app mervik_devserver_lib mervik_net mervik_test_net_support)

# The same program built as a newer release: main.cpp with another copy of the version, which
# takes the place of the one in mervik_build_version.
set(MERVIK_TEST_NEXT_VERSION "1.0.1" CACHE STRING "Release version of the second build the update tests install")
add_executable(mervik-next-release ${PROJECT_SOURCE_DIR}/src/entry/main.cpp
  ${PROJECT_SOURCE_DIR}/src/app/update/build_version/build_version.cpp)
target_compile_definitions(mervik-next-release PRIVATE MERVIK_VERSION="${MERVIK_TEST_NEXT_VERSION}")
target_link_libraries(mervik-next-release PRIVATE mervik_entry)
mervik_warnings(mervik-next-release)

target_compile_definitions(update_test PRIVATE
  MERVIK_EXECUTABLE="$<TARGET_FILE:mervik>"
  MERVIK_NEXT_EXECUTABLE="$<TARGET_FILE:mervik-next-release>"
  MERVIK_RUNNING_VERSION="${MERVIK_VERSION}"
  MERVIK_NEXT_VERSION="${MERVIK_TEST_NEXT_VERSION}")
add_dependencies(update_test mervik mervik-next-release)

# The SelfUpdate tests need an executable small enough to be a release, which a sanitizer build
# is not: this test builds a Release tree of its own beside the others and runs them there.
if(MERVIK_SANITIZE)
  add_test(NAME self_update_in_release_build
    COMMAND ${PROJECT_SOURCE_DIR}/tests/update/self_update_release.sh ${PROJECT_SOURCE_DIR}
            ${CMAKE_BINARY_DIR}/self-update-release)
  set_tests_properties(self_update_in_release_build PROPERTIES LABELS release RUN_SERIAL TRUE TIMEOUT 3600)
endif()
