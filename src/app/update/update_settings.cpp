/*
 * Each value is a macro the build must define, or this does not compile.
 */
#include "app/update/update_settings.hpp"

namespace mervik {

std::string_view updateSigningKey() { return MERVIK_UPDATE_KEY; }
std::string_view updatePlatform() { return MERVIK_UPDATE_PLATFORM; }
std::string_view updateDownloadPath() { return MERVIK_UPDATE_DOWNLOAD_PATH; }

}  // namespace mervik
