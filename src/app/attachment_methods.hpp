#pragma once
// Registers the attachment methods of the page's table.

#include "app/client_method.hpp"
#include "shell/bound_methods.hpp"

namespace mervik {

// Adds the file buffer, local copy and media cache methods to `methods`; `client` finds the
// core client at call time (and fails before startup or after shutdown).
void bindAttachmentMethods(BoundMethods& methods, const ClientLookup& client);

}  // namespace mervik
