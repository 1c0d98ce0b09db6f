# Packs the module archive: the library under LIBRARY_NAME and the model files, bare names only,
# fixed times and order so that the same inputs give the same bytes. Written beside, then renamed.
# -DLIBRARY= -DLIBRARY_NAME= -DMODELS=a;b -DSTAGE= -DARCHIVE=
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")
file(COPY_FILE "${LIBRARY}" "${STAGE}/${LIBRARY_NAME}")
set(names "${LIBRARY_NAME}")
foreach(model IN LISTS MODELS)
  get_filename_component(name "${model}" NAME)
  file(COPY_FILE "${model}" "${STAGE}/${name}")
  list(APPEND names "${name}")
endforeach()
get_filename_component(folder "${ARCHIVE}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E tar cf "${ARCHIVE}.tmp" --format=zip "--mtime=2020-01-01 00:00:00 UTC" -- ${names}
  WORKING_DIRECTORY "${STAGE}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${ARCHIVE}.tmp")
  message(FATAL_ERROR "packing ${ARCHIVE} failed")
endif()
file(RENAME "${ARCHIVE}.tmp" "${ARCHIVE}")
