// read_loop: how many server events per second the client's read loop hands to the page,
// next to a bare Boost.Beast read loop on the same kind of connection, in the same run.
//
// A loopback WebSocket server pushes one pre-generated, pre-framed byte stream (chat messages of
// 200 B to 4 KiB and, one in 200, a 200 KiB "state" event) to each connection. Side A is
// mervik::Client with a counting Emit; side B is a websocket::stream<tcp::socket> reading into a
// flat_buffer and turning each message into one std::string; side C, which splits A's cost, is
// the client's WebSocketClient read in a loop without the client around it. Every side hands
// each event to the same sink, which stamps the first and the last event. Each round measures
// every side once, in a rotating order; the report gives the medians and the ratios to B.
//
// Sides D and E measure the local history: a second server sends a "state" of the signed-in
// account and then only chat messages (unique identifiers, RFC 3339 times), and the same client
// reads it with history caching on (D: HistoryDir in a fresh folder, one write transaction per
// message) and off (E). D's messages are read back through LocalHistory after each measurement.
//
// Usage: read_loop [--events=N] [--rounds=R] [--only=client|socket|bare|cached|uncached]
// (--only measures one side, for profiling it.)

#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "machine.hpp"

#include "core/client/accounts/accounts.hpp"
#include "core/client/client.hpp"
#include "core/client/config.hpp"
#include "core/client/platform.hpp"
#include "net/websocket_client.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace {

using namespace mervik;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The client's per-message read limit, used by the other sides too.
const std::size_t kReadLimit = ClientSettings{}.readLimit;
// Distinct events in the stream; it repeats after that many.
constexpr std::size_t kPoolSize = 2000;
// One event in this many is a large "state" event.
constexpr std::size_t kStateEvery = 200;
constexpr std::size_t kStateSize = 200 * 1024;
constexpr std::size_t kMinMessage = 200;
constexpr std::size_t kMaxMessage = 4096;
// A measurement that has not seen all its events by then has failed.
constexpr std::chrono::seconds kRoundLimit{30};

// ---- the events -------------------------------------------------------------------------

// The distinct events and their server frames (unmasked, one text frame each, back to back).
struct EventPool {
  std::vector<std::string> events;
  std::string frames;
  std::vector<std::size_t> frameEnd;  // offset in `frames` after event i
  std::size_t eventBytes = 0;         // payload bytes of all events

  // Payload bytes of the first `count` events of the endless stream.
  std::size_t streamBytes(std::size_t count) const {
    std::size_t bytes = (count / events.size()) * eventBytes;
    for (std::size_t i = 0; i < count % events.size(); ++i) bytes += events[i].size();
    return bytes;
  }
};

void appendFrame(std::string& out, std::string_view payload) {
  out.push_back(static_cast<char>(0x81));  // FIN, text
  std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(payload);
}

class EventGenerator {
 public:
  std::string message() {
    // Log-uniform sizes: most chat messages are short, a few are long.
    std::uniform_real_distribution<double> logSize(std::log(double(kMinMessage)), std::log(double(kMaxMessage)));
    auto target = static_cast<std::size_t>(std::exp(logSize(rng_)));
    target = std::clamp(target, kMinMessage, kMaxMessage);

    std::string out = R"({"type":"message","room":")" + pick(rooms_) + R"(","message":{"id":")" + id(24) +
                      R"(","friendId":")" + pick(friends_) + R"(","sentAt":)" + std::to_string(sentAt()) +
                      R"(,"text":")";
    const std::string_view end = R"("}})";
    for (;;) {
      std::string_view word = nextWord();
      if (out.size() + word.size() + 1 + end.size() > target) break;
      out += word;
      out += ' ';
    }
    out.append(target - out.size() - end.size(), '.');
    out += end;
    return out;
  }

  // A chat message as the local history stores it: a unique "id" (from `index`), an RFC 3339
  // "time" one to two seconds after the previous message's, sizes as message().
  std::string cachedMessage(std::size_t index) {
    std::uniform_real_distribution<double> logSize(std::log(double(kMinMessage)), std::log(double(kMaxMessage)));
    auto target = std::clamp(static_cast<std::size_t>(std::exp(logSize(rng_))), kMinMessage, kMaxMessage);
    char idPrefix[17];
    std::snprintf(idPrefix, sizeof idPrefix, "%08zx", index);
    cachedTime_ += 1000 + std::uniform_int_distribution<std::int64_t>(0, 999)(rng_);
    const std::string messageId = idPrefix + id(24 - std::strlen(idPrefix));
    std::string out = R"({"type":"message","room":")" + pick(rooms_) + R"(","message":{"id":")" + messageId +
                      R"(","from":")" + pick(friends_) + R"(","time":")" + rfc3339(cachedTime_) +
                      R"(","receipt":"delivered","text":")";
    const std::string_view end = R"("}})";
    for (;;) {
      std::string_view word = nextWord();
      if (out.size() + word.size() + 1 + end.size() > target) break;
      out += word;
      out += ' ';
    }
    out.append(target - std::min(target, out.size() + end.size()), '.');
    out += end;
    return out;
  }

  // The "state" of the signed-in account `subject` that lists every room cachedMessage uses.
  std::string cachedState(std::string_view subject) {
    std::string out = R"({"type":"state","subject":")" + std::string(subject) + R"(","friendId":")" + friends_[0] +
                      R"(","name":"","incoming":[],"rooms":[)";
    for (std::size_t i = 0; i < rooms_.size(); ++i) {
      if (i > 0) out += ',';
      out += R"({"id":")" + rooms_[i] + R"(","name":"Room )" + std::to_string(i) + R"(","canEnter":true,"online":3})";
    }
    out += R"(],"friends":[)";
    for (std::size_t i = 0; i < friends_.size(); ++i) {
      if (i > 0) out += ',';
      out += R"({"id":")" + friends_[i] + R"(","name":")" + std::string(nextWord()) + R"(","status":"offline"})";
    }
    out += "]}";
    return out;
  }

  const std::vector<std::string>& rooms() const { return rooms_; }

  std::string state() {
    std::string out =
        R"({"type":"state","friendId":")" + friends_[0] + R"(","subject":"","name":"","incoming":[],"friends":[)";
    const std::string_view end = "]}";
    for (std::size_t i = 0; out.size() + end.size() < kStateSize; ++i) {
      if (i > 0) out += ',';
      out += R"({"id":")" + pick(friends_) + R"(","name":")" + std::string(nextWord()) + R"(","status":")" +
             (i % 3 == 0 ? "online" : "offline") + R"(","lastSeenAt":)" + std::to_string(sentAt()) + R"(,"avatar":")" +
             id(40) + R"(","unread":)" + std::to_string(i % 17) + "}";
    }
    out += end;
    return out;
  }

 private:
  // Latin, Cyrillic and emoji words, and the escapes chat text carries.
  static constexpr std::array<std::string_view, 24> kWords{
      "привет", "как", "дела", "сегодня", "встреча", "в", "10:30", "созвон", "завтра", "отлично", "ok", "hello",
      "see", "you", "https://example.org/a/b?c=1", "😀", "👍", R"(\"цитата\")", R"(\n)", "спасибо", "файл",
      "report.pdf", "да", "нет"};

  std::string_view nextWord() { return kWords[std::uniform_int_distribution<std::size_t>(0, kWords.size() - 1)(rng_)]; }

  std::string id(std::size_t length) {
    static constexpr std::string_view kHex = "0123456789abcdef";
    std::string out(length, '0');
    for (char& c : out) c = kHex[std::uniform_int_distribution<std::size_t>(0, 15)(rng_)];
    return out;
  }

  std::int64_t sentAt() {
    return 1'734'000'000'000 + std::uniform_int_distribution<std::int64_t>(0, 1'000'000'000)(rng_);
  }

  // Milliseconds since the Unix epoch as "YYYY-MM-DDTHH:MM:SS.mmmZ".
  static std::string rfc3339(std::int64_t millis) {
    const time_t secs = static_cast<time_t>(millis / 1000);
    struct tm parts{};
    gmtime_r(&secs, &parts);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis % 1000));
    return text;
  }

  const std::string& pick(const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng_)];
  }

  std::vector<std::string> makeIds(std::size_t count, std::size_t length) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(id(length));
    return out;
  }

  std::mt19937_64 rng_{20241220};
  std::int64_t cachedTime_ = 1'734'689'700'000;  // 2024-12-20T10:15:00Z
  std::vector<std::string> rooms_ = makeIds(12, 16);
  std::vector<std::string> friends_ = makeIds(60, 20);
};

void addEvent(EventPool& pool, std::string event) {
  appendFrame(pool.frames, event);
  pool.frameEnd.push_back(pool.frames.size());
  pool.eventBytes += event.size();
  pool.events.push_back(std::move(event));
}

Result<EventPool> makePool() {
  EventGenerator gen;
  EventPool pool;
  for (std::size_t i = 0; i < kPoolSize; ++i) {
    std::string event = i % kStateEvery == kStateEvery / 2 ? gen.state() : gen.message();
    boost::system::error_code ec;
    boost::json::parse(event, ec);
    if (ec) return fail("bench: generated event " + std::to_string(i) + " is not JSON: " + ec.message());
    addEvent(pool, std::move(event));
  }
  return pool;
}

// The stream of sides D and E: the state of `subject`, then `events` - 1 chat messages, each
// event once (the stream does not repeat, so every message is new to the history).
Result<EventPool> makeCachedPool(std::size_t events, std::string_view subject, std::vector<std::string>& rooms) {
  EventGenerator gen;
  EventPool pool;
  rooms = gen.rooms();
  for (std::size_t i = 0; i < events; ++i) {
    std::string event = i == 0 ? gen.cachedState(subject) : gen.cachedMessage(i);
    boost::system::error_code ec;
    boost::json::parse(event, ec);
    if (ec) return fail("bench: generated event " + std::to_string(i) + " is not JSON: " + ec.message());
    addEvent(pool, std::move(event));
  }
  return pool;
}

// ---- the server -------------------------------------------------------------------------

// Accepts WebSocket connections on 127.0.0.1 and writes the first `events` events of the
// stream to each as raw frames, then waits for the client to leave.
class EventServer {
 public:
  // Listens on a port the system picks and serves on an own thread until destroyed.
  static Result<std::unique_ptr<EventServer>> start(const EventPool& pool, std::size_t events) {
    std::unique_ptr<EventServer> server(new EventServer(pool, events));
    boost::system::error_code ec;
    server->acceptor_.open(tcp::v4(), ec);
    if (!ec) server->acceptor_.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0), ec);
    if (!ec) server->acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) server->port_ = server->acceptor_.local_endpoint(ec).port();
    if (ec) return fail("bench: cannot listen on 127.0.0.1: " + ec.message());
    net::co_spawn(server->ioc_, server->acceptLoop(), net::detached);
    server->thread_ = std::thread([s = server.get()] { s->ioc_.run(); });
    return server;
  }

  ~EventServer() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  unsigned short port() const { return port_; }

 private:
  EventServer(const EventPool& pool, std::size_t events) : pool_(pool), events_(events) {}

  net::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      net::co_spawn(ioc_, session(std::move(socket)), net::detached);
    }
  }

  net::awaitable<void> session(tcp::socket socket) {
    auto token = net::as_tuple(net::use_awaitable);
    websocket::stream<tcp::socket> ws(std::move(socket));
    auto [upgradeError] = co_await ws.async_accept(token);
    if (upgradeError) co_return;
    std::size_t cycles = events_ / pool_.events.size();
    std::size_t rest = events_ % pool_.events.size();
    for (std::size_t i = 0; i < cycles; ++i) {
      auto [ec, n] = co_await net::async_write(ws.next_layer(), net::buffer(pool_.frames), token);
      if (ec) co_return;
    }
    if (rest > 0) {
      auto [ec, n] =
          co_await net::async_write(ws.next_layer(), net::buffer(pool_.frames.data(), pool_.frameEnd[rest - 1]), token);
      if (ec) co_return;
    }
    // Beast answers the client's close frame here; an abrupt end just ends the read.
    beast::flat_buffer discard;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(discard, token);
      if (ec) co_return;
      discard.clear();
    }
  }

  const EventPool& pool_;
  const std::size_t events_;
  net::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  std::thread thread_;
};

// ---- measuring --------------------------------------------------------------------------

struct Measurement {
  double seconds = 0;      // from the first event to the last
  std::size_t events = 0;  // counted after the first
  std::size_t bytes = 0;   // payload bytes counted after the first

  double eventsPerSecond() const { return double(events) / seconds; }
  double megabytesPerSecond() const { return double(bytes) / seconds / 1e6; }
};

// Takes the events of one measurement: keeps each (by move) until the next arrives, as a page
// bridge would own it, and stamps the first and the `target`-th. Any thread.
class EventSink {
 public:
  explicit EventSink(std::size_t target) : target_(target) {}

  void take(std::string event) {
    std::lock_guard lock(mu_);
    if (count_ == target_) return;  // e.g. the client's own "offline" after the end
    auto now = Clock::now();
    if (count_ == 0) {
      first_ = now;
      firstBytes_ = event.size();
    }
    ++count_;
    bytes_ += event.size();
    last_ = std::move(event);
    if (count_ == target_) {
      end_ = now;
      cv_.notify_all();
    }
  }

  // Waits for the `target`-th event; fails with how far it got when `ctx` ends first.
  Result<Measurement> wait(const Context& ctx, std::size_t expectedBytes) {
    std::unique_lock lock(mu_);
    if (!ctx.wait(cv_, lock, [&] { return count_ == target_; })) {
      return fail("only " + std::to_string(count_) + " of " + std::to_string(target_) + " events arrived");
    }
    if (bytes_ != expectedBytes) {
      return fail("received " + std::to_string(bytes_) + " bytes instead of " + std::to_string(expectedBytes));
    }
    return Measurement{std::chrono::duration<double>(end_ - first_).count(), count_ - 1, bytes_ - firstBytes_};
  }

 private:
  const std::size_t target_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::size_t firstBytes_ = 0;
  Clock::time_point first_;
  Clock::time_point end_;
  std::string last_;
};

std::string storedAccounts() {
  accountStore store;
  store.Active = "bench";
  savedAccount account;
  account.Name = "Bench";
  account.Token = "bench-session-token";
  store.Accounts["bench"] = account;
  return accountStoreJson(store);
}

// Messages of `rooms` in the client's local history, read page by page through LocalHistory
// (at most `limit` pages per room).
Result<std::size_t> countLocalMessages(Client& client, const std::vector<std::string>& rooms, std::size_t limit) {
  auto state = client.LocalHistory("", "", "");
  if (!state) return fail(Error::wrap("local state", state.error()));
  const boost::json::value* session = state->if_contains("localSession");
  if (!session || !session->is_string()) return fail("the local state has no \"localSession\"");
  std::size_t count = 0;
  for (const std::string& room : rooms) {
    std::string before;
    for (std::size_t page = 0;; ++page) {
      if (page == limit) return fail("room " + room + " has more than " + std::to_string(limit) + " pages");
      auto record = client.LocalHistory(std::string(session->get_string()), room, before);
      if (!record) return fail(Error::wrap("local history of room " + room, record.error()));
      const boost::json::value* messages = record->if_contains("messages");
      if (!messages || !messages->is_array()) return fail("a local page of room " + room + " has no message list");
      count += messages->get_array().size();
      const boost::json::value* older = record->if_contains("before");
      if (!older || !older->is_string()) break;
      before = std::string(older->get_string());
    }
  }
  return count;
}

// Deletes the folder when it goes out of scope.
struct TempFolder {
  std::filesystem::path path;
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// Side A (and D, E): the real client, connected once; its Emit feeds the sink. With `cachedRooms`
// set the local history is on, in a fresh folder, and afterwards must hold all events but the
// first (the "state") as messages of those rooms.
Result<Measurement> measureClient(unsigned short port, std::size_t events, std::size_t expectedBytes,
                                  const std::vector<std::string>* cachedRooms = nullptr) {
  Context ctx = Context::background().withTimeout(kRoundLimit);
  auto sink = std::make_shared<EventSink>(events);
  Platform platform;
  platform.Device = "desktop";
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  platform.LoadConfig = [url]() -> Result<Config> { return Config{url, "", ""}; };
  platform.Emit = [sink](const std::string&, std::string event) { sink->take(std::move(event)); };
  TempFolder folder;
  if (cachedRooms) {
    char pattern[] = "/tmp/mervik-bench-history-XXXXXX";
    if (!::mkdtemp(pattern)) return fail(std::string("cannot create a history folder: ") + std::strerror(errno));
    folder.path = pattern;
    platform.HistoryDir = (folder.path / "history").string();
    platform.DataDir = (folder.path / "data").string();
  }

  auto client = Client::New(ctx, storedAccounts(), std::move(platform));
  if (auto connected = client->Connect("bench", ""); !connected) {
    return fail(Error::wrap("the client did not connect", connected.error()));
  }
  auto result = sink->wait(ctx, expectedBytes);
  if (result && cachedRooms) {
    // Every message is committed before it is emitted, so all are readable now.
    auto stored = countLocalMessages(*client, *cachedRooms, events / 50 + 2);
    if (!stored) {
      result = fail(stored.error());
    } else if (*stored != events - 1) {
      result = fail("the local history holds " + std::to_string(*stored) + " of " + std::to_string(events - 1) +
                    " messages");
    }
  }
  client->Close();
  if (!result) return fail(Error::wrap("client read loop", result.error()));
  return result;
}

// Side B: a bare Beast stream reading `events` messages into a flat_buffer, one string each.
Result<Measurement> measureBare(unsigned short port, std::size_t events, std::size_t expectedBytes) {
  Context ctx = Context::background().withTimeout(kRoundLimit);
  EventSink sink(events);
  net::io_context ioc{1};
  websocket::stream<tcp::socket> ws(ioc);
  boost::system::error_code ec;
  ws.next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
  if (ec) return fail("bare loop: cannot connect: " + ec.message());
  // Blocking reads do not watch the Context; shutting the socket down from the hook wakes them.
  int fd = ws.next_layer().native_handle();
  auto hook = ctx.onDone([fd] { ::shutdown(fd, SHUT_RDWR); });
  ws.read_message_max(kReadLimit);
  ws.handshake("127.0.0.1:" + std::to_string(port), "/ws/account", ec);
  if (ec) return fail("bare loop: handshake failed: " + ec.message());

  beast::flat_buffer buffer;
  for (std::size_t i = 0; i < events; ++i) {
    ws.read(buffer, ec);
    if (ec) {
      return fail("bare loop: read " + std::to_string(i) + " of " + std::to_string(events) +
                  " events: " + ec.message());
    }
    std::string event = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    sink.take(std::move(event));
  }
  auto result = sink.wait(ctx, expectedBytes);
  ws.close(websocket::close_code::normal, ec);  // a failed close changes nothing measured
  if (!result) return fail(Error::wrap("bare loop", result.error()));
  return result;
}

// Side C, for locating costs: the client's WebSocket layer alone (WebSocketClient::read in a
// loop, no envelope parsing, no Emit), with the options the client dials with.
Result<Measurement> measureSocket(unsigned short port, std::size_t events, std::size_t expectedBytes) {
  Context ctx = Context::background().withTimeout(kRoundLimit);
  EventSink sink(events);
  WebSocketOptions options;
  options.maxMessageSize = kReadLimit;
  options.readTimeout = ClientSettings{}.readDeadline;
  auto socket = WebSocketClient::connect(ctx, "ws://127.0.0.1:" + std::to_string(port) + "/ws/account", options);
  if (!socket) return fail(Error::wrap("socket loop: cannot connect", socket.error()));
  for (std::size_t i = 0; i < events; ++i) {
    auto event = (*socket)->read();
    if (!event) {
      return fail(Error::wrap("socket loop: read " + std::to_string(i) + " of " + std::to_string(events) + " events",
                              event.error()));
    }
    sink.take(std::move(*event));
  }
  auto result = sink.wait(ctx, expectedBytes);
  if (!result) return fail(Error::wrap("socket loop", result.error()));
  return result;
}

// ---- the run ----------------------------------------------------------------------------

enum class Side { Client, Socket, Bare, Cached, Uncached };
constexpr std::array<Side, 5> kSides{Side::Client, Side::Socket, Side::Bare, Side::Cached, Side::Uncached};
constexpr std::array<const char*, 5> kSideNames{"client", "socket", "bare", "cached", "uncached"};
constexpr std::array<const char*, 5> kSideLabels{"A client", "C socket", "B bare", "D cached", "E uncached"};
// The account the stored accounts make active, as the subject of the cached stream's "state".
constexpr std::string_view kBenchAccount = "bench";
// The history side's target, in cached message events per second.
constexpr double kCachedTarget = 5000;

constexpr std::string_view kUsage =
    "usage: read_loop [--events=N] [--rounds=R] [--only=client|socket|bare|cached|uncached]";

struct Options {
  std::size_t events = 10'000;
  std::size_t rounds = 5;
  std::array<bool, 5> sides{true, true, true, true, true};  // by Side
};

std::optional<std::size_t> parseCount(std::string_view text) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--only=")) {
      auto name = arg.substr(7);
      auto it = std::find(kSideNames.begin(), kSideNames.end(), name);
      if (it == kSideNames.end()) {
        return fail("unknown side in \"" + std::string(arg) + "\" (" + std::string(kUsage) + ")");
      }
      options.sides.fill(false);
      options.sides[std::size_t(it - kSideNames.begin())] = true;
      continue;
    }
    std::size_t* target = nullptr;
    std::size_t minimum = 1;
    if (arg.starts_with("--events=")) {
      target = &options.events;
      minimum = 2;  // the first event only starts the clock
    } else if (arg.starts_with("--rounds=")) {
      target = &options.rounds;
    } else {
      return fail("unknown argument \"" + std::string(arg) + "\" (" + std::string(kUsage) + ")");
    }
    auto count = parseCount(arg.substr(arg.find('=') + 1));
    if (!count || *count < minimum || *count > 10'000'000) {
      return fail("invalid value in \"" + std::string(arg) + "\": a whole number from " + std::to_string(minimum) +
                  " to 10000000");
    }
    *target = *count;
  }
  return options;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The servers and what their streams add up to.
struct Streams {
  unsigned short port = 0;         // the mixed stream (A, B, C)
  std::size_t expected = 0;
  unsigned short cachedPort = 0;   // the state-then-messages stream (D, E)
  std::size_t cachedExpected = 0;
  std::vector<std::string> cachedRooms;
};

Result<Measurement> measure(Side side, const Streams& streams, std::size_t events) {
  switch (side) {
    case Side::Client:
      return measureClient(streams.port, events, streams.expected);
    case Side::Socket:
      return measureSocket(streams.port, events, streams.expected);
    case Side::Cached:
      return measureClient(streams.cachedPort, events, streams.cachedExpected, &streams.cachedRooms);
    case Side::Uncached:
      return measureClient(streams.cachedPort, events, streams.cachedExpected);
    case Side::Bare:
      break;
  }
  return measureBare(streams.port, events, streams.expected);
}

int run(const Options& options) {
  auto on = [&](Side side) { return options.sides[std::size_t(side)]; };
  const bool mixed = on(Side::Client) || on(Side::Socket) || on(Side::Bare);
  const bool cached = on(Side::Cached) || on(Side::Uncached);
  Streams streams;
  bench::printMachine();

  std::optional<EventPool> pool;
  std::unique_ptr<EventServer> server;
  if (mixed) {
    auto made = makePool();
    if (!made) {
      std::fprintf(stderr, "read_loop: %s\n", made.error().text().c_str());
      return 1;
    }
    pool = std::move(*made);
    streams.expected = pool->streamBytes(options.events);
    std::printf("stream: %zu events per round, %.1f MB; %zu distinct events, one in %zu a %zu-byte state event\n",
                options.events, double(streams.expected) / 1e6, pool->events.size(), kStateEvery, kStateSize);
    auto started = EventServer::start(*pool, options.events);
    if (!started) {
      std::fprintf(stderr, "read_loop: %s\n", started.error().text().c_str());
      return 1;
    }
    server = std::move(*started);
    streams.port = server->port();
  }

  std::optional<EventPool> cachedPool;
  std::unique_ptr<EventServer> cachedServer;
  if (cached) {
    auto made = makeCachedPool(options.events, kBenchAccount, streams.cachedRooms);
    if (!made) {
      std::fprintf(stderr, "read_loop: %s\n", made.error().text().c_str());
      return 1;
    }
    cachedPool = std::move(*made);
    streams.cachedExpected = cachedPool->streamBytes(options.events);
    std::printf("history stream: one state, then %zu new message events in %zu rooms, %.1f MB\n", options.events - 1,
                streams.cachedRooms.size(), double(streams.cachedExpected) / 1e6);
    auto started = EventServer::start(*cachedPool, options.events);
    if (!started) {
      std::fprintf(stderr, "read_loop: %s\n", started.error().text().c_str());
      return 1;
    }
    cachedServer = std::move(*started);
    streams.cachedPort = cachedServer->port();
  }

  std::array<std::vector<double>, kSides.size()> rates, mbs;  // by Side, counted rounds only
  std::vector<double> roundRatios;                            // A/B of each counted round
  // Round 0 warms up caches, the allocator and the server; it is not counted.
  for (std::size_t round = 0; round <= options.rounds; ++round) {
    std::printf("%-7s %2zu", round == 0 ? "warm-up" : "round", round);
    std::array<double, kSides.size()> roundRate{};
    // Rotating the order keeps a drift of the machine from favouring one side.
    for (std::size_t k = 0; k < kSides.size(); ++k) {
      std::size_t i = (k + round) % kSides.size();
      if (!options.sides[i]) continue;
      auto m = measure(kSides[i], streams, options.events);
      if (!m) {
        std::printf("\n");
        std::fprintf(stderr, "read_loop: round %zu: %s\n", round, m.error().text().c_str());
        return 1;
      }
      std::printf("  %s %8.0f/s %6.1f MB/s", kSideNames[i], m->eventsPerSecond(), m->megabytesPerSecond());
      std::fflush(stdout);
      if (round == 0) continue;
      roundRate[i] = m->eventsPerSecond();
      rates[i].push_back(m->eventsPerSecond());
      mbs[i].push_back(m->megabytesPerSecond());
    }
    const double roundBare = roundRate[std::size_t(Side::Bare)], roundClient = roundRate[std::size_t(Side::Client)];
    if (roundBare > 0 && roundClient > 0) {
      roundRatios.push_back(roundClient / roundBare);
      std::printf("  A/B %5.1f%%", 100 * roundRatios.back());
    }
    std::printf("\n");
  }

  std::array<double, kSides.size()> medianRate{};
  for (std::size_t i = 0; i < kSides.size(); ++i) {
    if (!options.sides[i]) continue;
    medianRate[i] = median(rates[i]);
    std::printf("median  %-9s %9.0f events/s %7.1f MB/s\n", kSideLabels[i], medianRate[i], median(mbs[i]));
  }
  auto bare = std::size_t(Side::Bare);
  if (options.sides[bare]) {
    for (Side side : {Side::Client, Side::Socket}) {
      auto i = std::size_t(side);
      if (!options.sides[i]) continue;
      std::printf("ratio   %s/B %12.1f%%%s\n", side == Side::Client ? "A" : "C", 100 * medianRate[i] / medianRate[bare],
                  side == Side::Client ? " (target 70%)" : "");
    }
    if (!roundRatios.empty()) {
      const auto under = std::count_if(roundRatios.begin(), roundRatios.end(), [](double r) { return r < 0.7; });
      std::printf("rounds  A/B %12.1f%% lowest, %zd of %zu rounds under 70%%\n",
                  100 * *std::min_element(roundRatios.begin(), roundRatios.end()), under, roundRatios.size());
    }
  }
  auto cachedSide = std::size_t(Side::Cached), uncachedSide = std::size_t(Side::Uncached);
  if (options.sides[cachedSide]) {
    std::printf("cached  D %14.0f message events/s (target %.0f/s)\n", medianRate[cachedSide], kCachedTarget);
    if (options.sides[uncachedSide]) {
      std::printf("ratio   D/E %12.1f%%\n", 100 * medianRate[cachedSide] / medianRate[uncachedSide]);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "read_loop: %s\n", options.error().text().c_str());
    return 2;
  }
  return run(*options);
}
