#pragma once
// Registers the sticker methods of the page's table.

#include "app/client_method.hpp"
#include "shell/bound_methods.hpp"

namespace mervik {

// Adds the sticker upload and sticker pack methods to `methods`; `client` finds the core
// client at call time.
void bindStickerMethods(BoundMethods& methods, const ClientLookup& client);

}  // namespace mervik
