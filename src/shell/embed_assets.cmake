# Writes OUTPUT: a C++ source with every file under ASSET_ROOT as a byte array and a table of
# them by web path ("/index.html"), sorted by path.
if(NOT EXISTS ${ASSET_ROOT}/index.html)
  message(FATAL_ERROR "embed_assets: ${ASSET_ROOT} has no index.html")
endif()
file(GLOB_RECURSE files RELATIVE ${ASSET_ROOT} ${ASSET_ROOT}/*)
list(SORT files)
foreach(file IN LISTS files)
  # The names become C++ string literals and web paths.
  if(NOT file MATCHES "^[A-Za-z0-9._/-]+$")
    message(FATAL_ERROR "embed_assets: the file name \"${file}\" is not a plain web path")
  endif()
endforeach()
set(arrays "")
set(table "")
set(index 0)
foreach(file IN LISTS files)
  file(READ ${ASSET_ROOT}/${file} hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "alignas(8) const std::uint8_t kAsset${index}[] = {${bytes}0};\n")
  string(APPEND table "    {\"/${file}\", std::span<const std::uint8_t>(kAsset${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from the page's files by embed_assets.cmake; do not edit.
#include \"shell/embedded_assets.hpp\"

namespace mervik::shell {
namespace {
${arrays}
const EmbeddedAsset kAssets[] = {
${table}    {\"\", {}},
};
}  // namespace

std::span<const EmbeddedAsset> embeddedAssets() { return std::span(kAssets).first(std::size(kAssets) - 1); }

}  // namespace mervik::shell
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
