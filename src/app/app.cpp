#include "app/app.hpp"

#include <boost/json/value.hpp>

#include "app/connection_file.hpp"
#include "util/json.hpp"

namespace mervik {

std::filesystem::path historyFolder(const Folders& folders) { return folders.config() / "Mervik" / "history"; }

App::App(AppEnvironment environment) : environment_(std::move(environment)) {}

App::~App() { shutdown(); }

Platform App::platform() const {
  Platform p;
  p.Device = "desktop";
  p.LoadConfig = [folders = environment_.folders, env = environment_.env] {
    return config(folders->executable(), env);
  };
  if (auto shell = shell_) {
    p.OpenURL = [shell](const std::string& url) { shell->openURL(url); };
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

void App::bind(BoundMethods& methods) {
  methods.add("Connect", [this](const boost::json::array& args) -> Result<boost::json::value> {
    auto in = bound::unpack<std::string, std::string>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    if (auto done = (*core)->Connect(std::get<0>(*in), std::get<1>(*in)); !done) return fail(done.error());
    return nullptr;
  });
  methods.add("Send", [this](const boost::json::array& args) -> Result<boost::json::value> {
    auto in = bound::unpack<std::string, std::string>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    if (auto done = (*core)->Send(std::get<0>(*in), std::get<1>(*in)); !done) return fail(done.error());
    return nullptr;
  });
}

Result<Client*> App::client() const {
  // The shell loads the page only after startup; this guards a call that slips past that.
  if (!core_) return fail("application is not started");
  return core_.get();
}

}  // namespace mervik
