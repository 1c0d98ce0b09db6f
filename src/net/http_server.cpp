/*
 * Runs an HTTP server in which one I/O thread accepts connections and owns the sockets, while
 * handlers run on a thread pool. start() checks the address and TLS material, binds, then creates
 * the pool and the I/O thread; accept() hands each new socket to a TLS or plain session.
 * findRoute() selects the route for a method and path, and prepareResponse() reduces the three
 * kinds of response body to bytes in memory or a generator that is pulled piece by piece. stop()
 * depends on its order: cancel the handlers, close the sockets on the I/O thread, join the pool,
 * then end the loop.
 */
#include "net/http_server.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "net/detail/http_server_impl.hpp"

namespace mervik {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::optional<std::string_view> HttpServerRequest::queryValue(std::string_view name) const {
  for (const auto& [key, value] : query) {
    // The view points into this request's `query`, so it must not outlive it. For "a=1&a=2" the
    // name "a" gives "1"; a parameter with an empty value gives an empty view, not nullopt.
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

HttpServerResponse HttpServerResponse::text(int status, std::string_view body, std::string_view contentType) {
  HttpServerResponse r;
  r.status = status;
  r.headers.add("Content-Type", std::string(contentType));
  r.body = toBytes(body);
  return r;
}

namespace detail {

bool validHttpFieldName(std::string_view s) {
  // Taking each byte as unsigned char makes values from 0x80 up compare as large numbers, so they
  // are refused. "X-Trace" passes; "", "X Trace" and "X:Y" do not.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7F && c != ':' && c != '(' && c != ')' && c != ',' && c != ';' && c != '"' &&
           c != '/' && c != '[' && c != ']' && c != '?' && c != '=' && c != '{' && c != '}' && c != '@' &&
           c != '\\';
  });
}

bool validHttpFieldValue(std::string_view s) {
  // A CR or LF inside a value would end the header line early and turn the rest into another
  // header. An empty value passes.
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

PreparedResponse prepareResponse(HttpServerResponse response) {
  PreparedResponse p;
  p.status = response.status;
  p.headers = std::move(response.headers);
  p.onSent = std::move(response.onSent);
  if (auto* bytes = std::get_if<Bytes>(&response.body)) {
    p.memory = std::move(*bytes);
    return p;
  }
  if (auto* generated = std::get_if<HttpGeneratedBody>(&response.body)) {
    p.streamed = true;
    p.generator = std::move(generated->next);
    p.length = generated->length;
    // An empty std::function would throw when called, so it is replaced by a generator that
    // reports the end at once.
    if (!p.generator) {
      p.generator = [](std::span<std::uint8_t>) -> Result<std::size_t> { return std::size_t{0}; };
    }
    return p;
  }
  auto& file = std::get<HttpFileBody>(response.body);
  std::FILE* raw = std::fopen(file.path.c_str(), "rb");
  struct stat st {};
  // The null test comes first because fileno() needs an open file. An offset equal to the size is
  // accepted and gives an empty body; a larger one is refused here, which keeps the unsigned
  // subtraction below from wrapping.
  if (raw == nullptr || ::fstat(fileno(raw), &st) != 0 || !S_ISREG(st.st_mode) ||
      file.offset > static_cast<std::uint64_t>(st.st_size) ||
      ::fseeko(raw, static_cast<off_t>(file.offset), SEEK_SET) != 0) {
    if (raw != nullptr) std::fclose(raw);
    // Recurses once at most, since a text response holds its body in memory. The headers and
    // onSent already moved into `p` are dropped with it.
    return prepareResponse(HttpServerResponse::text(500, "the file cannot be read\n"));
  }
  std::uint64_t available = static_cast<std::uint64_t>(st.st_size) - file.offset;
  // Clamps the requested length to what the file holds: with 1000 bytes, offset 900 and length
  // 500, `available` is 100 and so is the result.
  std::uint64_t length = file.length ? std::min(*file.length, available) : available;
  // std::function needs a copyable callable, so the file is held by a shared_ptr; it is closed
  // when the last copy of the generator goes.
  std::shared_ptr<std::FILE> handle(raw, &std::fclose);
  p.streamed = true;
  p.length = length;
  p.generator = [handle, left = length](std::span<std::uint8_t> buffer) mutable -> Result<std::size_t> {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
    if (want == 0) return std::size_t{0};
    std::size_t got = std::fread(buffer.data(), 1, want, handle.get());
    // Reading nothing while bytes are still owed means the file shrank or failed. The length was
    // fixed beforehand, so this is an error and not a normal end.
    if (got == 0) return fail("the file ended early or cannot be read");
    left -= got;
    return got;
  };
  return p;
}

}  // namespace detail

// Exact routes are tried first, then prefixes. `allowed` collects the methods of routes that fit
// the path but not the method, so it may be non-empty even when a route is returned, for instance
// when an exact GET route refuses a POST that a prefix route then takes.
const detail::HttpRoute* HttpServer::Impl::findRoute(std::string_view method, std::string_view path,
                                                     std::string& allowed) const {
  auto noteAllowed = [&](const detail::HttpRoute& r) {
    if (allowed.find(r.method) != std::string::npos) return;
    if (!allowed.empty()) allowed += ", ";
    allowed += r.method;
  };
  for (const auto& r : routes) {
    if (r.prefix || r.path != path) continue;
    if (r.acceptsMethod(method)) return &r;
    noteAllowed(r);
  }
  const detail::HttpRoute* best = nullptr;
  for (const auto& r : routes) {
    if (!r.prefix || !path.starts_with(r.path)) continue;
    if (!r.acceptsMethod(method)) {
      noteAllowed(r);
      continue;
    }
    // The strict comparison keeps the route added first when two prefixes are equally long;
    // "/files/" (7 characters) beats "/" (1).
    if (best == nullptr || r.path.size() > best->path.size()) best = &r;
  }
  return best;
}

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    // Closing the acceptor ends the accept loop here. Other errors fall through to the accept()
    // below, so one failed connection does not stop the server.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      accepted.fetch_add(1);
      if (stopping) {
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
      }
      if (ssl) {
        detail::startTlsSession(*this, std::move(socket));
      } else {
        detail::startPlainSession(*this, std::move(socket));
      }
    }
    accept();
  });
}

void HttpServer::Impl::closeAllSessions() {
  std::vector<std::shared_ptr<detail::HttpSessionBase>> live;
  {
    // Strong references are gathered under the lock and closeNow() is called after it is released,
    // so a session that ends meanwhile cannot block on this mutex.
    std::lock_guard lock(sessionsMu);
    for (auto& [ptr, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->closeNow();
  // The last references may be these; they go outside the lock (the destructor takes it).
  live.clear();
}

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::route(std::string method, std::string path, HttpHandler handler, HttpRouteOptions options) {
  // findRoute() returns pointers to elements of `routes` and takes no lock, hence the rule that
  // routes are added before start().
  impl_->routes.push_back({std::move(method), std::move(path), false, std::move(handler), options});
}

void HttpServer::routePrefix(std::string method, std::string prefix, HttpHandler handler, HttpRouteOptions options) {
  impl_->routes.push_back({std::move(method), std::move(prefix), true, std::move(handler), options});
}

Result<void> HttpServer::start() {
  auto& s = *impl_;
  std::lock_guard lock(s.lifecycle);
  if (s.started) return fail("the HTTP server was already started");
  boost::system::error_code ec;
  auto address = asio::ip::make_address(s.options.address, ec);
  if (ec) return fail("the HTTP server cannot listen on \"" + s.options.address + "\": not an IP address");
  if (s.options.tls) {
    try {
      s.ssl.emplace(asio::ssl::context::tls_server);
      s.ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3);
      SSL_CTX_set_min_proto_version(s.ssl->native_handle(), TLS1_2_VERSION);
      s.ssl->use_certificate_chain(asio::buffer(s.options.tls->certificatePem));
      s.ssl->use_private_key(asio::buffer(s.options.tls->privateKeyPem), asio::ssl::context::pem);
    } catch (const std::exception& e) {
      // accept() chooses TLS by whether `ssl` is set, so a half-configured context must not stay
      // behind.
      s.ssl.reset();
      return fail(std::string("the HTTP server's TLS certificate or key is not usable: ") + e.what());
    }
  }
  tcp::endpoint endpoint(address, s.options.port);
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    // Closing lets a later start() open the acceptor again; `started` is still false and no thread
    // exists yet.
    s.acceptor.close(ignored);
    return fail("the HTTP server cannot listen on " + s.options.address + ":" + std::to_string(s.options.port) +
                ": " + ec.message());
  }
  // Asks the socket for its port because a configured port of 0 is replaced by one the system
  // picks.
  s.boundPort = s.acceptor.local_endpoint(ec).port();
  s.workers.emplace(std::max<std::size_t>(1, s.options.workerThreads));
  // Keeps run() from returning while no operation is pending.
  s.work.emplace(s.ioc.get_executor());
  s.accept();
  s.ioThread = std::thread([&s] {
    // After an exception escapes a handler, run() may simply be called again; a normal return
    // means the loop was ended.
    while (true) {
      try {
        s.ioc.run();
        return;
      } catch (const std::exception&) {
        // Session code does not throw; should a library call do so, keep serving the others.
      }
    }
  });
  s.started = true;
  return {};
}

std::uint16_t HttpServer::port() const { return impl_->boundPort; }

std::string HttpServer::baseUrl() const {
  const auto& o = impl_->options;
  std::string host = o.address.find(':') != std::string::npos ? "[" + o.address + "]" : o.address;
  return std::string(o.tls ? "https" : "http") + "://" + host + ":" + std::to_string(impl_->boundPort);
}

std::uint64_t HttpServer::connectionsAccepted() const { return impl_->accepted.load(); }

void HttpServer::stop() {
  auto& s = *impl_;
  std::lock_guard lock(s.lifecycle);
  // Neither flag is ever cleared, so a stopped server cannot be started again.
  if (!s.started || s.stopped) return;
  s.stopped = true;
  s.stopping = true;
  // Must precede the join of the pool, which would otherwise wait for handlers still waiting on
  // this context.
  s.ctx.cancel();
  // Sockets belong to the I/O thread: close them there.
  auto closeOnIoThread = [&s](bool listenerToo) {
    // The posted work refers to locals of this call, which is fine because the call blocks until
    // it has run. On the I/O thread itself, for example in onSent, that wait would never end.
    std::promise<void> done;
    asio::post(s.ioc, [&s, &done, listenerToo] {
      if (listenerToo) {
        boost::system::error_code ignored;
        s.acceptor.close(ignored);
      }
      s.closeAllSessions();
      done.set_value();
    });
    done.get_future().wait();
  };
  closeOnIoThread(true);
  s.workers->join();
  // Handlers that just finished may have posted work for their (closed) sessions; let it see
  // the closed sockets before the loop ends.
  closeOnIoThread(false);
  s.work.reset();
  s.ioc.stop();
  s.ioThread.join();
}

}  // namespace mervik
