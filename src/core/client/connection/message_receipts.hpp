#pragma once
// Delivery confirmations: the "delivered" command the client writes when the server asks for one.

#include <boost/json/value.hpp>
#include <optional>
#include <string>

namespace mervik {

// For a server event that asked for confirmation: {"messageIds":[…],"room":…,"type":"delivered"}
// naming the messages of the event that come from somebody else and carry no receipt yet, in
// the event's order ("messages" first, then "message"). None when nothing is to be confirmed,
// the event cannot be read, its room is empty or the own friend id is unknown.
std::optional<std::string> deliveryConfirmation(const boost::json::value& event, const std::string& ownFriendId);

}  // namespace mervik
