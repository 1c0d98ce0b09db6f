#pragma once
// AttachmentWriter: stores a file in the attachment cache while its bytes arrive, so a download
// never holds the whole file in memory. The bytes go into a ".transfer-" temporary in the cache
// directory — plain for media and voice messages, sealed piece by piece for everything else —
// with a running SHA-256; commit() checks the copy against its File, flushes it to disk and
// renames it into place. Until then no cache name changes, and a writer that ends without a
// successful commit removes its temporary.

#include <cstdint>
#include <memory>

#include "util/bytes.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace mervik {

class AttachmentCache;
struct File;

// "Получена повреждённая копия вложения": the received bytes do not pass the copy check.
extern const Error errCorruptAttachmentCopy;

// Bytes a writer collects before it writes them out in one go.
inline constexpr std::size_t kAttachmentWriteBuffer = 1024 * 1024;

// One copy being written. Move-only (a moved-from writer may only be destroyed or assigned to);
// not for concurrent use: one download feeds one writer. write() only copies the bytes into a
// pool of 4 MiB that threads of the writer's own take them from in turn: one hashing (for a
// File with a "sha256"), one sealing and writing, one starting the write-back; write() and
// commit() wait for them when they fall behind, and those waits end with `ctx`.
class AttachmentWriter {
 public:
  // Starts the copy of `file` in `cache`'s directory (created with mode 0700 when missing):
  // errBadAttachmentId for a malformed identifier, errAttachmentSizeChanged for a negative size,
  // an error for a file over 100 MiB, or errCorruptAttachmentCopy for a picture over 100 KiB
  // that has no "sha256" (it could never pass the picture rule). `cache` must outlive the writer.
  // When `ctx` ends, a waiting write() or commit() fails with its error.
  [[nodiscard]] static Result<AttachmentWriter> start(const AttachmentCache& cache, const File& file,
                                                      Context ctx = Context::background());

  AttachmentWriter(AttachmentWriter&&) noexcept;
  AttachmentWriter& operator=(AttachmentWriter&&) noexcept;
  AttachmentWriter(const AttachmentWriter&) = delete;
  AttachmentWriter& operator=(const AttachmentWriter&) = delete;
  // Removes the temporary unless commit() succeeded.
  ~AttachmentWriter();

  // Adds the next bytes of the content: errAttachmentSizeChanged when they go past the file's
  // size, the error of the cipher, the disk or the digest worker, or ctx's error when it ends
  // while the worker is behind. After an error the copy is abandoned (the temporary is gone)
  // and every later call returns that error.
  [[nodiscard]] Result<void> write(ByteView chunk);
  // Finishes the copy: errAttachmentSizeChanged when fewer bytes came than the file's size,
  // errCorruptAttachmentCopy when they fail the copy check (the digest when the File has one,
  // else the picture or voice rule), ctx's error, else the disk's or the digest worker's error;
  // on success the copy is in place under its cache name and the other forms of the identifier
  // are removed.
  [[nodiscard]] Result<void> commit();
  // Content bytes accepted so far.
  std::int64_t written() const;

 private:
  struct State;
  explicit AttachmentWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace mervik
