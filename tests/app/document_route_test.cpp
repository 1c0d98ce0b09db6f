// "/document": large uploads of the page as one local request body, through the App's handler
// and a client whose live file session reaches a fake file buffer.

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/document_route.hpp"
#include "core/client/accounts/accounts.hpp"
#include "core/client/client.hpp"
#include "core/client/files/file_session.hpp"
#include "support/fake_file_server.hpp"
#include "support/fake_host.hpp"
#include "support/platform_fakes.hpp"
#include "support/temp_dir.hpp"

namespace mervik {

// Makes a file session the client's live one, without a connection.
struct MediaRoutesTestAccess {
  // Sets the session id and the file session under one hold of the client's mutex, so that no
  // other thread sees one without the other. The id must equal the `session` value that uploads
  // carry.
  static void install(Client& client, const std::string& session, std::shared_ptr<FileSession> files) {
    std::lock_guard lock(client.mu_);
    client.session_ = session;
    client.files_.installLocked(std::move(files));
  }
};

namespace {

constexpr const char* kSession = "attempt-1";

using test::plainProtect;

// One active account with a token, in the text form that Client::New reads at the start.
std::string storedAccounts() {
  accountStore store;
  store.Active = "acc-1";
  savedAccount account;
  account.Name = "Аня";
  account.Token = "token-1";
  store.Accounts["acc-1"] = std::move(account);
  return accountStoreJson(store);
}

// Builds a request that is valid by default, so a case has to state only what it changes. The
// parameters go into `query`; `target` stays without them.
WebRequest upload(std::vector<std::pair<std::string, std::string>> query, std::string body, bool mobile = true) {
  WebRequest r;
  r.method = "POST";
  r.path = "/document";
  r.target = "/document";
  r.query = std::move(query);
  // Without this header the route answers 404, as if it did not exist.
  if (mobile) r.headers.add("X-Mervik-Mobile", "1");
  r.body = std::move(body);
  return r;
}

class DocumentRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.setConfig(server.config());
    Platform platform = host.platform();
    platform.DataDir = dir.path().string();
    platform.ProtectCacheKey = plainProtect;
    ClientSettings settings;
    // An hour between inbox retries keeps them from running during a test.
    settings.inboxRetry = std::chrono::hours(1);
    client = Client::New(Context::background(), storedAccounts(), std::move(platform), settings);
    // Opened straight on the fake server and then installed, so uploads work although the client
    // never connects.
    auto opened = FileSession::open(Context::background(), server.config(), server.key(), dir.path() / "files",
                                    nullptr, plainProtect);
    ASSERT_TRUE(opened) << opened.error().text();
    files = *opened;
    MediaRoutesTestAccess::install(*client, kSession, files);
  }
  void TearDown() override {
    // The client goes first, since it may use the file session until it is closed. The fixture
    // holds its own pointer and can still end the session afterwards.
    client->Close();
    files->end();
  }

  // Members are destroyed in reverse order, so the folder and the fake server declared here
  // outlive the client and the file session that use them.
  test::TempDir dir;
  test::FakeFileServer server;
  test::FakeHost host;
  std::shared_ptr<FileSession> files;
  std::unique_ptr<Client> client;
};

TEST_F(DocumentRouteTest, SendsTheBodyAsADocument) {
  // 9 bytes of header line and 5000 of filling make 5009, the number sent as `size`, which must
  // match the body.
  const std::string body = "%PDF-1.7\n" + std::string(5000, 'x');
  const WebResponse r = serveDocumentUpload(
      *client, upload({{"size", std::to_string(body.size())}, {"session", kSession}, {"room", "room-1"},
                       {"name", "отчёт.pdf"}, {"clientTag", "tag-9"}, {"replyTo", "msg-3"}},
                      body));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "application/json");
  auto uploads = server.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The answer is the id of the stored upload as a JSON string, quotes included.
  EXPECT_EQ(r.body, "\"" + uploads[0].id + "\"");
  EXPECT_EQ(uploads[0].body, body);
  // The request names no kind, so this value is added on the way to the buffer.
  EXPECT_EQ(uploads[0].query["kind"], "document");
  EXPECT_EQ(uploads[0].query["name"], "отчёт.pdf");
  EXPECT_EQ(uploads[0].query["room"], "room-1");
  EXPECT_EQ(uploads[0].query["clientTag"], "tag-9");
  EXPECT_EQ(uploads[0].query["replyTo"], "msg-3");
}

TEST_F(DocumentRouteTest, RefusesWithTheStatusAndTextOfEachFault) {
  // Five bytes, so `size` 5 is right and 4 or 6 is a mismatch. Each case spoils one thing and
  // leaves the rest valid, which ties the text to that fault.
  const std::string body = "hello";
  struct Case {
    const char* what;
    WebRequest request;
    int status;
    std::string text;
  } cases[] = {
      {"no mobile header", upload({{"size", "5"}, {"session", kSession}, {"name", "a.txt"}}, body, false), 404,
       "404 page not found\n"},
      {"size missing", upload({{"session", kSession}, {"name", "a.txt"}}, body), 400, "Некорректный размер вложения"},
      {"size not decimal", upload({{"size", "5x"}, {"session", kSession}, {"name", "a.txt"}}, body), 400,
       "Некорректный размер вложения"},
      {"size in hex", upload({{"size", "0x5"}, {"session", kSession}, {"name", "a.txt"}}, body), 400,
       "Некорректный размер вложения"},
      {"size with a sign", upload({{"size", "+5"}, {"session", kSession}, {"name", "a.txt"}}, body), 400,
       "Некорректный размер вложения"},
      {"size too large to parse", upload({{"size", "99999999999999999999"}, {"session", kSession}, {"name", "a.txt"}}, body),
       400, "Некорректный размер вложения"},
      {"another session", upload({{"size", "5"}, {"session", "attempt-2"}, {"name", "a.txt"}}, body), 400,
       "Нет соединения с файловым буфером"},
      {"bad name", upload({{"size", "5"}, {"session", kSession}, {"name", "../a.txt"}}, body), 400,
       "Выберите файл с допустимым именем"},
      {"above 100 MiB", upload({{"size", "104857601"}, {"session", kSession}, {"name", "a.txt"}}, body), 400,
       "Максимальный размер файла — 100 МБ"},
      {"negative", upload({{"size", "-1"}, {"session", kSession}, {"name", "a.txt"}}, body), 400,
       "Максимальный размер файла — 100 МБ"},
      {"body shorter", upload({{"size", "6"}, {"session", kSession}, {"name", "a.txt"}}, body), 400,
       "Размер файла изменился во время передачи"},
      {"body longer", upload({{"size", "4"}, {"session", kSession}, {"name", "a.txt"}}, body), 400,
       "Размер файла изменился во время передачи"},
  };
  // The limit is 100 * 1024 * 1024 = 104857600, and the case above it sends one more. Its body has
  // only 5 bytes, yet the answer is about the limit, so the stated size is judged before the body
  // is compared. "-1" counts as a number and fails the range, while "+5" is not accepted as a
  // number.
  for (auto& c : cases) {
    const WebResponse r = serveDocumentUpload(*client, c.request);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.text) << c.what;
  }
  WebRequest get = upload({{"size", "5"}, {"session", kSession}, {"name", "a.txt"}}, body);
  get.method = "GET";
  // The same request is fine as a POST, so only the method causes this 404.
  EXPECT_EQ(serveDocumentUpload(*client, get).status, 404);
  EXPECT_TRUE(server.uploads().empty()) << "nothing reached the buffer";
}

TEST(AppRoutesTest, AnswersNotFoundUntilTheClientExists) {
  auto folders = std::make_shared<test::FakeFolders>();
  AppEnvironment environment;
  environment.folders = folders;
  environment.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  App app(environment);
  // One request is sent twice, before and after `startup`, so a different answer can only come
  // from the client that now exists.
  WebRequest r = upload({{"size", "5"}, {"session", kSession}, {"name", "a.txt"}}, "hello");
  const WebResponse before = app.serveHTTP(r);
  EXPECT_EQ(before.status, 404);
  EXPECT_EQ(before.body, "404 page not found\n");
  // No shell is needed for this: the client is created with a null one too.
  app.startup(nullptr);
  // With a client but no connection, the upload reaches the document rules.
  const WebResponse after = app.serveHTTP(r);
  EXPECT_EQ(after.status, 400);
  EXPECT_EQ(after.body, "Нет соединения с файловым буфером");
  // A preview path in the same state, with a client but no connection, gives 404 and not the 400
  // of the upload route.
  WebRequest media = r;
  media.method = "GET";
  media.path = "/attachment-preview/00112233445566778899aabb";
  EXPECT_EQ(app.serveHTTP(media).status, 404);
  app.shutdown();
}

}  // namespace
}  // namespace mervik
