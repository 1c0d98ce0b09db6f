#pragma once
// Sign-in in the browser: the website's sign-in page hands a one-time code back to this program
// through a callback address on 127.0.0.1, and the code is exchanged for a sign-in token.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

extern const Error errLoginListener;  // "Не удалось открыть локальный адрес для входа"

// 32 bytes of the system's cryptographic random source as unpadded URL-safe Base64 (43 characters).
std::string secret();
// The PKCE challenge of `verifier`: its SHA-256 as unpadded URL-safe Base64.
std::string loginChallenge(std::string_view verifier);
// authOrigin + "/register#challenge=…&port=…&state=…": the values travel in the fragment, so the
// browser never sends them to the website's server.
std::string signInPageAddress(std::string_view authOrigin, std::string_view challenge, std::uint16_t port,
                              std::string_view state);

// Exchanges the code the sign-in page returned (with the verifier and the callback port) for a token.
using ExchangeCode = std::function<Result<std::string>(const Context& ctx, const std::string& code,
                                                       const std::string& verifier, std::uint16_t port)>;

// Listens for the callback, opens the sign-in page with `open`, waits for the first valid code
// until `ctx` ends (its error is then the result) and exchanges it. The listener is closed when
// this returns.
[[nodiscard]] Result<std::string> browserLogin(const Context& ctx, std::string_view authOrigin,
                                               const std::function<void(const std::string& address)>& open,
                                               const ExchangeCode& exchange);

}  // namespace mervik
