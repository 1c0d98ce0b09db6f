#include "support/private_x_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "platform/linux/child_process.hpp"

namespace mervik::test {

using namespace std::chrono_literals;

Result<std::unique_ptr<PrivateXServer>> PrivateXServer::start() {
  if (::access(kXvfb, X_OK) != 0) return fail(std::string(kXvfb) + " is not installed");
  auto self = std::unique_ptr<PrivateXServer>(new PrivateXServer);
  self->launcher_ = linuxProcessLauncher();
  ChildCommand command;
  command.program = kXvfb;
  command.args = {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "320x240x24"};
  auto server = self->launcher_->start(command);
  if (!server) return fail(server.error());
  self->server_ = std::move(*server);
  auto number = self->server_->readLine(Context::background(), 10s);
  if (!number) return fail(number.error());
  self->display_ = ":" + *number;
  return self;
}

bool PrivateXServer::xdotool(std::vector<std::string> args) {
  if (::access(kXdotool, X_OK) != 0) return false;
  ChildCommand command;
  command.program = kXdotool;
  command.args = std::move(args);
  command.environment.emplace_back("DISPLAY", display_);
  auto tool = launcher_->start(command);
  EXPECT_TRUE(tool) << tool.error().text();
  if (!tool) return false;
  auto status = (*tool)->wait(Context::background().withTimeout(10s));
  EXPECT_TRUE(status && status->success());
  return true;
}

void PrivateXServer::kill() {
  server_->kill();
  (void)server_->wait(Context::background().withTimeout(10s));
}

}  // namespace mervik::test
