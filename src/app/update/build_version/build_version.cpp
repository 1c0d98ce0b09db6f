// The release version this executable was built as. Alone in its file so that a second build of
// the same program (a newer release for the update tests) links another copy in its place.

#include "app/update/update_settings.hpp"

#ifndef MERVIK_VERSION
#error "MERVIK_VERSION must be set by the build"
#endif

namespace mervik {

std::string_view buildVersion() { return MERVIK_VERSION; }

}  // namespace mervik
