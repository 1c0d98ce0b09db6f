#pragma once
// The envelope of a server event: the few keys the backend reads. Everything else of an event
// is passed on untouched.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <string_view>

#include "util/result.hpp"

namespace mervik {

// Views into the decoded event; valid while that value lives. Missing keys read as empty.
struct ServerEvent {
  std::string_view type;
  std::string_view self;
  bool attachmentCopies = false;
  bool attachmentCopyChecks = false;
  bool confirmDelivery = false;
  std::string_view chatRoom;
  std::string_view fileKey;
  std::string_view steamAudience;
  std::string_view subject;
  std::string_view name;
  std::size_t incoming = 0;  // number of incoming calls
  std::string_view friendId;
  const boost::json::object* avatars = nullptr;  // avatar key by friend id; null when absent
  std::string_view key;
  std::string_view image;
};

// Reads the envelope of a decoded event. Fails when the event is not a JSON object or one of
// the envelope's keys holds a value of another type (null counts as missing).
[[nodiscard]] Result<ServerEvent> decodeServerEvent(const boost::json::value& event);

}  // namespace mervik
