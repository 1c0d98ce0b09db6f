// Voice replies: a client that offers them is given the voice messages nobody has transcribed,
// its answers are kept for the control API; and the speech encoder the website offers, with
// ranges and the faults tests switch on.

#include <gtest/gtest.h>

#include "app/transcription_module/transcription_module.hpp"
#include "devserver/site/speech_model.hpp"
#include "devserver_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"

namespace mervik::test {
namespace {

// Follows voice messages from upload to stored answer, and a downloadable speech encoder from the
// website to the client's modules folder. In the first half A uploads over HTTP, B receives jobs
// and answers them on the chat connection, and the control API shows what was kept. In the second
// half the server is started with a small made-up encoder file; a fault is chosen through a
// control path, stays on until another replaces it, and the tests look at the effect both in raw
// HTTP answers and through the client's own download module.
class VoiceRepliesTest : public DevServerFixture {
 protected:
  void SetUp() override {
    DevServerFixture::SetUp();
    a_ = account("a@example.org", "Анна");
    b_ = account("b@example.org", "Борис");
    befriend(a_, b_);
    ca_ = chat(a_);
    cb_ = chat(b_);
    keyA_ = str(ca_->state(), "fileKey");
    EXPECT_EQ(cb_->state().at("voiceReplies"), json::value(true));
    ca_->send({{"type", "openDirect"}, {"to", b_.memberId}});
    // The room's identifier is not chosen here but learned from the first state whose open room is
    // a direct one; uploads and jobs refer to it afterwards.
    dm_ = str(ca_->state([](const json::object& s) { return str(s, "chatRoom").starts_with("dm-"); }), "chatRoom");
  }

  // Sends a voice message from A; its message id and attachment id.
  std::pair<std::string, std::string> sendVoice() {
    auto sample = http().get("/control/samples/voice.ogg");
    EXPECT_EQ(sample.status, 200);
    HttpClientOptions options;
    // Keeps the loopback upload from being sent through a configured proxy.
    options.proxy = ProxyMode::None;
    HttpClient client(options);
    HttpRequest request;
    request.method = "POST";
    request.url = server().origin() + "/ws/files/?room=" + dm_ + "&name=voice.ogg&kind=voice";
    request.headers.set("X-Mervik-Transfer", keyA_);
    request.body = toBytes(sample.body);
    auto r = client.send(Context::background(), std::move(request));
    EXPECT_TRUE(r && r->status / 100 == 2) << (r ? r->text() : r.error().text());
    // The message is created by the upload itself, so its identifier is taken from the "message"
    // event that A's own connection receives.
    auto echo = ca_->expect("message", [](const json::object& e) { return e.at("message").as_object().contains("attachment"); });
    const auto& m = echo.at("message").as_object();
    return {str(m, "id"), str(m.at("attachment").as_object(), "id")};
  }

  std::vector<json::object> answers() { return objects(http().get("/control/voice-replies").object(), "answers"); }

  Account a_, b_;
  std::unique_ptr<ChatClient> ca_, cb_;
  std::string keyA_, dm_;
};

TEST_F(VoiceRepliesTest, AReadyClientIsGivenUnansweredVoiceMessagesAndItsAnswersAreKept) {
  // Sent before B declares itself ready, so the first job list has to cover messages that were
  // already waiting.
  const auto [first, firstFile] = sendVoice();
  cb_->send({{"type", "voiceReplyReady"}});
  auto jobs = objects(cb_->expect("voiceReplyJobs"), "jobs");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(str(jobs[0], "room"), dm_);
  EXPECT_EQ(str(jobs[0], "messageId"), first);
  EXPECT_EQ(str(jobs[0], "attachmentId"), firstFile);

  // A new voice message is offered as it is posted.
  const auto [second, secondFile] = sendVoice();
  auto pushed = objects(cb_->expect("voiceReplyJobs"), "jobs");
  // Only the new message is pushed, although the first one is still unanswered at this point.
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(str(pushed[0], "messageId"), second);

  cb_->send({{"type", "answerVoiceReply"}, {"room", dm_}, {"messageId", first}, {"text", "привет"}});
  cb_->send({{"type", "answerVoiceReply"}, {"room", dm_}, {"messageId", "nosuch"}, {"text", "x"}});
  // Doubles as a marker: the bad answer was sent after the good one on the same connection, so
  // with commands taken in order the good one has been dealt with once this error arrives.
  EXPECT_EQ(str(cb_->expect("error"), "command"), "answerVoiceReply");
  auto kept = answers();
  // Exactly one: the answer to the unknown message was refused and left no trace.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(str(kept[0], "messageId"), first);
  EXPECT_EQ(str(kept[0], "text"), "привет");
  EXPECT_EQ(str(kept[0], "from"), b_.memberId);

  // Offered again, only the unanswered one is left.
  cb_->send({{"type", "voiceReplyReady"}});
  auto left = objects(cb_->expect("voiceReplyJobs"), "jobs");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(str(left[0], "messageId"), second);
}

class SpeechModelTest : public DevServerFixture {
 protected:
  // The base SetUp is not called, because the server has to start with the encoder's path among
  // its options, and the file must exist before that.
  void SetUp() override {
    auto written = dir_.write("encoder.onnx", asBytes(bytes_));
    ASSERT_TRUE(written);
    devserver::DevServerOptions options;
    options.speechEncoder = *written;
    startServer(options);
  }
  void fault(const std::string& name) {
    // An ASSERT inside a helper returns from the helper only; the calling test goes on with the
    // failure recorded.
    ASSERT_EQ(http().post(std::string(devserver::kSpeechModelControlPath), {{"fault", name}}).status, 200);
  }
  const std::string path_{devserver::kSpeechModelPath};
  // 70,003 bytes with a recognisable ending, so a request for the last three bytes has a known
  // answer.
  const std::string bytes_ = std::string(70'000, 'm') + "end";
  TempDir dir_;
};

TEST_F(SpeechModelTest, OffersTheEncoderWithRangesAndTellsItsDigest) {
  auto whole = http().get(path_);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes_);
  auto info = http().get(std::string(devserver::kSpeechModelControlPath)).object();
  EXPECT_EQ(info.at("size").to_number<std::size_t>(), bytes_.size());
  EXPECT_EQ(str(info, "sha256"), hexEncode(sha256(asBytes(bytes_))));
  // A suffix range: "-3" asks for the last three bytes, not for bytes 0 to 3.
  auto tail = http().get(path_, HttpHeaders{{"Range", "bytes=-3"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "end");
}

TEST_F(SpeechModelTest, FaultsChangeWhatIsSent) {
  fault("size");
  // One byte short, 70,002 instead of 70,003.
  EXPECT_EQ(http().get(path_).body.size(), bytes_.size() - 1);
  fault("digest");
  auto changed = http().get(path_);
  // Same length with different content, so a check of the size alone would not notice this fault.
  EXPECT_EQ(changed.body.size(), bytes_.size());
  EXPECT_NE(changed.body, bytes_);
  // Replaces the previous fault directly; there is no need to pass through "none" in between.
  fault("missing");
  EXPECT_EQ(http().get(path_).status, 404);
  fault("none");
  EXPECT_EQ(http().get(path_).body, bytes_);
  // An unknown fault name is refused instead of being taken as "none".
  EXPECT_EQ(http().post(std::string(devserver::kSpeechModelControlPath), {{"fault", "flood"}}).status, 400);
}

TEST_F(SpeechModelTest, ATruncatedAnswerAnnouncesTheWholeLengthAndIsCutOff) {
  fault("truncate");
  HttpClientOptions options;
  options.proxy = ProxyMode::None;
  HttpClient client(options);
  HttpRequest request;
  request.url = server().origin() + path_;
  std::optional<std::string> declared;
  // Called when the headers arrive, before the body has failed, so the announced length is known
  // even though send() returns an error and no response. `declared` is captured by reference and
  // outlives the call.
  request.onHeaders = [&](int, const HttpHeaders& headers) -> Result<void> {
    if (auto length = headers.get("Content-Length")) declared = std::string(*length);
    return {};
  };
  auto answer = client.send(Context::background(), std::move(request));
  EXPECT_FALSE(answer.has_value());
  // An absent header fails this comparison too, since an empty optional equals no string.
  EXPECT_EQ(declared, std::to_string(bytes_.size()));
}

// The client's download against the website: each spoiled answer is refused with its text and
// leaves nothing in the modules folder; the unspoiled one is installed.
TEST_F(SpeechModelTest, TheClientRefusesEverySpoiledEncoderAndInstallsTheGoodOne) {
  TempDir cache;
  TranscriptionModuleSettings settings;
  // Captures `cache` by reference; the folder is declared before the module and so outlives it.
  settings.cacheFolder = [&]() -> Result<std::filesystem::path> { return cache.path(); };
  settings.websiteOrigin = server().origin();
  // Size and digest are those of the unspoiled bytes, so the "size" and "digest" faults each run
  // into a different check and text.
  settings.expectedSize = bytes_.size();
  settings.expectedDigest = hexEncode(sha256(asBytes(bytes_)));
  settings.http.proxy = ProxyMode::None;
  const auto modules = cache.path() / "Mervik" / "modules";
  const std::pair<const char*, const char*> refusals[] = {
      {"size", "Размер модуля на сайте не совпадает с ожидаемым"},
      {"digest", "Загруженный модуль не прошёл проверку целостности"},
      {"truncate", "Загрузка модуля прервана"},
      {"missing", "Сервер модели вернул ошибку HTTP 404"},
  };
  // One module object serves all the attempts, so a failed download must not get in the way of the
  // next one.
  TranscriptionModule module(settings);
  for (const auto& [name, text] : refusals) {
    SCOPED_TRACE(name);
    fault(name);
    auto result = module.DownloadTranscriptionModule(Context::background());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), text);
    std::error_code ec;
    // is_empty returns false and sets `ec` when the folder does not exist; a folder that was never
    // created is as good as an empty one here.
    EXPECT_TRUE(std::filesystem::is_empty(modules, ec) || ec);
    EXPECT_FALSE(module.TranscriptionModuleReady());
  }
  fault("none");
  ASSERT_TRUE(module.DownloadTranscriptionModule(Context::background()));
  EXPECT_TRUE(module.TranscriptionModuleReady());
}

}  // namespace
}  // namespace mervik::test
