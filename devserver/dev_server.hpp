#pragma once
// mervik-devserver as an object: the website, the chat server, the file buffer and (with the
// test switch) the control API behind one loopback listener. main.cpp runs one; tests start
// their own on a system-chosen port.

#include <cstdint>
#include <memory>
#include <string>

#include "devserver/clock.hpp"
#include "devserver/demo/demo_data.hpp"
#include "net/web_listener.hpp"
#include "devserver/options.hpp"
#include "util/result.hpp"

namespace mervik::devserver {

class Website;
class ChatService;
class FileBuffer;
class MailOutbox;
class ReleaseServer;

class DevServer {
 public:
  // `listener` tunes the network side (tests shorten its time limits); its port comes from
  // options.port.
  explicit DevServer(DevServerOptions options, WebListenerOptions listener = {});
  // Stops the server if it still runs.
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Opens the store (loading what --data kept), creates the demo data, starts listening and
  // writes the connection file.
  [[nodiscard]] Result<void> start();
  // Closes every connection and the listener. Idempotent.
  void stop();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>": the MERVIK_WEB_ORIGIN for the client.
  std::string origin() const;
  // "ws://127.0.0.1:<port>/ws": the address of the connection file (the client adds "/account").
  std::string chatUrl() const;
  // The demo account (after start() with --demo).
  const DemoAccount& demoAccount() const;

  Clock& clock();
  Website& website();
  ChatService& chat();
  FileBuffer& files();
  MailOutbox& mail();
  ReleaseServer& release();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The connection file's text: {"url": chatUrl} and the connection key when there is one.
std::string connectionFileText(const std::string& chatUrl, const std::string& connectionKey);

}  // namespace mervik::devserver
