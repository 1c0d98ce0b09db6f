/*
 * Exposes the updater as named bound methods and reports its state changes as events. The methods
 * share one set of dependencies and check for a null updater before using it. UpdateWatcher polls
 * the same shared state about once a second on its own thread and emits it, in the JSON form
 * UpdateState returns, when it differs from the last one seen.
 */
#include "app/update_methods.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "util/json.hpp"

namespace mervik {

namespace json = boost::json;

namespace {

json::object stateObject(const DesktopUpdateState& state) {
  json::object object{{"ready", state.ready}, {"restart", state.restart}};
  if (!state.packaged.empty()) object["packaged"] = state.packaged;
  return object;
}

}  // namespace

std::string updateStateJson(const DesktopUpdateState& state) { return serializeJson(stateObject(state)); }

void bindUpdateMethods(BoundMethods& methods, UpdateMethodDeps deps) {
  // The bound lambdas outlive this call, so they share ownership of the dependencies.
  auto shared = std::make_shared<UpdateMethodDeps>(std::move(deps));
  methods.add("UpdateVersion", bound::typed<>([shared] {
    return shared->updates ? shared->updates->version() : std::string();
  }));
  methods.add("UpdateState", bound::typed<>([shared]() -> json::value {
    return stateObject(shared->updates ? shared->updates->sharedState() : DesktopUpdateState{});
  }));
  methods.add("CheckForUpdate", bound::typed<>([shared]() -> Result<std::string> {
    if (!shared->updates) return std::string();
    return shared->updates->checkForUpdate(shared->ctx);
  }));
  methods.add("RestartForUpdate", bound::typed<>([shared]() -> Result<void> {
    if (!shared->updates) return fail(kUpdateUnavailable);
    return shared->updates->restartForUpdate(shared->ctx);
  }));
  methods.add("ApplyUpdate", bound::typed<>([shared]() -> Result<void> {
    if (!shared->updates) return fail(kUpdateUnavailable);
    const std::string account = shared->activeAccount ? shared->activeAccount() : std::string();
    const bool secondary = shared->secondary && shared->secondary();
    // Quitting comes only after the restart arguments are stored, since finish() starts the
    // program with them; on failure the application keeps running.
    if (auto applied = shared->updates->applyUpdate(shared->ctx, account, secondary); !applied) return applied;
    if (shared->quit) shared->quit();
    return Result<void>();
  }));
}

UpdateWatcher::UpdateWatcher(std::shared_ptr<DesktopUpdater> updates, std::shared_ptr<ShellContext> shell,
                             const Context& ctx)
    : ctx_(ctx.withCancel()) {
  thread_ = std::thread([updates = std::move(updates), shell = std::move(shell), ctx = ctx_] {
    // Starts as the default state, so a first poll that equals it emits nothing.
    DesktopUpdateState last;
    while (ctx.sleepFor(std::chrono::seconds(1))) {
      const DesktopUpdateState now = updates->sharedState();
      if (now == last) continue;
      last = now;
      json::array args{stateObject(now)};
      shell->emit(kUpdateStateEvent, serializeJson(args));
    }
  });
}

UpdateWatcher::~UpdateWatcher() { stop(); }

// Cancelling first ends the thread's sleep loop, which join would otherwise wait on forever; the
// joinable check lets the destructor call this again.
void UpdateWatcher::stop() {
  ctx_.cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace mervik
