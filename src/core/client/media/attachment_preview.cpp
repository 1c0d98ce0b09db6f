/*
 * Answers a GET for a cached attachment by opening its local copy, checking that it is a regular
 * file of a known media type, and streaming it with range support. Type, size, time and body are
 * all taken from one open descriptor, so they describe the same file even if its cache entry is
 * replaced meanwhile.
 */
#include "core/client/media/attachment_preview.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/client/files/file_session.hpp"
#include "core/client/media/media_response.hpp"
#include "util/media_type.hpp"

namespace mervik {

namespace {

std::chrono::system_clock::time_point modificationTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The media type of the file's first bytes, read without moving its position.
std::string sniffDescriptor(int fd) {
  std::uint8_t head[kMediaSniffLength];
  std::size_t got = 0;
  // pread may return fewer bytes than asked, so reading goes on until the buffer is full. End of
  // file or an error ends it with the bytes got so far, which may be none.
  while (got < sizeof head) {
    const ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return attachmentMediaType(ByteView(head, got));
}

}  // namespace

WebResponse serveCachedAttachment(const WebRequest& request, const std::string& id, FileSession& files) {
  if (request.method != "GET" || !isAttachmentId(id)) return mediaNotFound();
  auto opened = files.cache().open(id);
  if (!opened || !*opened) return mediaNotFound();
  UniqueFd fd = std::move(**opened).takeDescriptor();
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return mediaNotFound();
  const std::string type = sniffDescriptor(fd.get());
  if (type.empty()) return mediaNotFound();
  HttpHeaders headers{{"Content-Type", type}, {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}};
  return rangedFile(request, std::move(headers), std::move(fd), static_cast<std::uint64_t>(st.st_size),
                    modificationTime(st));
}

}  // namespace mervik
