#pragma once
// The connection configuration of one server, as kept in the connection file.

#include <string>

namespace mervik {

struct Config {
  std::string URL;          // "url": server address, ws or wss
  std::string Token;        // "token": connection key, sent as a bearer credential; may be empty
  std::string Certificate;  // "certificate": PEM roots to trust instead of the system's; may be empty
};

}  // namespace mervik
