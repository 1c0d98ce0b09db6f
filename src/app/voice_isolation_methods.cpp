/*
 * Connects the page's voice isolation calls to one engine, captured by reference in each handler.
 * The handlers pass their arguments straight on and answer with the engine's result; stopping
 * gives no result back.
 */
#include "app/voice_isolation_methods.hpp"

#include <cstdint>
#include <string>

namespace mervik {

void bindVoiceIsolationMethods(BoundMethods& methods, isolation::Engine& engine, Context ctx,
                               std::function<Result<Service>()> website) {
  using Text = std::string;
  methods.add("VoiceModuleStatus", bound::typed<>([&engine] { return engine.moduleStatus(); }));
  methods.add("DownloadVoiceModule", bound::typed<>([&engine, ctx, website = std::move(website)]() -> Result<isolation::ModuleStatus> {
    // Asked anew on each call. An error here is the call's answer, and the engine is not asked to
    // download anything.
    auto site = website();
    if (!site) return fail(site.error());
    // The module's address is derived from the site's origin and the engine's settings as they are
    // at this moment.
    return engine.DownloadModule(ctx, isolation::moduleAddress(site->Origin, engine.settings()));
  }));
  methods.add("StartVoiceIsolation", bound::typed<Text>([&engine](const Text& sample) { return engine.Start(sample); }));
  methods.add("ProcessVoiceIsolation", bound::typed<std::int64_t, Text, bool>(
                                           [&engine](std::int64_t id, const Text& block, bool reset) {
                                             return engine.Process(id, block, reset);
                                           }));
  methods.add("StopVoiceIsolation", bound::typed<std::int64_t>([&engine](std::int64_t id) { engine.Stop(id); }));
}

}  // namespace mervik
