# Writes the header with the module's build settings; size and digest come from the archive when
# they were not given. configure_file rewrites it only when a value changed.
# -DARCHIVE= -DARCHIVE_NAME= -DLIBRARY_NAME= -DSIZE= -DDIGEST= -DTEMPLATE= -DOUTPUT=
if(SIZE STREQUAL "")
  file(SIZE "${ARCHIVE}" SIZE)
endif()
if(DIGEST STREQUAL "")
  file(SHA256 "${ARCHIVE}" DIGEST)
endif()
string(TOLOWER "${DIGEST}" DIGEST)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
