# Shared helpers for the project's targets.

# Warnings as errors on project code only (third-party headers are included as system headers).
function(mervik_warnings target)
  # GCC 12 reports false "maybe-uninitialized" warnings inside Boost.Beast's parser and
  # boost::optional once they are inlined into our files, and false "restrict" warnings in
  # std::string concatenation at -O2 (GCC bug 105329); drop these when the compiler is newer.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized> $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
endfunction()

# mervik_library(NAME folder-name SOURCES ... DEPS ...): one static library per source folder.
# Sources default to every .cpp in the calling folder (not in detail/ tests), so adding a file
# needs no build edit.
function(mervik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/detail/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    # A folder whose first sources have not landed yet: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  mervik_warnings(${name})
endfunction()
