# Writes the settings header with the size and digest of the generated encoder.
file(SIZE ${ENCODER} MERVIK_TRANSCRIPTION_SIZE)
file(SHA256 ${ENCODER} MERVIK_TRANSCRIPTION_SHA256)
set(MERVIK_TRANSCRIPTION_SOURCE ${SOURCE})
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
