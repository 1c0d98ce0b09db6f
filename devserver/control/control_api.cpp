/*
 * Lets tests drive and inspect the devserver over HTTP. handle() parses a POST body first, then
 * compares path and method in a chain of branches, each of which calls one of the server's parts
 * and answers in JSON; the samples send media bytes instead. Accounts named in a request go
 * through account(), and failures leave through bad(). The parts hold the lasting state, while
 * this class keeps references to them and an optional release server.
 */
#include "devserver/control/control_api.hpp"

#include <boost/json.hpp>

#include "devserver/demo/media_samples.hpp"
#include "devserver/json_util.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace mervik::devserver {

namespace json = boost::json;

namespace {

WebResponse bad(int status, std::string_view text) { return jsonResponse(status, json::object{{"error", text}}); }

// Text that does not parse as JSON is kept as a JSON string, so the list has one entry for each
// input, in the same order.
json::array parsedList(const std::vector<std::string>& texts) {
  json::array out;
  for (const auto& t : texts) {
    auto v = parseJson(t);
    out.push_back(v ? std::move(*v) : json::value(t));
  }
  return out;
}

}  // namespace

ControlApi::ControlApi(Website& website, ChatService& chat, FileBuffer& files, MailOutbox& mail, Clock& clock,
                       std::function<Result<void>()> reset)
    : website_(website), chat_(chat), files_(files), mail_(mail), clock_(clock), reset_(std::move(reset)) {}

// An '@' marks the reference as an e-mail address. Anything else is taken as an id and accepted
// only if the website has an address for it, so callers get an id that exists or nullopt.
std::optional<std::string> ControlApi::account(const std::string& reference) const {
  if (reference.find('@') != std::string::npos) return website_.accountIdByEmail(reference);
  if (website_.accountEmail(reference)) return reference;
  return std::nullopt;
}

WebResponse ControlApi::handle(const WebRequest& request) {
  const std::string_view path = request.path;
  const bool post = request.method == "POST";
  json::object body;
  if (post) {
    // An empty body counts as "{}", so requests whose fields all have defaults can be sent without
    // one. Parsing comes before the path is looked at, so malformed JSON gives 400 even for an
    // unknown path.
    auto parsed = parseObject(request.body.empty() ? std::string_view("{}") : std::string_view(request.body));
    if (!parsed) return bad(400, "the body must be a JSON object");
    body = std::move(*parsed);
  }

  if (path == "/control/reset" && post) {
    if (auto r = reset_(); !r) return bad(500, r.error().text());
    return jsonResponse(200, json::object{});
  }

  if (path == "/control/release" && post) {
    // Null until setRelease() is called, so each release request has to test it before use.
    if (!release_) return bad(404, "no release server");
    // The fault is parsed before the release server is touched, so an unknown name changes nothing
    // there.
    auto fault = parseReleaseFault(getString(body, "fault"));
    if (!fault) return bad(400, fault.error().text());
    ReleaseSettings settings;
    settings.version = getString(body, "version");
    // Set only when given; otherwise the default in ReleaseSettings stands.
    if (const std::string platform = getString(body, "platform"); !platform.empty()) settings.platform = platform;
    settings.fault = *fault;
    // A file takes precedence over "data" in the body. The fault is applied after the load has
    // succeeded, so a failed load leaves the earlier fault in force.
    if (const std::string file = getString(body, "file"); !file.empty()) {
      if (auto loaded = release_->load(file, settings.version); !loaded) return bad(400, loaded.error().text());
      release_->setFault(*fault);
      return jsonResponse(200, json::object{});
    }
    // "data" is read only when a version is given, and must then decode to at least one byte.
    // Without a version, set() receives just the platform and the fault.
    if (!settings.version.empty()) {
      auto data = base64Decode(getString(body, "data"));
      if (!data || data->empty()) return bad(400, "data must be the release as non-empty standard Base64");
      settings.executable = std::move(*data);
    }
    release_->set(std::move(settings));
    return jsonResponse(200, json::object{});
  }

  if (path == "/control/release/ranges" && request.method == "GET") {
    if (!release_) return bad(404, "no release server");
    json::array ranges;
    for (const auto& r : release_->downloadRanges()) ranges.emplace_back(r);
    return jsonResponse(200, json::object{{"ranges", ranges}});
  }

  if (path == "/control/accounts" && post) {
    const std::string email = getString(body, "email");
    const std::string password = getString(body, "password");
    const std::string name = getString(body, "name");
    // The account comes first because the chat user and the token both need its id. Nothing is
    // rolled back: if a later step fails, the account remains although the answer is an error.
    auto id = website_.createAccount(email, password);
    if (!id) return bad(409, id.error().text());
    json::object answer{{"id", *id}, {"email", email}};
    // Without a name this request makes no chat user, and the answer carries no memberId or
    // friendId.
    if (!name.empty()) {
      auto user = chat_.ensureUser(*id, name);
      if (!user) return bad(400, user.error().text());
      answer["memberId"] = user->memberId;
      answer["friendId"] = user->friendId;
    }
    // A token is issued unless the body says "token": false.
    if (getBool(body, "token").value_or(true)) {
      auto token = website_.issueToken(*id, getString(body, "device"), request.peerAddress);
      if (!token) return bad(500, token.error().text());
      answer["token"] = *token;
    }
    return jsonResponse(200, answer);
  }

  if (path == "/control/tokens" && post) {
    auto id = account(getString(body, "account"));
    if (!id) return bad(404, "unknown account");
    // The token is tied to the address the test itself connects from; the device name comes from
    // the body.
    auto token = website_.issueToken(*id, getString(body, "device"), request.peerAddress);
    if (!token) return bad(500, token.error().text());
    return jsonResponse(200, json::object{{"token", *token}});
  }

  if (path == "/control/issued-tokens" && request.method == "GET") {
    json::array tokens;
    for (const auto& token : website_.recentTokens()) tokens.emplace_back(token);
    return jsonResponse(200, json::object{{"tokens", std::move(tokens)}});
  }

  if (path == "/control/users" && request.method == "GET") {
    // GET requests name the account in the query, since a body is parsed for POST alone.
    auto id = account(std::string(request.queryValue("account").value_or("")));
    if (!id) return bad(404, "unknown account");
    auto user = chat_.userOf(*id);
    // Has the same status as an unknown account, so a test has to read the text to tell the two
    // apart.
    if (!user) return bad(404, "the account has no chat user yet");
    return jsonResponse(200, json::object{{"id", *id},
                                          {"memberId", user->memberId},
                                          {"friendId", user->friendId},
                                          {"name", user->name},
                                          {"connections", chat_.connectionCount(*id)}});
  }

  if (path == "/control/friendships" && post) {
    auto a = account(getString(body, "a"));
    auto b = account(getString(body, "b"));
    // Both references are resolved before makeFriends() runs, so one bad name leaves the other
    // account untouched.
    if (!a || !b) return bad(404, "unknown account");
    if (auto r = chat_.makeFriends(*a, *b); !r) return bad(409, r.error().text());
    return jsonResponse(200, json::object{});
  }

  if (path == "/control/mail" && request.method == "GET") {
    json::array list;
    for (const auto& m : mail_.list(std::string(request.queryValue("to").value_or("")))) {
      list.push_back(json::object{{"to", m.to}, {"purpose", m.purpose}, {"code", m.code}, {"time", m.time}});
    }
    return jsonResponse(200, json::object{{"mail", std::move(list)}});
  }

  if (path == "/control/mail-outage" && post) {
    // A POST with no body starts the outage; {"down": false} ends it.
    mail_.setOutage(getBool(body, "down").value_or(true));
    return jsonResponse(200, json::object{});
  }

  if (path == "/control/events" && post) {
    auto id = account(getString(body, "account"));
    auto event = body.find("event");
    if (!id) return bad(404, "unknown account");
    // The test for end() has to come first, since the iterator may not be read when the member is
    // missing.
    if (event == body.end() || !event->value().is_object()) return bad(400, "event must be a JSON object");
    // The event is written out again from its parsed form, so white space may differ from what the
    // test sent. Its fields are not checked here.
    auto delivered = chat_.deliverEvent(*id, serializeJson(event->value()));
    if (!delivered) return bad(409, delivered.error().text());
    return jsonResponse(200, json::object{{"delivered", *delivered}});
  }

  if (path == "/control/messages" && post) {
    auto from = account(getString(body, "from"));
    if (!from) return bad(404, "unknown account");
    std::string to;
    // A missing "to" is passed on as an empty string, next to whatever "room" holds. A "to" that
    // names nobody stops with 404, so the message is not posted without its recipient.
    if (const std::string ref = getString(body, "to"); !ref.empty()) {
      auto id = account(ref);
      if (!id) return bad(404, "unknown recipient");
      to = *id;
    }
    auto posted = chat_.postMessage(*from, getString(body, "room"), to, getString(body, "text"));
    if (!posted) return bad(409, posted.error().text());
    return jsonResponse(200, json::object{{"id", *posted}});
  }

  // The method is tested inside this branch: POST runs a command as the account and returns the
  // replies, while any other method lists the account's commands.
  if (path == "/control/commands") {
    if (post) {
      auto id = account(getString(body, "account"));
      auto command = body.find("command");
      if (!id) return bad(404, "unknown account");
      if (command == body.end() || !command->value().is_object()) return bad(400, "command must be a JSON object");
      auto replies = chat_.actAs(*id, serializeJson(command->value()));
      if (!replies) return bad(409, replies.error().text());
      return jsonResponse(200, json::object{{"replies", parsedList(*replies)}});
    }
    auto id = account(std::string(request.queryValue("account").value_or("")));
    if (!id) return bad(404, "unknown account");
    return jsonResponse(200, json::object{{"commands", parsedList(chat_.commandsOf(*id))}});
  }

  if (path == "/control/limits" && post) {
    auto id = account(getString(body, "account"));
    if (!id) return bad(404, "unknown account");
    if (auto r = chat_.setBufferLimit(*id, getInt(body, "bufferLimit").value_or(0)); !r) return bad(409, r.error().text());
    return jsonResponse(200, json::object{});
  }

  if (path == "/control/clock" && post) {
    // Clock::advance() ignores zero and negative steps, so a POST without "advanceSeconds" just
    // reads the time. A value of 90 moves the clock by 90000 milliseconds, and the answer already
    // includes the step.
    clock_.advance(std::chrono::seconds(getInt(body, "advanceSeconds").value_or(0)));
    return jsonResponse(200, json::object{{"now", clock_.unixMillis()}});
  }

  if (path == "/control/files" && request.method == "GET") {
    auto id = account(std::string(request.queryValue("account").value_or("")));
    // An unknown account and one without a chat user end in the same 404 here. The user is needed
    // because the file buffer counts usage by memberId, not by account id.
    auto user = id ? chat_.userOf(*id) : std::nullopt;
    if (!user) return bad(404, "unknown account");
    return jsonResponse(200, json::object{{"used", files_.used(user->memberId)}});
  }

  // Media files for tests to send, made like the demo's (nothing binary in the tests either).
  if (path.starts_with("/control/samples/") && request.method == "GET") {
    const std::string_view name = path.substr(std::string_view("/control/samples/").size());
    // The branches below fill in the body and content type alone; the status stays at
    // WebResponse's default.
    WebResponse r;
    if (name == "video.mp4") {
      r.body = sampleMp4(256, 144, 100, 25);
      r.headers.set("Content-Type", "video/mp4");
    } else if (name == "picture.png") {
      r.body = samplePng(640, 400, {30, 60, 140}, {240, 170, 90});
      r.headers.set("Content-Type", "image/png");
    } else if (name == "voice.ogg") {
      r.body = sampleVoice(2);
      r.headers.set("Content-Type", "audio/ogg");
    } else if (name == "document.pdf") {
      r.body = samplePdf("Mervik", {"A document sent in a test."});
      r.headers.set("Content-Type", "application/pdf");
    } else {
      return bad(404, "unknown sample");
    }
    return r;
  }

  // A known path with the wrong method also ends here, so GET on "/control/reset" gives 404 and
  // resets nothing.
  return bad(404, "unknown control request");
}

}  // namespace mervik::devserver
