/*
 * Runs the model's download, readiness check and serving against local HTTP servers and a
 * temporary cache folder. The fixture derives the expected size and digest from kModel, so a
 * source succeeds only by sending exactly those bytes, and each refusal is produced by shaping a
 * reply. A download tries the first source and then the website origin, if one is set. A verified
 * model lands under its final name in the modules folder, which is where readiness and serving
 * look for it.
 */
#include "app/transcription_module/transcription_module.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificate.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;
using test::FakeHttpReply;
using test::FakeHttpServer;

constexpr std::string_view kSourcePath = "/models/v3_e2e_rnnt_encoder.int8.onnx";

// Deterministic filler: the same seed gives the same bytes on each run, and another seed with the
// same size gives a body that passes a size check but not the digest check. Unsigned arithmetic
// wraps by definition, and the shift takes higher bits because the low bits of such a generator
// repeat quickly.
std::string modelBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned state = seed;
  for (auto& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 16);
  }
  return bytes;
}

const std::string kModel = modelBytes(300'000, 1);

FakeHttpReply modelReply(std::string body) {
  FakeHttpReply reply;
  reply.body = std::move(body);
  reply.headers.add("Content-Type", "application/octet-stream");
  return reply;
}

class TranscriptionModuleTest : public ::testing::Test {
 protected:
  // An empty origin leaves the module without a second source, so the error of the first one is
  // what the caller sees. The 300 ms stall limit keeps the stalled-source cases short, and turning
  // the proxy off keeps a proxy configured on the machine from catching the loopback requests.
  TranscriptionModuleSettings settings(std::string first, std::string origin = "") const {
    TranscriptionModuleSettings s;
    s.cacheFolder = [cache = cache_.path()]() -> Result<fs::path> { return cache; };
    s.firstSource = std::move(first);
    s.websiteOrigin = std::move(origin);
    s.expectedSize = kModel.size();
    s.expectedDigest = hexEncode(sha256(asBytes(kModel)));
    s.stallLimit = std::chrono::milliseconds(300);
    s.http.proxy = ProxyMode::None;
    return s;
  }
  fs::path modules() const { return cache_.path() / "Mervik" / "modules"; }
  fs::path target() const { return modules() / std::string(kTranscriptionModuleName); }
  // The names in the modules folder (the model and any temporary file).
  std::vector<std::string> folderNames() const {
    // With the error_code overload a missing folder yields an end iterator instead of an
    // exception, so "no folder" and "empty folder" both read as an empty list.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(modules(), ec)) names.push_back(entry.path().filename().string());
    return names;
  }
  // The ASSERT returns from this helper only; the calling test continues after a failed write,
  // with the failure recorded.
  void placeModel(const std::string& bytes) const {
    fs::create_directories(modules());
    ASSERT_TRUE(cache_.write("Mervik/modules/" + std::string(kTranscriptionModuleName), asBytes(bytes)));
  }

  test::TempDir cache_;
};

WebRequest request(std::string method, std::string path = std::string(kTranscriptionAssetPath)) {
  WebRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path;
  return r;
}

// Reads through the response's own descriptor at its stated offset, as a server would send it;
// pread leaves the file position alone. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value, hence the explicit early return when there is no file.
std::string servedBytes(const WebResponse& response) {
  EXPECT_TRUE(response.file.has_value());
  if (!response.file) return {};
  std::string bytes(response.file->length, '\0');
  const ssize_t n = ::pread(response.file->fd->get(), bytes.data(), bytes.size(), static_cast<off_t>(response.file->offset));
  EXPECT_EQ(n, static_cast<ssize_t>(bytes.size()));
  return bytes;
}

TEST_F(TranscriptionModuleTest, DownloadsFromTheFirstSourceAndServesTheModel) {
  FakeHttpServer source;
  source.on("GET", std::string(kSourcePath), modelReply(kModel));
  TranscriptionModule module(settings(source.url(kSourcePath)));

  EXPECT_FALSE(module.TranscriptionModuleReady());
  auto absent = module.serveTranscriptionAsset(request("GET"));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->status, 404);
  EXPECT_EQ(absent->body, "404 page not found\n");

  ASSERT_TRUE(module.DownloadTranscriptionModule(Context::background()));
  EXPECT_TRUE(module.TranscriptionModuleReady());
  EXPECT_EQ(folderNames(), std::vector<std::string>{std::string(kTranscriptionModuleName)});
  // The folder must be 0700: no access for group or others.
  EXPECT_EQ(fs::status(modules()).permissions() & fs::perms::all, fs::perms::owner_all);

  auto got = module.serveTranscriptionAsset(request("GET"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->headers.get("Content-Type").value_or(""), "application/octet-stream");
  EXPECT_EQ(got->headers.get("Cache-Control").value_or(""), "no-store");
  EXPECT_EQ(servedBytes(*got), kModel);
  auto head = module.serveTranscriptionAsset(request("HEAD"));
  ASSERT_TRUE(head && head->file);
  EXPECT_EQ(head->file->length, kModel.size());

  // A ready model is not fetched again.
  ASSERT_TRUE(module.DownloadTranscriptionModule(Context::background()));
  // Still one request after two downloads: the second call found the verified model and succeeded
  // without touching the network.
  EXPECT_EQ(source.requestCount(), 1u);
}

TEST_F(TranscriptionModuleTest, AnswersOnlyItsPathAndOnlyGetAndHead) {
  TranscriptionModule module(settings("http://127.0.0.1:1/none"));
  // A foreign path gives a false result rather than a 404 response, unlike the module's own path
  // while the model is absent. The second path extends one under the same folder with "/x", so a
  // mere prefix match would not be enough.
  EXPECT_FALSE(module.serveTranscriptionAsset(request("GET", "/vendor/gigaam/decoder.onnx")));
  EXPECT_FALSE(module.serveTranscriptionAsset(request("GET", "/vendor/gigaam/encoder_int8.onnx/x")));
  auto post = module.serveTranscriptionAsset(request("POST"));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->headers.get("Allow").value_or(""), "GET, HEAD");
  EXPECT_TRUE(post->body.empty());
}

struct Refusal {
  const char* name;
  FakeHttpReply reply;
  const char* text;
};

// Declares the length explicitly. In the case below, 1000 is true of the body sent but differs
// from the expected 300,000, so the refusal is about the wrong size and not about a broken
// transfer.
FakeHttpReply withLength(std::string body, std::string length) {
  auto reply = modelReply(std::move(body));
  reply.headers.add("Content-Length", std::move(length));
  return reply;
}

// Sends 150,000 of the 300,000 bytes.
FakeHttpReply truncated() {
  auto reply = modelReply(kModel);
  reply.sendOnlyBodyBytes = kModel.size() / 2;
  return reply;
}

// A chunked reply carries no Content-Length, so the size cannot be refused up front; the excess
// shows only while counting received bytes, here 300,005 against 300,000.
FakeHttpReply chunkedLonger() {
  auto reply = modelReply(kModel + "extra");
  reply.chunked = true;
  return reply;
}

// One byte short, 299,999, in a transfer that ends properly: the end of the stream alone must not
// count as success.
FakeHttpReply chunkedShorter() {
  auto reply = modelReply(kModel.substr(0, kModel.size() - 1));
  reply.chunked = true;
  return reply;
}

// All cases share the fixture's cache folder, while server and module are new each time. The
// folder must therefore be empty after each case, temporary files included, or a leftover would
// also show up in the next one. No website origin is set, so each text comes from the first
// source.
TEST_F(TranscriptionModuleTest, RefusedDownloadsLeaveNothingUnderTheFinalName) {
  const std::vector<Refusal> cases = {
      {"declared size differs", withLength(kModel.substr(0, 1000), "1000"), "Размер модуля на сайте не совпадает с ожидаемым"},
      {"wrong digest", modelReply(modelBytes(kModel.size(), 2)), "Загруженный модуль не прошёл проверку целостности"},
      {"truncated", truncated(), "Загрузка модуля прервана"},
      {"longer without a declared size", chunkedLonger(), "Загрузка модуля прервана"},
      {"shorter without a declared size", chunkedShorter(), "Загрузка модуля прервана"},
      {"server error", FakeHttpReply::text(503, "busy"), "Сервер модели вернул ошибку HTTP 503"},
      {"closed without an answer", FakeHttpReply::closeWithoutAnswer(), "Не удалось подключиться к хранилищу модели"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer source;
    source.on("GET", std::string(kSourcePath), c.reply);
    TranscriptionModule module(settings(source.url(kSourcePath)));
    auto result = module.DownloadTranscriptionModule(Context::background());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.text);
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_TRUE(folderNames().empty());
    EXPECT_FALSE(module.TranscriptionModuleReady());
  }
}

TEST_F(TranscriptionModuleTest, ConnectionRefusedIsAConnectionFailure) {
  std::string url;
  {
    // The server lives just long enough to obtain a port; once the block ends nothing listens
    // there, and the connection is refused.
    FakeHttpServer closed;
    url = closed.url(kSourcePath);
  }
  TranscriptionModule module(settings(url));
  auto result = module.DownloadTranscriptionModule(Context::background());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Не удалось подключиться к хранилищу модели");
}

TEST_F(TranscriptionModuleTest, AStalledOrFailedFirstSourceFallsBackToTheWebsite) {
  FakeHttpReply stalledBody = modelReply(kModel);
  stalledBody.sendOnlyBodyBytes = 1000;
  stalledBody.stallInsteadOfClose = true;
  const std::vector<std::pair<const char*, FakeHttpReply>> firsts = {
      {"silent", FakeHttpReply::neverAnswer()},
      {"stalls in the body", stalledBody},
      {"wrong digest", modelReply(modelBytes(kModel.size(), 3))},
  };
  for (const auto& [name, reply] : firsts) {
    SCOPED_TRACE(name);
    // The previous round left a verified model behind. Without removing it the download would
    // succeed at once and the website would count 0 requests instead of 1.
    fs::remove_all(modules());
    FakeHttpServer first;
    first.on("GET", std::string(kSourcePath), reply);
    FakeHttpServer website;
    website.on("GET", std::string(kTranscriptionSitePath), modelReply(kModel));
    TranscriptionModule module(settings(first.url(kSourcePath), website.url("")));
    ASSERT_TRUE(module.DownloadTranscriptionModule(Context::background()));
    EXPECT_TRUE(module.TranscriptionModuleReady());
    EXPECT_EQ(folderNames(), std::vector<std::string>{std::string(kTranscriptionModuleName)});
    EXPECT_EQ(website.requestCount(), 1u);
  }
}

TEST_F(TranscriptionModuleTest, ABuildWithoutAPublishedSourceGoesToTheWebsiteAlone) {
  FakeHttpServer website;
  website.on("GET", std::string(kTranscriptionSitePath), modelReply(kModel));
  TranscriptionModule module(settings("", website.url("")));
  ASSERT_TRUE(module.DownloadTranscriptionModule(Context::background()));
  EXPECT_TRUE(module.TranscriptionModuleReady());
  TranscriptionModule nowhere(settings(""));
  // Clears the model fetched above, which would otherwise make this module ready and hide that it
  // has no source at all.
  fs::remove_all(modules());
  auto result = nowhere.DownloadTranscriptionModule(Context::background());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Не удалось подключиться к хранилищу модели");
}

TEST_F(TranscriptionModuleTest, ARedirectToPlainHttpEndsTheAttemptWithItsStatus) {
  const auto certificate = test::makeTestCertificate();
  FakeHttpServer secure({.tls = certificate});
  FakeHttpServer plain;
  plain.on("GET", std::string(kSourcePath), modelReply(kModel));
  FakeHttpReply redirect;
  redirect.status = 302;
  redirect.headers.add("Location", plain.url(kSourcePath));
  secure.on("GET", "/start", redirect);
  FakeHttpReply toSecure;
  toSecure.status = 301;
  toSecure.headers.add("Location", std::string(kSourcePath));
  secure.on("GET", "/relative", toSecure);
  secure.on("GET", std::string(kSourcePath), modelReply(kModel));

  auto s = settings(secure.url("/start"));
  // Makes the client accept the generated certificate. Otherwise the TLS handshake would fail
  // first and the redirect status would never be seen.
  s.http.trustedRootsPem = certificate.certPem;
  {
    TranscriptionModule module(s);
    auto result = module.DownloadTranscriptionModule(Context::background());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Сервер модели вернул ошибку HTTP 302");
    // The plain server holds a valid model, so zero requests proves the redirect was refused
    // before connecting, not that the download failed later.
    EXPECT_EQ(plain.requestCount(), 0u);
    EXPECT_FALSE(fs::exists(target()));
  }
  // An https redirect (here a relative one) is followed.
  s.firstSource = secure.url("/relative");
  TranscriptionModule module(s);
  ASSERT_TRUE(module.DownloadTranscriptionModule(Context::background()));
  EXPECT_TRUE(module.TranscriptionModuleReady());
}

TEST_F(TranscriptionModuleTest, AReplacedFileOfTheSameSizeIsCheckedAgain) {
  placeModel(kModel);
  TranscriptionModule module(settings("http://127.0.0.1:1/none"));
  EXPECT_TRUE(module.TranscriptionModuleReady());
  // Same size, other content: a check of the size alone, or a remembered verdict from the first
  // call, would still report ready. Serving has to notice the change too, hence the 404 below.
  placeModel(modelBytes(kModel.size(), 4));
  EXPECT_FALSE(module.TranscriptionModuleReady());
  auto answer = module.serveTranscriptionAsset(request("GET"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
}

TEST_F(TranscriptionModuleTest, AFailedDownloadLeavesTheFileInPlaceAlone) {
  placeModel(modelBytes(kModel.size() + 1, 5));  // not a usable model, but not replaced by a partial one
  FakeHttpServer source;
  source.on("GET", std::string(kSourcePath), truncated());
  TranscriptionModule module(settings(source.url(kSourcePath)));
  ASSERT_FALSE(module.DownloadTranscriptionModule(Context::background()));
  // The old file is 300,001 bytes long, a size that neither the full model nor the truncated body
  // has, so this shows it was not overwritten. The single folder entry shows the partial download
  // was removed.
  EXPECT_EQ(fs::file_size(target()), kModel.size() + 1);
  EXPECT_EQ(folderNames().size(), 1u);
}

TEST_F(TranscriptionModuleTest, WithoutACacheFolderTheDownloadNamesTheFolder) {
  auto s = settings("http://127.0.0.1:1/none");
  // The folder lookup fails with its own text, but the caller gets the module's message instead of
  // "no cache"; readiness simply turns false.
  s.cacheFolder = []() -> Result<fs::path> { return fail("no cache"); };
  TranscriptionModule module(s);
  EXPECT_FALSE(module.TranscriptionModuleReady());
  auto result = module.DownloadTranscriptionModule(Context::background());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Не удалось найти папку для модуля");
}

}  // namespace
}  // namespace mervik
