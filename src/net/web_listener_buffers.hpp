#pragma once
// How the listener's per-connection buffers give memory back. One large message (the page sends
// attachments as Base64 call arguments) would otherwise pin its peak size for the rest of the
// connection's life, in every connection that ever received one.

#include <cstddef>
#include <string>

namespace mervik::web_listener_buffers {

// Room a read buffer keeps between messages: a few reads' worth, so that ordinary traffic does
// not allocate for every message.
inline constexpr std::size_t kKeptReadCapacity = 256 * 1024;

// Frees an emptied read buffer's storage when a message made it grow past `kept`; a smaller
// buffer stays as it is. `Buffer` is a Beast dynamic buffer with capacity() and shrink_to_fit().
template <class Buffer>
void releaseIfGrown(Buffer& buffer, std::size_t kept = kKeptReadCapacity) {
  if (buffer.size() == 0 && buffer.capacity() > kept) buffer.shrink_to_fit();
}

// Frees a sent message's text (clear() would keep its capacity until the next write).
inline void release(std::string& text) { std::string().swap(text); }

}  // namespace mervik::web_listener_buffers
