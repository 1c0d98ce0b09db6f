#pragma once
// One real Client in a voice room of the devserver, as the page drives it: it connects, joins
// with the direct protocol, sends captured frames and collects what the client emits (frames,
// routes, every "state") and the diagnostic records it writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/client/accounts/accounts.hpp"
#include "core/client/client.hpp"
#include "core/client/voice/voice_diagnostic.hpp"
#include "core/direct/transport.hpp"
#include "support/fake_host.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace mervik::test {

using namespace std::chrono_literals;
namespace json = boost::json;

class VoiceClient {
 public:
  using Filter = std::function<bool(const direct::Endpoint&, ByteView)>;
  static constexpr auto kWait = std::chrono::seconds(10);

  // A client of the account with `token` against the chat server `chatUrl`; `filter` sees the
  // datagrams its transports receive.
  VoiceClient(const std::string& chatUrl, const std::string& token, Filter filter = {},
              std::chrono::milliseconds sampleInterval = std::chrono::seconds(5),
              const std::function<void(savedAccount&)>& changeAccount = {})
      : attempt_(randomId()) {
    host_.setConfig(Config{chatUrl, "", ""});
    Platform platform = host_.platform();
    platform.IdleTime = nullptr;
    platform.DataDir = data_.path().string();
    platform.Emit = [this](const std::string& session, std::string text) {
      auto parsed = parseJson(text);
      if (!parsed || !parsed->is_object()) return;
      std::lock_guard lock(mu_);
      emitted_.push_back(
          {session, std::string(memberString(parsed->get_object(), "type").value_or("")), parsed->get_object()});
      cv_.notify_all();
    };
    platform.LogVoiceDiagnostic = [this](const VoiceDiagnostic& record) {
      std::lock_guard lock(mu_);
      records_.push_back(record);
      cv_.notify_all();
    };
    ClientSettings settings;
    settings.voiceSampleInterval = sampleInterval;
    settings.newVoiceTransport = [this, filter] {
      direct::Transport::Settings transport;
      transport.bindAddress = "127.0.0.1";
      transport.inboundFilter = filter;
      auto made = direct::Transport::New(transport);
      if (made) {
        std::lock_guard lock(mu_);
        ports_.push_back((*made)->LocalPort());
      }
      return made;
    };
    accountStore store;
    store.Active = "acc-1";
    store.Accounts["acc-1"].Name = "Голос";
    store.Accounts["acc-1"].Token = token;
    if (changeAccount) changeAccount(store.Accounts["acc-1"]);
    client_ = Client::New(Context::background(), accountStoreJson(store), std::move(platform), std::move(settings));
  }
  ~VoiceClient() { client_->Close(); }

  Client& client() { return *client_; }
  const std::string& attempt() const { return attempt_; }

  // Connects and waits for the first "state" the page gets.
  void connect() {
    auto connected = client_->Connect(attempt_, "");
    ASSERT_TRUE(connected) << connected.error().text();
    ASSERT_TRUE(waitEvent("state", {}));
  }

  static json::object joinCommand(const std::string& room, bool enabled = true, bool muted = false,
                                  const std::string& from = "") {
    return json::object{{"type", "voice"},
                        {"room", room},
                        {"enabled", enabled},
                        {"experimental", true},
                        {"voiceMuteSupported", true},
                        {"muted", muted},
                        {"manualMute", false},
                        {"deaf", false},
                        {"from", from}};
  }
  [[nodiscard]] Result<void> send(const json::object& command) {
    return client_->Send(attempt_, serializeJson(command));
  }

  // Joins `room` and answers the voice id the server gave (from the first "state" with a
  // "direct" configuration that the page gets afterwards); "" when none came.
  std::string join(const std::string& room) {
    const std::size_t from = count();
    auto sent = send(joinCommand(room));
    EXPECT_TRUE(sent) << sent.error().text();
    auto state = waitEvent(
        "state", [](const json::object& s) { return directId(s) != ""; }, from);
    own_ = state ? directId(*state) : "";
    return own_;
  }
  const std::string& own() const { return own_; }

  // The voice id of the "direct" configuration of a "state".
  static std::string directId(const json::object& state) {
    const json::object* direct = memberObject(state, "direct");
    return direct ? std::string(memberString(*direct, "id").value_or("")) : std::string();
  }
  static bool hasPeer(const json::object& state, const std::string& peer) {
    const json::object* direct = memberObject(state, "direct");
    const json::object* peers = direct ? memberObject(*direct, "peers") : nullptr;
    return peers != nullptr && peers->contains(peer);
  }

  // A frame of this client: its tag in the first bytes, `n` after it.
  Bytes frame(std::uint32_t n) const {
    Bytes out(964, static_cast<std::uint8_t>(tag_));
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return out;
  }
  [[nodiscard]] Result<void> sendFrame(std::uint32_t n) {
    return client_->SendVoiceFrame(attempt_, own_, base64Encode(frame(n)));
  }
  void setTag(std::uint8_t tag) { tag_ = tag; }

  // Sends frames every 20 ms until `done` holds, for `kWait` at most; true when it held.
  bool sendFramesUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (std::uint32_t n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
      EXPECT_TRUE(sendFrame(n));
      if (done()) return true;
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 20ms);  // the capture rhythm, woken early by anything emitted
    }
    return done();
  }

  // The first event of `type` from index `from` on that `match` accepts, waiting up to kWait.
  std::optional<json::object> waitEvent(const std::string& type, const std::function<bool(const json::object&)>& match,
                                        std::size_t from = 0, std::chrono::milliseconds patience = kWait) {
    std::unique_lock lock(mu_);
    std::optional<json::object> found;
    cv_.wait_for(lock, patience, [&] {
      for (std::size_t i = from; i < emitted_.size(); ++i) {
        if (emitted_[i].session == attempt_ && emitted_[i].type == type && (!match || match(emitted_[i].event))) {
          found = emitted_[i].event;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Whether an event of `type` from `peer` has come (without waiting).
  bool sawFrom(const std::string& type, const std::string& peer, const std::string& route = {}) {
    std::lock_guard lock(mu_);
    return std::any_of(emitted_.begin(), emitted_.end(), [&](const Entry& e) {
      return e.type == type && memberString(e.event, "from").value_or("") == peer &&
             (route.empty() || memberString(e.event, "route").value_or("") == route);
    });
  }
  // The frames received from `peer`, decoded.
  std::vector<Bytes> framesFrom(const std::string& peer) {
    std::lock_guard lock(mu_);
    std::vector<Bytes> out;
    for (const auto& e : emitted_) {
      if (e.type != "voiceFrame" || memberString(e.event, "from").value_or("") != peer) continue;
      EXPECT_EQ(memberString(e.event, "to").value_or(""), own_);
      auto bytes = base64Decode(memberString(e.event, "data").value_or(""));
      if (bytes) out.push_back(std::move(*bytes));
    }
    return out;
  }
  // The routes reported for `peer`, in order.
  std::vector<std::string> routesOf(const std::string& peer) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : emitted_) {
      if (e.type == "voiceRoute" && memberString(e.event, "from").value_or("") == peer) {
        out.emplace_back(memberString(e.event, "route").value_or(""));
      }
    }
    return out;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return emitted_.size();
  }

  std::vector<VoiceDiagnostic> records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Waits until a record with `event` has been written; answers it.
  std::optional<VoiceDiagnostic> waitRecord(const std::string& event) {
    std::unique_lock lock(mu_);
    std::optional<VoiceDiagnostic> found;
    cv_.wait_for(lock, kWait, [&] {
      for (const auto& r : records_) {
        if (r.Event == event) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The UDP ports of the transports made so far, in order.
  std::vector<std::uint16_t> ports() {
    std::lock_guard lock(mu_);
    return ports_;
  }

 private:
  struct Entry {
    std::string session;
    std::string type;
    json::object event;
  };

  TempDir data_;
  FakeHost host_;
  const std::string attempt_;
  std::unique_ptr<Client> client_;
  std::string own_;
  std::uint8_t tag_ = 0xA5;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> emitted_;
  std::vector<VoiceDiagnostic> records_;
  std::vector<std::uint16_t> ports_;
};

}  // namespace mervik::test
