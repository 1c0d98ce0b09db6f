/*
 * Runs blocking HTTP requests on libcurl. Each send() validates the request, borrows a Lane (or
 * makes one), sets every option afresh and drives the transfer until it finishes, breaks or its
 * Context ends. During that loop curl calls the static Transfer functions, which feed the request
 * body and collect the response; a callback that stops the transfer leaves its reason in
 * `failure`, and transferError() later turns it into the returned error. Lanes go back to a small
 * idle list so their connections can be reused, while DNS answers and TLS sessions are shared
 * through locks.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "util/fault_points.hpp"

namespace mervik {

// Passed as the second argument of Error to mark which kind of failure the text describes;
// transferError() picks most of them from curl's result code.
const Error errHttpTimeout("the HTTP request took longer than its time limit");
const Error errResponseTooLarge("the HTTP response is larger than allowed");
const Error errTlsVerification("the server's TLS certificate is not trusted");
const Error errTlsHandshake("the TLS handshake failed");
const Error errHttpConnect("could not connect to the server");
const Error errHttpTransport("the HTTP connection failed");

namespace {

// curl_global_init() has to run before other curl calls, and call_once covers clients constructed
// on several threads at the same time.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Idle handles kept per client; each holds its own connection cache.
constexpr std::size_t kMaxIdleLanes = 8;

// One easy handle driven by its own multi handle, so a waiting transfer can be woken at once
// (curl_multi_wakeup) when its Context ends; the multi handle's connection cache keeps the
// connections of this lane open between requests.
struct Lane {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Lane() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Lane() {
    // The easy handle goes first, as libcurl expects a multi handle to be cleaned up after its
    // easy handles.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  bool valid() const { return multi != nullptr && easy != nullptr; }
};

// The result is a view into the caller's bytes, so onHeader() copies it before curl's buffer is
// reused.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool validToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7F && c != ':' && c != '(' && c != ')' && c != ',' && c != ';' && c != '"' &&
           c != '/' && c != '[' && c != ']' && c != '?' && c != '=' && c != '{' && c != '}' && c != '@' &&
           c != '\\';
  });
}

bool validValue(std::string_view s) {
  // A line break would end the field early, and a NUL would cut it short because the line reaches
  // curl as a C string.
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// State of one request, touched only by the thread running it (curl calls back on that thread).
struct Transfer {
  HttpRequest& request;
  HttpResponse response;
  // Fields of the header block now arriving; they move to `response` only at the block's blank
  // line.
  std::vector<HttpHeader> pendingHeaders;
  bool headersComplete = false;
  bool headDelivered = false;
  bool bodyStarted = false;
  std::optional<Error> failure;  // set by a callback that stopped the transfer
  // Body bytes handed to curl so far, and so the read position in an in-memory body; onSeek() sets
  // it back for a resend.
  std::uint64_t sent = 0;
  std::array<char, CURL_ERROR_SIZE> errorText{};

  explicit Transfer(HttpRequest& r) : request(r) {}

  // Checks the final response head and shows it to the caller once. onWrite() calls it at the
  // first body bytes, and send() calls it at the end for a response that had none. On false,
  // `failure` is set.
  bool deliverHead() {
    if (headDelivered) return true;
    headDelivered = true;
    // These responses may carry a Content-Length without sending a body, so the declared size is
    // not held against the limit.
    const bool bodyExpected = request.method != "HEAD" && response.status != 204 && response.status != 304;
    if (!request.bodySink && bodyExpected) {
      if (auto length = response.headers.get("Content-Length")) {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
        // Refuses an oversized body before storing any of it: with a limit of 1000, "1500" fails
        // here. A value that is not entirely a number is passed over, and onWrite() still counts
        // the real bytes.
        if (ec == std::errc() && end == length->data() + length->size() && n > request.maxResponseBytes) {
          failure = Error("the response declares " + std::string(*length) + " bytes, more than the limit of " +
                              std::to_string(request.maxResponseBytes),
                          errResponseTooLarge);
          return false;
        }
      }
    }
    if (request.onHeaders) {
      if (auto r = request.onHeaders(response.status, response.headers); !r) {
        failure = r.error();
        return false;
      }
    }
    return true;
  }

  // curl calls this once per header line. Returning anything but `n` would make curl abort the
  // transfer, so lines that are skipped still report `n`.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t.bodyStarted) return n;  // trailers
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new response begins (after 1xx, a followed redirect or an auth round).
      t.pendingHeaders.clear();
      t.headersComplete = false;
      t.response.status = 0;
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        // For "HTTP/1.1 200 OK" the text after the first space is "200 OK", and its first three
        // characters give 200. If they are not a number the status stays 0, which send() reports
        // as an error.
        auto code = trimmed(line.substr(space + 1)).substr(0, 3);
        int status = 0;
        auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
        if (ec == std::errc() && end == code.data() + code.size()) t.response.status = status;
      }
      return n;
    }
    std::string_view content = line;
    while (!content.empty() && (content.back() == '\r' || content.back() == '\n')) content.remove_suffix(1);
    // The blank line ends the block. Replacing the whole header set means the fields of an earlier
    // redirect or 1xx response do not mix with those of the final one.
    if (content.empty()) {
      t.headersComplete = true;
      HttpHeaders headers;
      for (auto& h : t.pendingHeaders) headers.add(h.name, h.value);
      t.response.headers = std::move(headers);
      return n;
    }
    if ((content.front() == ' ' || content.front() == '\t') && !t.pendingHeaders.empty()) {
      // An obsolete folded continuation of the previous field.
      auto& last = t.pendingHeaders.back().value;
      last += ' ';
      last += trimmed(content);
      return n;
    }
    // Splits at the first colon, so a value may contain more of them: "X: a:b" gives "X" and
    // "a:b".
    auto colon = content.find(':');
    if (colon == std::string_view::npos) return n;
    t.pendingHeaders.push_back({std::string(trimmed(content.substr(0, colon))),
                                std::string(trimmed(content.substr(colon + 1)))});
    return n;
  }

  // Receives the body in pieces. Returning 0 for a piece that has bytes makes curl stop with a
  // write error, and `failure` then tells the real reason.
  static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    t.bodyStarted = true;
    if (injectedFault(FaultKind::Network)) {
      t.failure = Error("the connection was lost while reading the answer", errHttpTransport);
      return 0;
    }
    if (!t.deliverHead()) return 0;
    ByteView chunk(reinterpret_cast<const std::uint8_t*>(data), n);
    if (t.request.bodySink) {
      if (auto r = t.request.bodySink(chunk); !r) {
        t.failure = r.error();
        return 0;
      }
      return n;
    }
    // Checked before the insert, so the stored body cannot pass the limit: with 90 bytes held and
    // a limit of 100, a piece of 10 fits and one of 11 is refused.
    if (t.response.body.size() + n > t.request.maxResponseBytes) {
      t.failure = Error("the response body is longer than the limit of " +
                            std::to_string(t.request.maxResponseBytes) + " bytes",
                        errResponseTooLarge);
      return 0;
    }
    t.response.body.insert(t.response.body.end(), chunk.begin(), chunk.end());
    return n;
  }

  // Fills curl's buffer with the next part of the request body. Returning 0 means the body has
  // ended, so failures must return the abort code instead.
  static std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t room = size * count;
    auto& req = t.request;
    if (injectedFault(FaultKind::Network)) {
      t.failure = Error("the connection was lost while sending the request", errHttpTransport);
      return CURL_READFUNC_ABORT;
    }
    if (!req.bodyReader) {
      // `sent` stays within the body's size, here through the minimum and in onSeek() through its
      // range check, so the subtraction cannot wrap.
      std::size_t n = std::min<std::size_t>(room, req.body.size() - t.sent);
      std::memcpy(buffer, req.body.data() + t.sent, n);
      t.sent += n;
      return n;
    }
    // The reader is not asked for more than was declared: with 10 bytes declared and 8 sent, it
    // gets room for 2, and after those the body ends without calling it again.
    if (req.bodyLength) {
      std::uint64_t left = *req.bodyLength - t.sent;
      if (left == 0) return 0;
      room = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
    }
    auto got = req.bodyReader(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer), room));
    if (!got) {
      t.failure = Error::wrap("reading the request body", got.error());
      return CURL_READFUNC_ABORT;
    }
    if (*got > room) {
      t.failure = Error("the request body reader returned more bytes than it was asked for");
      return CURL_READFUNC_ABORT;
    }
    // Ending quietly would leave the server waiting for bytes the Content-Length promised.
    if (*got == 0 && req.bodyLength && t.sent < *req.bodyLength) {
      t.failure = Error("the request body ended after " + std::to_string(t.sent) + " of the declared " +
                        std::to_string(*req.bodyLength) + " bytes");
      return CURL_READFUNC_ABORT;
    }
    t.sent += *got;
    return *got;
  }

  // curl rewinds the body to resend it (a followed redirect, a retry on a fresh connection).
  static int onSeek(void* user, curl_off_t offset, int origin) {
    auto& t = *static_cast<Transfer*>(user);
    // A reader can only go forward, so a resend that needs its bytes again fails. An offset equal
    // to the body's size is accepted; the next onRead() then returns 0.
    if (t.request.bodyReader || origin != SEEK_SET || offset < 0 ||
        static_cast<std::uint64_t>(offset) > t.request.body.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    t.sent = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

// "GET https://host:port/path" for error texts: no credentials, query or fragment.
std::string describe(const std::string& method, const boost::urls::url_view& url) {
  std::string s = method + " " + std::string(url.scheme()) + "://" + std::string(url.encoded_host_and_port()) +
                  std::string(url.encoded_path());
  return s;
}

// Maps curl's result code to an error text and, where there is one, a kind of failure. `what`
// opens each text.
Error transferError(CURLcode code, const Transfer& t, const std::string& what, std::chrono::milliseconds limit) {
  // `errorText` starts zero-filled, so an empty first byte means curl wrote no details and the
  // generic text for the code is used.
  std::string detail = t.errorText[0] != '\0' ? std::string(t.errorText.data()) : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error(what + ": no complete answer within " + std::to_string(limit.count()) + " ms (" + detail + ")",
                   errHttpTimeout);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return Error(what + ": could not connect (" + detail + ")", errHttpConnect);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return Error(what + ": the server's certificate is not trusted (" + detail + ")", errTlsVerification);
    case CURLE_SSL_CACERT_BADFILE:
      return Error(what + ": the trusted root certificates could not be loaded (" + detail + ")");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_USE_SSL_FAILED:
      return Error(what + ": the TLS handshake failed (" + detail + ")", errTlsHandshake);
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      // A callback that stops the transfer surfaces as one of these codes; its own error says more
      // than curl's text.
      if (t.failure) return Error::wrap(what, *t.failure);
      return Error(what + ": " + detail);
    case CURLE_TOO_MANY_REDIRECTS:
      return Error(what + ": too many redirects (" + detail + ")");
    case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme was checked before: the peer spoke HTTP/0.9 or worse
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_PROXY:
      return Error(what + ": " + detail, errHttpTransport);
    default:
      if (t.failure) return Error::wrap(what, *t.failure);
      return Error(what + ": " + detail);
  }
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  ProxySettings proxy;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, because curl may hold locks of different kinds at the
  // same time.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  std::mutex mu;
  std::vector<std::unique_ptr<Lane>> idle;

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->shareLocks[static_cast<std::size_t>(data)].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->shareLocks[static_cast<std::size_t>(data)].unlock();
  }

  explicit Impl(HttpClientOptions o) : options(std::move(o)) {
    initCurlOnce();
    if (options.proxy == ProxyMode::FromEnvironment) {
      proxy = ProxySettings::fromEnvironment(options.environment ? options.environment : processEnvironment());
    }
    // DNS answers and TLS sessions are shared by all lanes (safe across threads with the
    // locks); connections are not, as curl cannot share a connection cache between threads.
    share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lockShare);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlockShare);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~Impl() {
    // Idle handles are still attached to the share, and curl refuses to free a share that is in
    // use, so the lanes must go first.
    idle.clear();
    if (share != nullptr) curl_share_cleanup(share);
  }

  std::unique_ptr<Lane> acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // Takes the lane returned last, whose connections are the most likely to be still open.
        auto lane = std::move(idle.back());
        idle.pop_back();
        return lane;
      }
    }
    auto lane = std::make_unique<Lane>();
    if (!lane->valid()) return nullptr;
    return lane;
  }

  void release(std::unique_ptr<Lane> lane) {
    std::unique_lock lock(mu);
    if (idle.size() < kMaxIdleLanes) {
      idle.push_back(std::move(lane));
      return;
    }
    // Freeing a lane closes its connections, which should not hold up other threads waiting for
    // `mu`.
    lock.unlock();
    lane.reset();
  }

  Result<HttpResponse> send(const Context& ctx, HttpRequest& request);
};

Result<HttpResponse> HttpClient::Impl::send(const Context& ctx, HttpRequest& request) {
  // `parsed` holds views into request.url, so the URL must stay unchanged while it is used; `what`
  // is a copy of its own.
  auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed || !parsed->has_authority() || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
    return fail("not an absolute http or https URL: \"" + request.url + "\"");
  }
  if (!validToken(request.method)) return fail("invalid HTTP method \"" + request.method + "\"");
  const std::string what = describe(request.method, *parsed);
  // Checked up front because name and value are later joined into one text line for curl.
  for (const auto& h : request.headers) {
    if (!validToken(h.name) || !validValue(h.value)) {
      return fail(what + ": invalid header field \"" + h.name + "\"");
    }
  }
  if (request.bodyReader && !request.body.empty()) {
    return fail(what + ": a request has either a body in memory or a body reader");
  }
  if (ctx.done()) return fail(Error::wrap(what, *ctx.err()));

  std::string proxyUrl;
  if (options.proxy == ProxyMode::FromEnvironment) {
    auto p = proxy.proxyFor(request.url);
    if (!p) return fail(Error::wrap(what, p.error()));
    proxyUrl = std::move(*p);
  }

  auto lane = acquire();
  if (!lane) return fail(what + ": could not create a curl handle");
  CURL* easy = lane->easy;
  // Clears the options of the lane's previous request but keeps its open connections, which is
  // what makes reuse worthwhile.
  curl_easy_reset(easy);

  // curl gets pointers to `t`, so it has to stay in place until the transfer is over.
  Transfer t(request);
  const auto limit = request.timeLimit.value_or(options.timeLimit);
  const bool follow = request.followRedirects.value_or(options.followRedirects);

  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorText.data());
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for its timeouts, which does not go well with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Holds redirects to the same two schemes, so a Location field cannot lead to another protocol
  // curl supports.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share);
  // Set explicitly so curl never reads proxy variables itself ("" = none).
  curl_easy_setopt(easy, CURLOPT_PROXY, proxyUrl.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  // Without this the proxy's answer to CONNECT would also reach onHeader() and look like a
  // response from the server.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // This sets the lowest version accepted, so TLS 1.3 can still be negotiated.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.trustedRootsPem) {
    // curl copies the certificates, so the blob need not outlive this block.
    curl_blob blob{const_cast<char*>(options.trustedRootsPem->data()), options.trustedRootsPem->size(),
                   CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    // Otherwise curl would still consult the system's certificate directory.
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  }
  // Covers the whole transfer, from connecting through any redirects to the last body byte; curl
  // takes 0 as no limit.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (options.idleConnectionLimit.count() > 0) {
    // curl counts in whole seconds, so the limit is rounded up: 1500 ms becomes 2, and 500 ms
    // becomes 1 rather than 0.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(options.idleConnectionLimit).count();
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(seconds));
  }
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options.maxRedirects));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (request.receiveBufferSize > 0) {
    const auto size = std::min<std::size_t>(request.receiveBufferSize, CURL_MAX_READ_SIZE);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(size));
  }
  if (!options.userAgent.empty() && !request.headers.has("User-Agent")) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.userAgent.c_str());
  }

  const bool hasBody = request.bodyReader || !request.body.empty();
  const std::string& method = request.method;
  // Setting only the method name to HEAD would leave curl waiting for a body that does not come.
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !hasBody) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (hasBody || method == "POST" || method == "PUT" || method == "PATCH") {
    // Every body goes through the read callback, so memory and streams behave alike and a
    // body-less POST still says "Content-Length: 0".
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    // A size of -1 means unknown, which curl sends as a chunked body over HTTP/1.1.
    curl_off_t size = request.bodyReader
                          ? (request.bodyLength ? static_cast<curl_off_t>(*request.bodyLength) : curl_off_t{-1})
                          : static_cast<curl_off_t>(request.body.size());
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, size);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
    // An upload is a PUT by default, so other methods have to replace the name.
    if (method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* headerList = nullptr;
  bool headerListOk = true;
  // On failure curl_slist_append() returns null and leaves the old list intact. `headerList`
  // therefore keeps its value and can still be freed, while the flag remembers that a line is
  // missing.
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headerList, line.c_str());
    if (next == nullptr) {
      headerListOk = false;
    } else {
      headerList = next;
    }
  };
  for (const auto& h : request.headers) {
    // The caller's own Expect field is left out because `expectContinue` alone decides it below.
    if (equalsIgnoreCase(h.name, "Expect")) continue;
    // "Name;" is curl's way to send a field with an empty value.
    append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (request.expectContinue) {
    append("Expect: 100-continue");
    curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(request.expectContinueWait.count()));
  } else {
    append("Expect:");  // curl would add one on its own for large or chunked bodies
  }
  // Takes ownership after the last append, when the list's head is final. curl does not copy the
  // list, so it must live until the transfer has ended.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerGuard(headerList, &curl_slist_free_all);
  if (!headerListOk) {
    release(std::move(lane));
    return fail(what + ": out of memory for the header list");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);

  if (injectedFault(FaultKind::Network)) {
    lane.reset();  // its handle still points at this frame's header list
    return fail(Error(what + ": could not connect (the connection was refused)", errHttpConnect));
  }
  if (curl_multi_add_handle(lane->multi, easy) != CURLM_OK) {
    lane.reset();
    return fail(what + ": could not start the transfer");
  }
  CURLcode result = CURLE_OK;
  bool finished = false;
  bool multiBroken = false;
  {
    CURLM* multi = lane->multi;
    // Lets another thread interrupt the poll below; curl_multi_wakeup() may be called from any
    // thread. The callback holds the bare multi handle, and the enclosing block destroys the hook
    // before the lane is released or freed.
    auto hook = ctx.onDone([multi] { curl_multi_wakeup(multi); });
    while (true) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        multiBroken = true;
        break;
      }
      int left = 0;
      // The transfer's result comes only through this message queue; curl_multi_perform() reports
      // just whether the engine itself works.
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          result = msg->data.result;
          finished = true;
        }
      }
      // Messages are read before the Context is checked, so a transfer that has just completed
      // counts as finished even if the Context ended meanwhile.
      if (finished || running == 0 || ctx.done()) break;
      // Returns early on socket activity, one of curl's own timers or a wake-up; the second is
      // only an upper bound.
      if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        multiBroken = true;
        break;
      }
    }
  }
  // The easy handle must leave the multi handle before the lane can serve another request, also
  // when the transfer was cut off.
  curl_multi_remove_handle(lane->multi, easy);
  // The string belongs to the handle, so it is copied before the lane is given away.
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    t.response.url = effective;
  }
  // The handle must not keep pointers into this frame.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  if (multiBroken) {
    // A multi handle that failed is not kept for later requests.
    lane.reset();
  } else {
    release(std::move(lane));
  }

  // When the Context has ended, its error is reported rather than curl's, but a response that
  // arrived completely is still returned.
  if ((!finished || result != CURLE_OK) && ctx.done()) return fail(Error::wrap(what, *ctx.err()));
  if (multiBroken) return fail(Error(what + ": the transfer engine failed", errHttpTransport));
  if (!finished) return fail(Error(what + ": the transfer ended without a result", errHttpTransport));
  if (result != CURLE_OK) return fail(transferError(result, t, what, limit));
  // A response without body bytes never went through onWrite(), so its head is checked and
  // delivered here; otherwise this does nothing.
  if (!t.deliverHead()) return fail(Error::wrap(what, *t.failure));
  if (t.response.status == 0) return fail(Error(what + ": the response has no status", errHttpTransport));
  // The response is a member of `t`, not a local variable, so without std::move it would be
  // copied, body included.
  return std::move(t.response);
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;

// `request` is taken by value, which keeps the object that Transfer refers to alive for the whole
// call.
Result<HttpResponse> HttpClient::send(const Context& ctx, HttpRequest request) { return impl_->send(ctx, request); }

void HttpClient::closeIdleConnections() {
  // Declared outside the locked block so that the lanes are destroyed, and their connections
  // closed, after the lock is released. Lanes in use are not affected and may return to the idle
  // list later.
  std::vector<std::unique_ptr<Lane>> closing;
  {
    std::lock_guard lock(impl_->mu);
    closing.swap(impl_->idle);
  }
}

}  // namespace mervik
