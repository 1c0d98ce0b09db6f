#pragma once
// Registers the personal voice isolation methods of the page's table.

#include <functional>

#include "core/account/service.hpp"
#include "isolation/engine.hpp"
#include "shell/bound_methods.hpp"
#include "util/context.hpp"

namespace mervik {

// Adds VoiceModuleStatus, DownloadVoiceModule, StartVoiceIsolation, ProcessVoiceIsolation and
// StopVoiceIsolation, forwarding to `engine`. Downloads run under `ctx` (the application's) from
// the website that `website` names at call time. `engine` must outlive the table.
void bindVoiceIsolationMethods(BoundMethods& methods, isolation::Engine& engine, Context ctx,
                               std::function<Result<Service>()> website);

}  // namespace mervik
