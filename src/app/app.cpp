#include "app/app.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "app/attachment_methods.hpp"
#include "app/connection_file.hpp"
#include "app/open_account_window.hpp"
#include "core/account/website.hpp"
#include "util/json.hpp"

namespace mervik {

std::filesystem::path historyFolder(const Folders& folders) { return folders.config() / "Mervik" / "history"; }

App::App(AppEnvironment environment) : environment_(std::move(environment)) {}

App::~App() { shutdown(); }

Platform App::platform() const {
  Platform p;
  p.Device = "desktop";
  p.Window = environment_.window;
  p.Website = [env = environment_.env] { return Website(env); };
  if (auto tokens = environment_.tokens) {
    p.StoreToken = [tokens](const std::string& name, const std::string& value) {
      return tokens->storeToken(name, value);
    };
    p.ProtectCacheKey = [tokens](ByteView data, bool protect) { return tokens->protectUserData(data, protect); };
  }
  p.LoadConfig = [folders = environment_.folders, env = environment_.env] {
    return config(folders->executable(), env);
  };
  if (auto shell = shell_) {
    // Only the browser sign-in opens addresses from the core, and it keeps waiting for the
    // website's answer: the page learns the address it could not open, so the user can open
    // it by hand.
    p.OpenURL = [shell](const std::string& url) {
      if (auto opened = shell->openURL(url); !opened) {
        boost::json::array args{boost::json::string(url), boost::json::string(opened.error().text())};
        shell->emit(kOpenURLFailedEvent, serializeJson(args));
      }
    };
    p.OpenFile = [shell] { return shell->openFileDialog("Отправить как файл"); };
    p.SaveFile = [shell](const std::string& suggested) {
      return shell->saveFileDialog("Сохранить вложение", suggested);
    };
    // The event is JSON text already (server events are the bytes received); only the attempt
    // id needs encoding.
    p.Emit = [shell](const std::string& attempt, std::string event) {
      std::string args;
      args.reserve(attempt.size() + event.size() + 8);
      args += '[';
      args += serializeJson(boost::json::value(attempt));
      args += ',';
      args += event;
      args += ']';
      shell->emit("mervik", std::move(args));
    };
  }
  if (auto input = environment_.input) {
    p.IdleTime = [input] { return input->idleTime(); };
  }
  p.DataDir = "";
  p.HistoryDir = historyFolder(*environment_.folders).string();
  return p;
}

void App::startup(std::shared_ptr<ShellContext> shell) {
  shell_ = std::move(shell);
  core_ = Client::New(ctx_, "", platform(), environment_.clientSettings);
}

void App::shutdown() {
  if (core_) core_->Close();
  ctx_.cancel();
}

namespace {

// Forwards a method with no result to the core client.
Result<boost::json::value> none(const Result<void>& done) {
  if (!done) return fail(done.error());
  return nullptr;
}

}  // namespace


void App::bind(BoundMethods& methods) {
  using Args = const boost::json::array&;
  using Answer = Result<boost::json::value>;
  methods.add("Connect", [this](Args args) -> Answer {
    auto in = bound::unpack<std::string, std::string>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    return none((*core)->Connect(std::get<0>(*in), std::get<1>(*in)));
  });
  methods.add("Send", [this](Args args) -> Answer {
    auto in = bound::unpack<std::string, std::string>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    return none((*core)->Send(std::get<0>(*in), std::get<1>(*in)));
  });
  methods.add("Accounts", [this](Args args) -> Answer {
    if (auto in = bound::expectCount(args, 0); !in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    return accountInfoListJson((*core)->Accounts());
  });
  methods.add("Login", [this](Args args) -> Answer {
    if (auto in = bound::expectCount(args, 0); !in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    auto id = (*core)->Login();
    if (!id) return fail(id.error());
    return boost::json::value(*id);
  });
  methods.add("CancelLogin", [this](Args args) -> Answer {
    if (auto in = bound::expectCount(args, 0); !in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    (*core)->CancelLogin();
    return nullptr;
  });
  methods.add("EmailLogin", [this](Args args) -> Answer {
    auto in = bound::unpack<boost::json::value>(args);
    if (!in) return fail(in.error());
    auto request = EmailRequest::fromJson(std::get<0>(*in));
    if (!request) return fail(request.error());
    auto core = client();
    if (!core) return fail(core.error());
    auto step = (*core)->EmailLogin(*request);
    if (!step) return fail(step.error());
    return step->toJson();
  });
  methods.add("Logout", [this](Args args) -> Answer {
    if (auto in = bound::expectCount(args, 0); !in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    return none((*core)->Logout());
  });
  methods.add("SwitchAccount", [this](Args args) -> Answer {
    auto in = bound::unpack<std::string, std::string>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    return none((*core)->SwitchAccount(std::get<0>(*in), std::get<1>(*in)));
  });
  methods.add("SetAccountPIN", [this](Args args) -> Answer {
    auto in = bound::unpack<std::string, std::string, std::string>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    auto& [id, current, next] = *in;
    return none((*core)->SetAccountPIN(id, current, next));
  });
  methods.add("AccountSessions", [this](Args args) -> Answer {
    auto in = bound::unpack<std::string>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    auto sessions = (*core)->AccountSessions(std::get<0>(*in));
    if (!sessions) return fail(sessions.error());
    boost::json::array list;
    for (const auto& session : *sessions) list.push_back(session.toJson());
    return boost::json::value(std::move(list));
  });
  methods.add("RevokeSession", [this](Args args) -> Answer {
    auto in = bound::unpack<std::string, std::string>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    return none((*core)->RevokeSession(std::get<0>(*in), std::get<1>(*in)));
  });
  methods.add("AccountTOTP", [this](Args args) -> Answer {
    auto in = bound::unpack<std::string, std::string, std::string>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    auto& [id, action, value] = *in;
    auto result = (*core)->AccountTOTP(id, action, value);
    if (!result) return fail(result.error());
    return boost::json::value(result->toJson());
  });
  methods.add("IsSecondaryWindow", [this](Args args) -> Answer {
    if (auto in = bound::expectCount(args, 0); !in) return fail(in.error());
    return AccountWindow::Secondary(environment_.window.get());
  });
  methods.add("LocalHistory", [this](Args args) -> Answer {
    auto in = bound::unpack<std::string, std::string, std::string>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    auto& [attempt, room, before] = *in;
    auto record = (*core)->LocalHistory(attempt, room, before);
    if (!record) return fail(record.error());
    return boost::json::value(std::move(*record));
  });
  bindAttachmentMethods(methods, [this] { return client(); });
  if (environment_.launcher) {
    methods.add("OpenAccountWindow", [this](Args args) -> Answer {
      auto in = bound::unpack<std::string>(args);
      if (!in) return fail(in.error());
      return none(openAccountWindow(*environment_.launcher, environment_.folders->executable(), std::get<0>(*in)));
    });
  }
}

Result<Client*> App::client() const {
  // The shell loads the page only after startup; this guards a call that slips past that.
  if (!core_) return fail("application is not started");
  return core_.get();
}

}  // namespace mervik
