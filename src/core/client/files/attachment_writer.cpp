#include "core/client/files/attachment_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "core/attachment/file.hpp"
#include "core/attachment/image_check.hpp"
#include "core/attachment/voice_check.hpp"
#include "core/client/files/attachment_cache.hpp"
#include "core/client/files/detail/chunk_pipeline.hpp"
#include "platform/file_io.hpp"
#include "util/crypto/sha256.hpp"
#include "util/fault_points.hpp"
#include "util/hex.hpp"
#include "util/media_type.hpp"

namespace mervik {

const Error errCorruptAttachmentCopy("Получена повреждённая копия вложения");

namespace {

namespace fs = std::filesystem;

// The copy goes through stages on threads of their own: the digest, then the sealing with the
// writes, then starting the write-back. So the receive, the digest and the sealing overlap
// instead of adding up, and the digest, the slowest step of a download (one serial pass), has a
// thread to itself and reads the bytes first, right after the receiving thread copied them in
// (once). The pool bounds what waits for the stages (buffers x size) and so the hashing left
// when the last byte has come.
constexpr std::size_t kStageBufferSize = 512 * 1024;
constexpr std::size_t kStageBuffers = 8;
// File bytes smaller than this are gathered in `out` and written with the next ones.
constexpr std::size_t kSmallWrite = 64 * 1024;

// How the content ends up on disk.
enum class Form {
  Undecided,  // the first bytes are still being collected for the media type check
  Plain,      // media, plain under the identifier
  Voice,      // a voice message, plain under identifier + ".mrvvoice"
  Sealed,     // sealed piece by piece into identifier + ".mrvenc"
  Whole,      // sealed at the end in one go (a cipher that cannot seal in pieces)
};

}  // namespace

struct AttachmentWriter::State {
  const AttachmentCache* cache = nullptr;
  File file;
  UniqueFd fd;
  fs::path temporary;
  fs::path target;
  Form form = Form::Undecided;
  Context ctx = Context::background();
  std::optional<Sha256> digest;  // for a File with a "sha256"
  // Runs the digest (when there is one), store() and startWriteBack() on threads of their own;
  // declared after `digest` so that it stops first. While it exists, only the store() thread
  // touches the form, the cipher, the file descriptor's writes and head, out and sealed, and
  // only the write-back thread writtenBack (commit() takes them back after draining it).
  std::unique_ptr<detail::ChunkPipeline> pipeline;
  bool checkPicture = false;
  std::shared_ptr<const Aead> cipher;
  std::unique_ptr<AeadSealStream> seal;
  Bytes head;    // content seen while the form is undecided
  Bytes kept;    // the whole content, when the picture rule or a one-shot seal needs it
  Bytes out;     // small file bytes not yet written
  Bytes sealed;  // the sealed form of the piece being written
  std::int64_t count = 0;
  std::atomic<off_t> flushed{0};  // file bytes written so far (read by the write-back stage)
  off_t writtenBack = 0;          // file bytes whose write-back was started (that stage only)
  std::optional<Error> failed;
  bool committed = false;

  ~State() { discard(); }

  void discard() {
    pipeline.reset();
    fd.reset();
    if (!temporary.empty() && !committed) ::unlink(temporary.c_str());
    temporary.clear();
  }

  // Allocates the disk space of a copy of `bytes` at once: the file system then does not
  // allocate block by block as the writes come, which cost the writing thread about a quarter
  // of its time. Only a hint (the size stays what was written); a file system without it
  // allocates as before.
  void reserveSpace(std::int64_t bytes) {
    if (bytes > 0) (void)::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
  }

  // Writes file bytes at the end of the temporary.
  Result<void> writeOut(ByteView data) {
    if (data.empty()) return {};
    if (auto written = writeAll(fd.get(), data, temporary); !written) return written;
    flushed += static_cast<off_t>(data.size());
    return {};
  }

  // Starts writing back the pages written so far, so the final fsync has little left to wait
  // for. Only a hint: fsync still decides whether the copy is on disk. A stage of its own, as
  // starting the I/O costs about a quarter of the write itself.
  Result<void> startWriteBack() {
    const off_t end = flushed.load();
    if (end > writtenBack) {
      (void)::sync_file_range(fd.get(), writtenBack, end - writtenBack, SYNC_FILE_RANGE_WRITE);
      writtenBack = end;
    }
    return {};
  }

  Result<void> flush() {
    if (auto written = writeOut(out); !written) return written;
    out.clear();
    return {};
  }

  // Adds file bytes: small ones wait in `out` for more, large ones go out at once after it.
  Result<void> put(ByteView data) {
    if (data.size() < kSmallWrite) {
      out.insert(out.end(), data.begin(), data.end());
      if (out.size() >= kAttachmentWriteBuffer) return flush();
      return {};
    }
    if (auto flushedOut = flush(); !flushedOut) return flushedOut;
    return writeOut(data);
  }

  // Passes content bytes on in the chosen form.
  Result<void> emit(std::span<std::uint8_t> data) {
    switch (form) {
      case Form::Plain:
      case Form::Voice: return put(data);
      case Form::Sealed: {
        // Into a buffer of this thread's own: sealing in place would write to memory the
        // receiving and hashing threads' caches still hold, which costs far more than the copy.
        if (sealed.size() < data.size()) sealed.resize(data.size());
        const std::span<std::uint8_t> into(sealed.data(), data.size());
        if (auto done = seal->update(data, into); !done) return done;
        return put(into);
      }
      case Form::Whole:
        if (!checkPicture) kept.insert(kept.end(), data.begin(), data.end());
        return {};
      case Form::Undecided: break;
    }
    return fail("attachment writer: no form chosen");
  }

  // Chooses plain or sealed from the first bytes (the media type check) and passes them on.
  Result<void> decide() {
    const std::size_t sniffed = std::min(head.size(), kMediaSniffLength);
    if (!attachmentMediaType(ByteView(head.data(), sniffed)).empty()) {
      form = Form::Plain;
      target = cache->plainPath(file.ID);
      reserveSpace(file.Size);
    } else {
      auto chosen = cache->cipherForCache(true);
      if (!chosen) return fail(chosen.error());
      cipher = std::move(*chosen);
      target = cache->encryptedPath(file.ID);
      seal = cipher->sealStream(asBytes(file.ID));
      if (seal) {
        form = Form::Sealed;
        reserveSpace(file.Size + static_cast<std::int64_t>(kEncryptedAttachmentOverhead));
        if (auto queued = put(kAttachmentMagic); !queued) return queued;
        if (auto queued = put(seal->nonce()); !queued) return queued;
      } else {
        form = Form::Whole;
      }
    }
    Bytes first = std::move(head);
    head = {};
    return emit(first);
  }

  Result<void> write(ByteView chunk) {
    // A copy whose download has ended is abandoned, whether or not the stages made it wait.
    if (auto ended = ctx.err()) return fail(*ended);
    if (static_cast<std::uint64_t>(file.Size - count) < chunk.size()) return fail(errAttachmentSizeChanged);
    count += static_cast<std::int64_t>(chunk.size());
    if (checkPicture) kept.insert(kept.end(), chunk.begin(), chunk.end());
    return pipeline->feed(ctx, chunk);
  }

  // Puts content bytes into the copy, choosing its form once enough have come.
  Result<void> store(std::span<std::uint8_t> chunk) {
    if (form == Form::Undecided) {
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kMediaSniffLength, file.Size));
      const std::size_t taken = std::min(chunk.size(), wanted - std::min(wanted, head.size()));
      head.insert(head.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(taken));
      chunk = chunk.subspan(taken);
      if (head.size() < wanted) return {};
      if (auto decided = decide(); !decided) return decided;
    }
    if (chunk.empty()) return {};
    return emit(chunk);
  }

  // The voice rule over what the temporary holds so far.
  bool validVoiceFile() {
    std::uint64_t offset = 0;
    const int handle = fd.get();
    return ValidVoice([&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
      auto n = readAt(handle, buffer, offset, temporary);
      if (n) offset += *n;
      return n;
    });
  }

  Result<void> check() {
    if (digest) {
      if (hexEncode(digest->finish()) != file.SHA256) return fail(errCorruptAttachmentCopy);
    } else if (checkPicture) {
      if (!validImageAttachment(kept)) return fail(errCorruptAttachmentCopy);
    } else if (form == Form::Voice) {
      if (auto flushedOut = flush(); !flushedOut) return flushedOut;
      if (!validVoiceFile()) return fail(errCorruptAttachmentCopy);
    }
    return {};
  }

  Result<void> commit() {
    if (auto ended = ctx.err()) return fail(*ended);
    if (count != file.Size) return fail(errAttachmentSizeChanged);
    // Drained, the stages' threads wait without touching anything; they are ended once the
    // copy is in place, as joining them would hold up the flush.
    if (auto drained = pipeline->drain(ctx); !drained) return drained;
    if (form == Form::Undecided) {
      if (auto decided = decide(); !decided) return decided;
    }
    // Nothing takes a cache name before the check below has passed.
    if (form == Form::Sealed) {
      auto tag = seal->finish();
      if (!tag) return fail(tag.error());
      if (auto queued = put(*tag); !queued) return queued;
    } else if (form == Form::Whole) {
      if (auto queued = put(sealAttachmentFile(*cipher, file.ID, kept)); !queued) return queued;
    }
    if (auto flushedOut = flush(); !flushedOut) return flushedOut;
    // A copy that fails the check is dropped before it costs a flush to disk.
    if (auto checked = check(); !checked) return checked;
    if (auto synced = syncFile(fd.get(), temporary); !synced) return synced;
    kept = {};
    if (auto closed = closeFile(fd, temporary); !closed) return closed;
    if (injectedFault(FaultKind::File)) return fail(fileError("rename", target, EIO));
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(fileError("rename", target, errno));
    committed = true;
    pipeline.reset();
    temporary.clear();
    // The identifier now has this form only, so an older copy in another form cannot shadow it.
    for (const fs::path& other :
         {cache->plainPath(file.ID), cache->voicePath(file.ID), cache->encryptedPath(file.ID)}) {
      if (other == target) continue;
      if (auto removed = removeCachedAttachment(other); !removed) return removed;
    }
    return {};
  }
};

Result<AttachmentWriter> AttachmentWriter::start(const AttachmentCache& cache, const File& file, Context ctx) {
  if (!isAttachmentId(file.ID)) return fail(errBadAttachmentId);
  if (file.Size < 0) return fail(errAttachmentSizeChanged);
  if (file.Size > kMaxCachedAttachmentSize) return fail("Максимальный размер файла — 100 МБ");
  auto state = std::make_unique<State>();
  state->cache = &cache;
  state->file = file;
  state->ctx = std::move(ctx);
  std::vector<detail::ChunkPipeline::Stage> stages;
  if (!file.SHA256.empty()) {
    Sha256& digest = state->digest.emplace();
    stages.push_back([&digest](std::span<std::uint8_t> bytes) -> Result<void> {
      digest.update(bytes);
      return {};
    });
  } else if (file.Kind == kKindImage) {
    if (file.Size > static_cast<std::int64_t>(kImageAttachmentBytes)) return fail(errCorruptAttachmentCopy);
    state->checkPicture = true;
  }
  stages.push_back([s = state.get()](std::span<std::uint8_t> bytes) { return s->store(bytes); });
  stages.push_back([s = state.get()](std::span<std::uint8_t>) { return s->startWriteBack(); });
  detail::ChunkPipeline::Options pool;
  pool.bufferSize = kStageBufferSize;
  pool.buffers = kStageBuffers;
  auto pipeline = detail::ChunkPipeline::start(std::move(stages), pool);
  if (!pipeline) return fail(pipeline.error());
  state->pipeline = std::move(*pipeline);
  if (file.Kind == kKindVoice) {
    state->form = Form::Voice;
    state->target = cache.voicePath(file.ID);
  }
  if (auto made = makeDirectory(cache.directory()); !made) return fail(made.error());
  auto temporary = createTemporary(cache.directory(), kTransferPrefix);
  if (!temporary) return fail(temporary.error());
  state->fd = std::move(temporary->first);
  state->temporary = std::move(temporary->second);
  if (state->form == Form::Voice) state->reserveSpace(file.Size);
  return AttachmentWriter(std::move(state));
}

AttachmentWriter::AttachmentWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
AttachmentWriter::AttachmentWriter(AttachmentWriter&&) noexcept = default;
AttachmentWriter& AttachmentWriter::operator=(AttachmentWriter&&) noexcept = default;
AttachmentWriter::~AttachmentWriter() = default;

Result<void> AttachmentWriter::write(ByteView chunk) {
  if (state_->failed) return fail(*state_->failed);
  if (state_->committed) return fail(errAttachmentSizeChanged);
  if (auto written = state_->write(chunk); !written) {
    state_->failed = written.error();
    state_->discard();
    return written;
  }
  return {};
}

Result<void> AttachmentWriter::commit() {
  if (state_->failed) return fail(*state_->failed);
  if (state_->committed) return {};
  if (auto done = state_->commit(); !done) {
    state_->failed = done.error();
    state_->discard();
    return done;
  }
  return {};
}

std::int64_t AttachmentWriter::written() const { return state_->count; }

}  // namespace mervik
