#pragma once
// "/document": the page uploads a large file as the raw body of one local request instead of
// as Base64 inside a bridge call, which would hold the file several times over in memory.

#include "net/web_listener.hpp"

namespace mervik {

class Client;

// Largest body the route passes on (the buffer's document limit).
inline constexpr std::size_t kDocumentRouteBodyLimit = 104857600;

// "Некорректный размер вложения": the "size" parameter is not a decimal number.
extern const char* const kDocumentSizeError;

// POST "/document" with "X-Mervik-Mobile: 1": sends the body as a document of `client` with the
// query's "size", "session", "room", "name", "clientTag" and "replyTo"; 200 with the new
// identifier as a JSON string, 400 with the error text, 404 for any other request.
WebResponse serveDocumentUpload(Client& client, const WebRequest& request);

}  // namespace mervik
