// voice_session: one-way latency of a voice frame from `SendVoiceFrame` of one Client to the
// "voiceFrame" event its peer's Client emits, both connected to an in-process devserver on
// loopback and on air in one voice room; over UDP, and through the server's relay when no peer
// datagram gets through (the transports' inbound filter drops everything but the server's
// registration replies).
//
// Each side captures one frame every 20 ms on an absolute schedule for --seconds after half a
// second of warm-up, once both report the route under test. Each frame carries its capture
// number; the sender stamps it before the call, the receiving Emit stamps it on entry. Printed
// per path: frames delivered of frames sent (both directions), median, p99 and maximum latency.
//
// Usage: voice_session [--seconds=5] [--only=udp|relay]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "core/client/accounts/accounts.hpp"
#include "core/client/client.hpp"
#include "core/direct/transport.hpp"
#include "devserver/dev_server.hpp"
#include "machine.hpp"
#include "net/http_client.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace {

using namespace mervik;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace json = boost::json;

constexpr auto kFrameInterval = 20ms;
constexpr auto kWarmUp = 500ms;
// Applies to each wait on its own: every connect, every join and the loop that waits for the
// route.
constexpr auto kSetupLimit = 20s;

// Both members live in this process, so stamps taken on different threads come from one monotonic
// clock and can be subtracted.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// One member: a Client with what it emitted.
class Member {
 public:
  Member(const std::string& chatUrl, const std::string& token, bool relayOnly, std::filesystem::path dataDir)
      : attempt_(token.substr(0, 8) + "-bench") {
    Platform platform;
    platform.Device = "desktop";
    platform.DataDir = dataDir.string();
    platform.LoadConfig = [chatUrl]() -> Result<Config> { return Config{chatUrl, "", ""}; };
    // The stamp is taken as an argument, before onEvent parses the event or waits for the lock, so
    // neither adds to the latency.
    platform.Emit = [this](const std::string&, std::string event) { onEvent(nowNs(), event); };
    ClientSettings settings;
    settings.newVoiceTransport = [relayOnly] {
      direct::Transport::Settings t;
      t.bindAddress = "127.0.0.1";
      // The filter looks at the length alone. If the server's registration reply changed its size,
      // this number would have to follow, or the relay case would lose the replies too.
      if (relayOnly) t.inboundFilter = [](const direct::Endpoint&, ByteView d) { return d.size() == 63; };
      return direct::Transport::New(t);
    };
    // The client starts from a store that already holds the account's token, so no login step is
    // needed.
    accountStore store;
    store.Active = "bench";
    store.Accounts["bench"].Name = "bench";
    store.Accounts["bench"].Token = token;
    client_ = Client::New(Context::background(), accountStoreJson(store), std::move(platform), std::move(settings));
  }
  // Members are destroyed in reverse order, so the mutex and maps that onEvent uses go before
  // client_. Closing here happens while they still exist.
  ~Member() { client_->Close(); }

  bool connect() {
    if (auto c = client_->Connect(attempt_, ""); !c) {
      std::fprintf(stderr, "connect: %s\n", c.error().text().c_str());
      return false;
    }
    // A successful Connect is not enough: the member counts as connected once its first "state"
    // event has arrived. The flag is never cleared, so this suits one connection per Member.
    return waitFor([&] { return sawState_; });
  }
  bool join(const std::string& room) {
    json::object cmd{{"type", "voice"},
                     {"room", room},
                     {"enabled", true},
                     {"experimental", true},
                     {"voiceMuteSupported", true},
                     {"muted", false},
                     {"manualMute", false},
                     {"deaf", false},
                     {"from", ""}};
    if (auto s = client_->Send(attempt_, serializeJson(cmd)); !s) {
      std::fprintf(stderr, "join: %s\n", s.error().text().c_str());
      return false;
    }
    // Waits for a state event that carries this member's id under "direct"; send needs that id for
    // each frame.
    return waitFor([&] { return !own_.empty(); });
  }
  // Whether the one peer's route is `route` now.
  bool routeIs(const std::string& route) {
    std::lock_guard lock(mu_);
    // Exactly one peer must have reported a route. Entries are overwritten by newer events but
    // never removed, so a second peer would keep this false.
    return routes_.size() == 1 && routes_.begin()->second == route;
  }
  std::string own() {
    std::lock_guard lock(mu_);
    return own_;
  }
  void send(std::uint32_t number) {
    // The number fills the first 4 of 964 bytes and the rest is filler. It is copied in the
    // machine's byte order, which is fine because the same process reads it back.
    Bytes frame(964, 0x5A);
    std::memcpy(frame.data(), &number, sizeof number);
    const std::string text = base64Encode(frame);
    std::string own;
    {
      std::lock_guard lock(mu_);
      own = own_;
      // Stamped after the encoding and before the call, so the latency covers the client's sending
      // work but not the base64 step here. A frame whose call fails is still in the map and counts
      // as sent but not delivered. The lock ends with this block, so it isn't held during the call
      // into the client.
      sentAt_[number] = nowNs();
    }
    (void)client_->SendVoiceFrame(attempt_, own, text);
  }
  // Latencies (ns) of `peer`'s frames numbered from `first` on; frames it sent of them.
  std::vector<std::int64_t> latenciesFrom(Member& peer, std::uint32_t first) {
    // Takes both members' locks, its own first. The two directions are read one after the other on
    // a single thread; calls in opposite directions from two threads could block each other.
    std::lock_guard lock(mu_);
    std::lock_guard peerLock(peer.mu_);
    std::vector<std::int64_t> out;
    // Lost frames have no entry here, so the size of the result is also the number delivered.
    for (const auto& [number, at] : received_) {
      if (number < first) continue;
      auto sent = peer.sentAt_.find(number);
      if (sent != peer.sentAt_.end()) out.push_back(at - sent->second);
    }
    return out;
  }
  std::size_t sentFrom(std::uint32_t first) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(sentAt_.begin(), sentAt_.end(), [&](const auto& e) { return e.first >= first; }));
  }

 private:
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    // The condition runs with mu_ held, so callers' lambdas read the fields directly and must not
    // lock again. Gives false when the time runs out.
    return cv_.wait_for(lock, kSetupLimit, done);
  }
  void onEvent(std::int64_t at, const std::string& text) {
    // Only the frame's number is needed: read it without decoding the whole event first.
    if (text.starts_with(R"({"type":"voiceFrame")")) {
      const auto data = text.find(R"("data":")");
      if (data == std::string::npos) return;
      // The 8 skips the marker "data":" itself. 964 bytes make 322 groups of three, the last one
      // padded, and 322 x 4 gives the 1,288 characters.
      auto bytes = base64Decode(std::string_view(text).substr(data + 8, 1288));
      if (!bytes || bytes->size() != 964) return;
      std::uint32_t number = 0;
      std::memcpy(&number, bytes->data(), sizeof number);
      std::lock_guard lock(mu_);
      // emplace keeps the first arrival if a frame comes twice. Nobody is notified because no wait
      // depends on received frames.
      received_.emplace(number, at);
      return;
    }
    auto parsed = parseJson(text);
    if (!parsed || !parsed->is_object()) return;
    const json::object& o = parsed->get_object();
    const std::string type(memberString(o, "type").value_or(""));
    std::lock_guard lock(mu_);
    if (type == "state") {
      sawState_ = true;
      // Later state events replace the id; one without "direct" leaves it as it was.
      if (const json::object* direct = memberObject(o, "direct"))
        own_ = std::string(memberString(*direct, "id").value_or(""));
    } else if (type == "voiceRoute") {
      routes_[std::string(memberString(o, "from").value_or(""))] = std::string(memberString(o, "route").value_or(""));
    }
    cv_.notify_all();
  }

  const std::string attempt_;
  std::unique_ptr<Client> client_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool sawState_ = false;
  std::string own_;
  std::map<std::string, std::string> routes_;
  // Own frames by number, with the time of sending. Both members use the same numbers, so sent and
  // received frames need separate maps.
  std::map<std::uint32_t, std::int64_t> sentAt_;
  std::map<std::uint32_t, std::int64_t> received_;
};

// Gives the new account's token and leaves the whole reply in `out`. On a failed request the token
// is empty and `out` is untouched.
std::string createAccount(HttpClient& http, const std::string& origin, const std::string& email, json::object& out) {
  HttpRequest request;
  request.method = "POST";
  request.url = origin + "/control/accounts";
  request.headers.set("Content-Type", "application/json");
  request.body =
      toBytes(serializeJson(json::object{{"email", email}, {"password", "bench password 1"}, {"name", email}}));
  auto r = http.send(Context::background(), std::move(request));
  if (!r || r->status != 200) return {};
  out = parseJson(r->text()).value().get_object();
  return std::string(memberString(out, "token").value_or(""));
}

double percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Takes the value at the truncated index p x (n - 1), without interpolation, and turns ns into
  // ms. With 500 latencies the median is index 249, p99 index 494 and the maximum index 499.
  return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]) / 1e6;
}

bool runPath(const std::string& path, int seconds) {
  devserver::DevServerOptions options;
  options.testApi = true;
  devserver::DevServer server(options);
  if (auto s = server.start(); !s) {
    std::fprintf(stderr, "devserver: %s\n", s.error().text().c_str());
    return false;
  }
  HttpClientOptions httpOptions;
  httpOptions.proxy = ProxyMode::None;
  HttpClient http(httpOptions);
  json::object a, b;
  const std::string tokenA = createAccount(http, server.origin(), "bench-a-" + path + "@example.org", a);
  const std::string tokenB = createAccount(http, server.origin(), "bench-b-" + path + "@example.org", b);
  // If an account could not be made, its id is empty here; the next check covers both tokens and
  // the channel together.
  auto channel = server.chat().createChannel(std::string(memberString(a, "id").value_or("")), "Bench", {"Air"},
                                             {std::string(memberString(b, "id").value_or(""))});
  if (tokenA.empty() || tokenB.empty() || !channel) return false;
  const std::string room = server.chat().roomsOf(*channel).at(0);

  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char folder[] = "/tmp/voice-session-XXXXXX";
  if (!mkdtemp(folder)) return false;
  // The block below ends the members' lives, which closes their clients, before the folder is
  // removed and the server stopped.
  bool ok = false;
  {
    const bool relayOnly = path == "relay";
    Member ma(server.chatUrl(), tokenA, relayOnly, std::filesystem::path(folder) / "a");
    Member mb(server.chatUrl(), tokenB, relayOnly, std::filesystem::path(folder) / "b");
    // Stops at the first step that fails. Both members are connected before either joins the room.
    ok = ma.connect() && mb.connect() && ma.join(room) && mb.join(room);
    // Frames before the route is up go nowhere (the first two seconds) or get it going.
    std::uint32_t number = 1;
    auto next = SteadyClock::now();
    const auto setupEnd = next + kSetupLimit;
    while (ok && SteadyClock::now() < setupEnd && !(ma.routeIs(path) && mb.routeIs(path))) {
      ma.send(number);
      mb.send(number);
      ++number;
      // The next time is counted from the schedule, not from the end of the sends, so slow calls
      // don't add up to a drift.
      next += kFrameInterval;
      std::this_thread::sleep_until(next);
    }
    if (!ok) {
      std::fprintf(stderr, "%s: setup failed\n", path.c_str());
    } else {
      const auto warmEnd = SteadyClock::now() + kWarmUp;
      std::uint32_t first = 0;
      const auto end = warmEnd + std::chrono::seconds(seconds);
      next = SteadyClock::now();
      for (; SteadyClock::now() < end; ++number) {
        // Numbering goes on from the setup loop and starts at 1, which leaves 0 free to mean "not
        // chosen yet". The first frame after the warm-up sets the limit, and earlier ones are left
        // out even if they arrive late.
        if (first == 0 && SteadyClock::now() >= warmEnd) first = number;
        ma.send(number);
        mb.send(number);
        next += kFrameInterval;
        std::this_thread::sleep_until(next);
      }
      std::this_thread::sleep_for(200ms);  // the last frames' way
      // Both directions are pooled. Five seconds at 20 ms make about 250 frames each way, so about
      // 500 in all.
      auto latencies = ma.latenciesFrom(mb, first);
      auto other = mb.latenciesFrom(ma, first);
      latencies.insert(latencies.end(), other.begin(), other.end());
      const std::size_t sent = ma.sentFrom(first) + mb.sentFrom(first);
      std::printf("%-5s frames %zu of %zu delivered; latency median %.2f ms, p99 %.2f ms, max %.2f ms\n", path.c_str(),
                  latencies.size(), sent, percentile(latencies, 0.5), percentile(latencies, 0.99),
                  percentile(latencies, 1.0));
    }
  }
  std::filesystem::remove_all(folder);
  server.stop();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--seconds="))
      seconds = std::atoi(arg.c_str() + 10);
    else if (arg.starts_with("--only="))
      only = arg.substr(7);
    else {
      std::fprintf(stderr, "usage: voice_session [--seconds=5] [--only=udp|relay]\n");
      return 2;
    }
  }
  std::printf("%s\n", mervik::bench::machineLine().c_str());
  bool ok = true;
  for (const char* path : {"udp", "relay"}) {
    // runPath stands before `&& ok`, so the relay path is still measured after UDP has failed, and
    // one failure is enough for exit status 1.
    if (only.empty() || only == path) ok = runPath(path, seconds) && ok;
  }
  return ok ? 0 : 1;
}
