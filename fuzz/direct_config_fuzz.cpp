// The "direct" configuration decoder never crashes, and what it accepts survives encoding and
// decoding again unchanged.

#include <cstdlib>
#include <string_view>

#include "core/direct/config.hpp"
#include "util/json.hpp"

namespace {

// Aborts instead of using assert, so a broken property still stops the run in builds that define
// NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// Looking up only a's ids is enough because the sizes match first: {x} against {x, y} would
// otherwise pass, with y never looked at.
bool samePeers(const mervik::direct::Config& a, const mervik::direct::Config& b) {
  if (a.Peers.size() != b.Peers.size()) return false;
  for (const auto& [id, peer] : a.Peers) {
    const auto found = b.Peers.find(id);
    if (found == b.Peers.end() || found->second.Key != peer.Key || found->second.Address != peer.Address) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const mervik::Result<mervik::direct::Config> config = mervik::direct::parseConfig(text);
  if (!config) return 0;
  const std::string encoded = mervik::serializeJson(mervik::direct::toJson(*config));
  const mervik::Result<mervik::direct::Config> again = mervik::direct::parseConfig(encoded);
  // Must come before the comparison, which dereferences again; encoded text that the decoder
  // refuses is itself a failure.
  check(again.has_value());
  // Compares decoded fields rather than text, since accepted input may be spelled differently from
  // what the encoder writes.
  check(again->ID == config->ID && again->Key == config->Key && again->Server == config->Server &&
        again->Ticket == config->Ticket && samePeers(*config, *again));
  return 0;
}
