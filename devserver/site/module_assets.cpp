/*
 * Serves one module archive over HTTP and, for tests, damaged variants of it or of its delivery.
 * control() has build() make the chosen variant, then stores it with its mode under mu_; handle()
 * takes both under the same lock and goes on without it. In normal mode nothing is stored and
 * build() reads the archive for each request. The generation counter goes up on each successful
 * control() call and each reset(), which is how held-back requests learn that they may go.
 */
#include "devserver/site/module_assets.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include <boost/json/object.hpp>

#include "devserver/json_util.hpp"
#include "net/http_ranges.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "util/unique_fd.hpp"

namespace mervik::devserver {

namespace {

// A held-back answer gives up after this long even when nobody releases it.
constexpr auto kStallLimit = std::chrono::seconds(60);

Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Entry {
  std::string name;
  std::string data;
  bool symlink = false;
};

// Unpacks the archive into memory, names and contents, in archive order. libzip does not copy the
// buffer, so the archive string must outlive the handle. File attributes are not read: on
// repacking, each of these entries becomes a regular file.
Result<std::vector<Entry>> readEntries(const std::string& archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* z = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (!z) {
    if (source) zip_source_free(source);
    return fail("the module archive cannot be read");
  }
  std::vector<Entry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_file_t* f = zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) == 0 ? zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0) : nullptr;
    if (!f) {
      zip_discard(z);
      return fail("the module archive cannot be read");
    }
    std::string data(static_cast<std::size_t>(st.size), '\0');
    const zip_int64_t n = zip_fread(f, data.data(), data.size());
    zip_fclose(f);
    if (n != static_cast<zip_int64_t>(data.size())) {
      zip_discard(z);
      return fail("the module archive cannot be read");
    }
    entries.push_back({st.name, std::move(data)});
  }
  zip_discard(z);
  return entries;
}

// A ZIP archive of `entries` in this order (libzip writes it to a temporary file).
Result<std::string> writeArchive(const std::vector<Entry>& entries) {
  char path[] = "/tmp/mervik-devserver-module-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return fail("cannot create a temporary archive");
  ::close(fd);
  // Declared before the archive is opened, so the temporary file goes away on each return path
  // below. The final read is done before the destructor runs.
  struct Unlink {
    const char* path;
    ~Unlink() { ::unlink(path); }
  } unlink{path};
  int code = 0;
  zip_t* z = zip_open(path, ZIP_TRUNCATE, &code);
  if (!z) return fail("cannot write a temporary archive");
  for (const auto& e : entries) {
    // libzip keeps a pointer to the data and reads it in zip_close(), so the entries must stay
    // alive and unchanged until then.
    zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = s ? zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (s) zip_source_free(s);
      zip_discard(z);
      return fail("cannot add " + e.name + " to the archive");
    }
    const zip_uint32_t mode = e.symlink ? (0120777u) : (0100644u);
    // The Unix mode belongs in the upper 16 bits of the attributes: 0100644 is 0x81A4 and is
    // stored as 0x81A40000, while 0120777 marks a symbolic link, whose data is its target path.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode << 16);
    zip_file_set_mtime(z, static_cast<zip_uint64_t>(index), 1'577'836'800, 0);  // fixed: the same bytes every time
  }
  if (zip_close(z) != 0) {
    zip_discard(z);
    return fail("cannot write a temporary archive");
  }
  return readFile(path);
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

std::string digestOf(std::string_view bytes) { return hexEncode(sha256(asBytes(bytes))); }

}  // namespace

ModuleAssets::ModuleAssets(std::filesystem::path archive) : archive_(std::move(archive)) {}

ModuleAssets::~ModuleAssets() { reset(); }

void ModuleAssets::reset() {
  std::lock_guard lock(mu_);
  mode_ = "normal";
  served_.reset();
  ++generation_;
  released_.notify_all();
}

// Reads the archive anew, then picks the variant by mode. The first group keeps the bytes as they
// are, since handle() itself acts on stall, missing and redirect. The size, digest and cut modes
// work on the raw bytes, and the rest unpack the entries, change them and repack. An unknown mode
// falls through all branches and fails.
Result<ModuleAssets::Served> ModuleAssets::build(const std::string& mode) const {
  auto original = readFile(archive_);
  if (!original) return fail(original.error());
  Served out{std::move(*original), 0};
  out.sent = out.bytes.size();
  if (mode == "normal" || mode == "stall" || mode == "missing" || mode == "redirect") return out;
  if (mode == "wrong-size") {
    out.bytes.push_back('\0');
    out.sent = out.bytes.size();
    return out;
  }
  if (mode == "wrong-digest") {
    // XOR with a nonzero value is sure to change the byte, and the length stays the same, so a
    // size check still passes.
    out.bytes[out.bytes.size() / 2] = static_cast<char>(out.bytes[out.bytes.size() / 2] ^ 0x5a);
    return out;
  }
  if (mode == "truncated") {
    // Only the sent count shrinks: of 1001 bytes, all stay announced and 500 go out.
    out.sent = out.bytes.size() / 2;
    return out;
  }
  auto entries = readEntries(out.bytes);
  if (!entries) return fail(entries.error());
  if (mode == "folder") {
    entries->front().name = "lib/" + entries->front().name;
  } else if (mode == "dotdot") {
    entries->push_back({"..", "x"});
  } else if (mode == "duplicate") {
    // libzip refuses a second entry of the same name: write a twin whose name differs in its
    // last byte, then give it the first entry's name in the written bytes.
    Entry twin = entries->front();
    twin.name.back() = '#';
    entries->push_back(twin);
  } else if (mode == "symlink") {
    entries->push_back({"voice.link", "/etc/passwd", true});
  } else {
    return fail("unknown mode " + mode);
  }
  auto written = writeArchive(*entries);
  if (!written) return fail(written.error());
  // A name occurs in the local header and in the central directory. Both names have the same
  // length, so the offsets in the archive stay valid: for a first entry a.so, the twin is written
  // as a.s# and becomes a.so here.
  if (mode == "duplicate") replaceAll(*written, entries->back().name, entries->front().name);
  out.bytes = std::move(*written);
  out.sent = out.bytes.size();
  return out;
}

WebResponse ModuleAssets::control(const WebRequest& request) {
  if (request.method != "POST") return WebResponse::text(405, "POST only\n");
  auto body = parseObject(request.body);
  if (!body) return WebResponse::text(400, body.error().text() + "\n");
  const std::string mode = getString(*body, "mode");
  // Built before taking the lock, so requests are not held up by the packing, and a failure leaves
  // the earlier mode in force.
  auto served = build(mode);
  if (!served) return WebResponse::text(400, served.error().text() + "\n");
  {
    std::lock_guard lock(mu_);
    mode_ = mode;
    served_ = mode == "normal" ? nullptr : std::make_shared<const Served>(*served);
    ++generation_;
    released_.notify_all();
  }
  boost::json::object answer;
  answer["mode"] = mode;
  answer["size"] = static_cast<std::int64_t>(served->bytes.size());
  answer["digest"] = digestOf(served->bytes);
  return jsonResponse(200, answer);
}

WebResponse ModuleAssets::handle(const WebRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return WebResponse::text(405, "GET or HEAD only\n");
  // The caller must route only paths under the prefix here: substr() throws for a shorter path.
  const std::string_view name = std::string_view(request.path).substr(kModuleAssetsPrefix.size());
  if (name != archive_.filename().string()) return WebResponse::text(404, "not found\n");
  std::string mode;
  std::shared_ptr<const Served> chosen;
  {
    std::unique_lock lock(mu_);
    mode = mode_;
    chosen = served_;
    if (mode == "stall") {
      const auto generation = generation_;
      // Waits for a change of generation, not of mode, so choosing stall a second time also lets
      // earlier requests go. Either way this request ends in 503 and the client has to ask again.
      released_.wait_for(lock, kStallLimit, [&] { return generation_ != generation; });
      return WebResponse::text(503, "the module is held back\n");
    }
  }
  if (mode == "missing") return WebResponse::text(404, "not found\n");
  if (mode == "redirect") {
    // To the same address: a client that followed redirects would never get anywhere.
    WebResponse moved = WebResponse::text(302, "moved\n");
    moved.headers.set("Location", request.target);
    return moved;
  }
  Result<Served> built = chosen ? Result<Served>(*chosen) : build(mode);
  if (!built) return WebResponse::text(404, "not found\n");
  const Served* served = &*built;

  HttpResourceInfo info;
  info.size = served->bytes.size();
  // The tag follows the served bytes, so a variant with other bytes gets another tag, while
  // truncated keeps that of the intact archive.
  info.etag = "\"" + digestOf(served->bytes).substr(0, 16) + "\"";
  auto decision = evaluateRangeRequest(request.method, request.headers, info);
  WebResponse response;
  response.status = decision.status;
  response.headers = decision.headers;
  response.headers.set("Content-Type", "application/zip");
  response.headers.set("Cache-Control", "no-store");
  if (decision.status != 200 && decision.status != 206) return response;
  if (request.method == "HEAD") {
    response.headers.set("Content-Length", std::to_string(decision.length));
    return response;
  }
  const std::uint64_t end = decision.offset + decision.length;
  // The end is exclusive. With 1000 bytes cut at 500, the range 0-499 is answered whole; 400-599
  // ends at 600, so 100 bytes go into the file and 200 are announced; a range from 600 on gets an
  // empty file.
  if (served->sent >= end) {
    response.body = served->bytes.substr(static_cast<std::size_t>(decision.offset), static_cast<std::size_t>(decision.length));
    return response;
  }
  // Cut short: the whole length is announced but the file behind it ends early, so the
  // listener closes the connection mid-body.
  UniqueFd memory(::memfd_create("module-cut", MFD_CLOEXEC));
  const std::uint64_t available = served->sent > decision.offset ? served->sent - decision.offset : 0;
  if (!memory.valid() ||
      ::write(memory.get(), served->bytes.data() + decision.offset, static_cast<std::size_t>(available)) != static_cast<ssize_t>(available)) {
    return WebResponse::text(500, "cannot cut the body\n");
  }
  response.file = WebFileBody{std::make_shared<const UniqueFd>(std::move(memory)), 0, decision.length};
  return response;
}

}  // namespace mervik::devserver
