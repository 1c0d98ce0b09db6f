/*
 * Turns a caller's write job into the bytes of one masked frame; for a close job the payload is
 * the reason, which closePayload() takes together with the code.
 */
#include "net/detail/websocket_write_job.hpp"

#include "net/detail/websocket_close.hpp"
#include "net/detail/websocket_frames.hpp"

namespace mervik::detail {

std::string frameOf(const WsWriteJob& job, std::uint32_t mask) {
  switch (job.kind) {
    case WsWriteJob::Kind::Text:
      return makeClientFrame(WsOpcode::Text, job.payload, mask);
    case WsWriteJob::Kind::Ping:
      return makeClientFrame(WsOpcode::Ping, job.payload, mask);
    case WsWriteJob::Kind::Close:
      break;
  }
  return makeClientFrame(WsOpcode::Close, closePayload(job.code, job.payload), mask);
}

}  // namespace mervik::detail
