/*
 * Checks links and fetches those that point at a loopback address. A link is escaped, parsed and
 * rebuilt from its parsed pieces, and that rebuilt form is what gets requested. A fetch then goes
 * one of two ways: links to the devserver's own listener are answered by the registered local
 * route, the rest take a slot and go through the HTTP client. The mutex guards the slot count and
 * the own-listener settings, and cancelling the shared context ends waiting and running fetches
 * alike.
 */
#include "devserver/files/loopback_fetch.hpp"

#include <boost/url/parse.hpp>

namespace mervik::devserver {

namespace urls = boost::urls;

const Error errNotLoopback("the devserver fetches only from loopback addresses");
const Error errFetchTooLarge("the answer is larger than the devserver relays");
const Error errFetchBusy("too many fetches are running");

namespace {

bool loopbackV4(std::uint32_t address) { return (address >> 24) == 127; }

}  // namespace

std::string uriText(std::string_view link) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : link) {
    const auto c = static_cast<unsigned char>(ch);
    // '%' is not in the set, so escapes already in the link stay as they are. The two bytes C3 A9
    // of an accented e become "%C3%A9". The unsigned cast keeps bytes from 0x80 up from giving
    // negative indexes into kHex.
    if (c >= 0x80 || c <= 0x20 || c == 0x7F || std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Accepts hosts of every kind, names included; whether the link may be fetched is for loopbackLink
// to decide.
bool webLink(std::string_view link) {
  const std::string text = uriText(link);
  auto parsed = urls::parse_uri(text);
  if (!parsed) return false;
  const auto scheme = parsed->scheme_id();
  return (scheme == urls::scheme::http || scheme == urls::scheme::https) && !parsed->has_userinfo() &&
         !parsed->encoded_host().empty();
}

std::optional<LoopbackLink> loopbackLink(std::string_view link, std::uint16_t ownPort) {
  const std::string text = uriText(link);
  auto parsed = urls::parse_uri(text);
  if (!parsed || parsed->has_userinfo()) return std::nullopt;
  const auto scheme = parsed->scheme_id();
  if (scheme != urls::scheme::http && scheme != urls::scheme::https) return std::nullopt;
  LoopbackLink out;
  bool own = false;
  switch (parsed->host_type()) {
    case urls::host_type::ipv4: {
      const std::uint32_t address = parsed->host_ipv4_address().to_uint();
      if (!loopbackV4(address)) return std::nullopt;
      own = address == 0x7F000001;
      out.host = parsed->host_ipv4_address().to_string();
      break;
    }
    case urls::host_type::ipv6: {
      const auto address = parsed->host_ipv6_address();
      const auto bytes = address.to_bytes();
      const bool mapped = address.is_v4_mapped() && bytes[12] == 127;
      if (!address.is_loopback() && !mapped) return std::nullopt;
      // The mapped form of 127.0.0.1 reaches the devserver's own IPv4 listener too.
      own = mapped && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 1;
      out.host = "[" + address.to_string() + "]";
      break;
    }
    default:
      return std::nullopt;
  }
  if (parsed->has_port()) {
    const auto port = parsed->port_number();
    // port_number() gives 0 for an empty port ("host:") and for one that does not fit 16 bits, so
    // 70000 is refused here too.
    if (port == 0) return std::nullopt;
    out.port = port;
  } else {
    out.port = scheme == urls::scheme::https ? 443 : 80;
  }
  // An ownPort of 0 means the port is unknown, and then no link counts as the devserver's own. An
  // https link to the same port does not count either.
  out.ownListener = own && scheme == urls::scheme::http && ownPort != 0 && out.port == ownPort;
  std::string path(parsed->encoded_path());
  if (path.empty()) path = "/";
  out.target = path;
  if (parsed->has_query()) out.target += "?" + std::string(parsed->encoded_query());
  out.url = std::string(parsed->scheme()) + "://" + out.host + ":" + std::to_string(out.port) + out.target;
  return out;
}

LoopbackFetcher::LoopbackFetcher(std::size_t concurrent)
    : client_([] {
        HttpClientOptions o;
        o.proxy = ProxyMode::None;
        o.followRedirects = false;
        o.timeLimit = std::chrono::seconds(30);
        o.userAgent = "mervik-devserver";
        return o;
      }()),
      free_(concurrent) {}

void LoopbackFetcher::setOwnListener(std::uint16_t port, LocalRoute local) {
  std::lock_guard lock(mu_);
  ownPort_ = port;
  local_ = std::move(local);
}

std::uint16_t LoopbackFetcher::ownPort() const {
  std::lock_guard lock(mu_);
  return ownPort_;
}

bool LoopbackFetcher::takeSlot(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The predicate is tested before any waiting, so a deadline of "now" still takes a slot that is
  // free. Cancellation also ends the wait, and then no slot is taken.
  if (!slotFreed_.wait_until(lock, deadline, [this] { return free_ > 0 || ctx_.done(); }) || ctx_.done()) return false;
  --free_;
  return true;
}

void LoopbackFetcher::releaseSlot() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  slotFreed_.notify_one();
}

void LoopbackFetcher::shutdown() {
  ctx_.cancel();
  // Taking mu_ after the cancel means a waiter that saw the old state is already asleep when the
  // notification comes, so it cannot miss it.
  std::lock_guard lock(mu_);
  slotFreed_.notify_all();
}

Result<FetchedResource> LoopbackFetcher::get(std::string_view link, std::size_t maxBytes,
                                             std::chrono::milliseconds timeLimit, const std::string& accept, WhenBusy busy) {
  if (ctx_.done()) return fail(errCanceled);
  LocalRoute local;
  std::uint16_t own = 0;
  {
    std::lock_guard lock(mu_);
    // Copied so that the route runs without mu_ held.
    local = local_;
    own = ownPort_;
  }
  auto target = loopbackLink(link, own);
  if (!target) return fail(errNotLoopback);

  // This path takes no slot and ignores timeLimit and accept; the size is checked once the whole
  // answer has been built.
  if (target->ownListener) {
    if (!local) return fail(errNotLoopback);
    WebResponse answer = local(target->target);
    if (answer.body.size() > maxBytes) return fail(errFetchTooLarge);
    FetchedResource r;
    r.status = answer.status;
    r.contentType = std::string(answer.headers.get("Content-Type").value_or(""));
    r.cacheControl = std::string(answer.headers.get("Cache-Control").value_or(""));
    r.body = std::move(answer.body);
    return r;
  }

  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  if (!takeSlot(busy == WhenBusy::Wait ? deadline : std::chrono::steady_clock::now())) return fail(errFetchBusy);
  // Gives the slot back on every return below; it must stay after the successful takeSlot, or
  // free_ would grow too large.
  struct Release {
    LoopbackFetcher* f;
    ~Release() { f->releaseSlot(); }
  } release{this};

  HttpRequest request;
  request.url = target->url;
  if (!accept.empty()) request.headers.set("Accept", accept);
  request.maxResponseBytes = maxBytes;
  // Time spent waiting for a slot counts against the limit: of 10000 ms, a wait of 4000 leaves
  // 6000 for the request.
  request.timeLimit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (*request.timeLimit <= std::chrono::milliseconds(0)) return fail(errHttpTimeout);
  request.onHeaders = [maxBytes](int, const HttpHeaders& headers) -> Result<void> {
    // A declared length over the cap ends the fetch before any body byte.
    if (auto length = headers.get("Content-Length")) {
      const std::string text(*length);
      // The digit check keeps std::stoull from throwing, and so does the length check: 18 digits
      // always fit 64 bits, and longer values are treated as too large.
      if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
          (text.size() > 18 || std::stoull(text) > maxBytes)) {
        return fail(errFetchTooLarge);
      }
    }
    return {};
  };
  auto response = client_.send(ctx_, std::move(request));
  if (!response) {
    // Covers bodies that outgrow the cap without a declared length that gave it away, so callers
    // see one error for both cases.
    if (response.error().is(errResponseTooLarge)) return fail(errFetchTooLarge);
    return fail(response.error());
  }
  FetchedResource r;
  r.status = response->status;
  r.contentType = std::string(response->headers.get("Content-Type").value_or(""));
  std::string cache;
  for (auto v : response->headers.getAll("Cache-Control")) {
    if (!cache.empty()) cache += ", ";
    cache += v;
  }
  r.cacheControl = std::move(cache);
  r.body.assign(response->body.begin(), response->body.end());
  return r;
}

}  // namespace mervik::devserver
