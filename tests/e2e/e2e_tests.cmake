# The page's tests, run by node from frontend/ (ctest label e2e): the type check, the vitest unit tests of the
# page's modules, and one ctest test per browser test file, which starts mervik-devserver --test
# and `mervik --serve-only` from this build and drives the page in Debian's chromium through
# playwright-core. They need the page built by Vite, so they exist only with MERVIK_BUILD_FRONTEND.
if(NOT MERVIK_BUILD_FRONTEND OR NOT TARGET mervik OR NOT TARGET mervik-devserver)
  return()
endif()

set(frontend_dir ${PROJECT_SOURCE_DIR}/frontend)
set(vitest ${frontend_dir}/node_modules/vitest/vitest.mjs)
set(e2e_artifacts ${CMAKE_CURRENT_BINARY_DIR}/e2e-artifacts)

# Type errors anywhere in the page's sources and tests (the build checks the sources only).
add_test(NAME page_typecheck
  COMMAND ${MERVIK_NODE} ${frontend_dir}/node_modules/typescript/bin/tsc --noEmit -p tsconfig.json
  WORKING_DIRECTORY ${frontend_dir})
set_tests_properties(page_typecheck PROPERTIES LABELS e2e TIMEOUT 120)

add_test(NAME page_unit
  COMMAND ${MERVIK_NODE} ${vitest} run --config vitest.config.ts
  WORKING_DIRECTORY ${frontend_dir})
set_tests_properties(page_unit PROPERTIES LABELS e2e TIMEOUT 120)

file(GLOB e2e_files CONFIGURE_DEPENDS ${frontend_dir}/tests/e2e/*.test.ts)
foreach(file IN LISTS e2e_files)
  get_filename_component(name ${file} NAME_WE)
  add_test(NAME page_e2e_${name}
    COMMAND ${MERVIK_NODE} ${vitest} run --config vitest.e2e.config.ts tests/e2e/${name}.test.ts
    WORKING_DIRECTORY ${frontend_dir})
  set_tests_properties(page_e2e_${name} PROPERTIES
    LABELS e2e
    TIMEOUT 180
    ENVIRONMENT "MERVIK_EXECUTABLE=$<TARGET_FILE:mervik>;MERVIK_DEVSERVER=$<TARGET_FILE:mervik-devserver>;MERVIK_PAGE_DIST=${PROJECT_BINARY_DIR}/src/shell/page;MERVIK_E2E_ARTIFACTS=${e2e_artifacts}")
endforeach()
