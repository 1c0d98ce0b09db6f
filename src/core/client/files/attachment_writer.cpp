#include "core/client/files/attachment_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "core/attachment/file.hpp"
#include "core/attachment/image_check.hpp"
#include "core/attachment/voice_check.hpp"
#include "core/client/files/attachment_cache.hpp"
#include "core/client/files/detail/chunk_worker.hpp"
#include "platform/file_io.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "util/media_type.hpp"

namespace mervik {

const Error errCorruptAttachmentCopy("Получена повреждённая копия вложения");

namespace {

namespace fs = std::filesystem;

// A copy with a digest goes through two worker threads, so that the receive, the digest and the
// sealing with the writes overlap instead of adding up: SHA-256 is the slowest step of a
// download by far on CPUs without SHA instructions. Each worker's pool bounds what waits for it
// (buffers x size).
constexpr std::size_t kWorkerBufferSize = 1024 * 1024;
constexpr std::size_t kWorkerBuffers = 4;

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
  std::optional<Sha256> digest;
  // Feeds `digest` on its own thread; declared after it so that it stops first.
  std::unique_ptr<detail::ChunkWorker> hasher;
  // Runs store() on its own thread; while it exists, only that thread touches the form, the
  // cipher, the file descriptor and head, out and flushed (commit() takes them back after
  // draining it).
  std::unique_ptr<detail::ChunkWorker> storer;
  bool checkPicture = false;
  std::shared_ptr<const Aead> cipher;
  std::unique_ptr<AeadSealStream> seal;
  Bytes head;  // content seen while the form is undecided
  Bytes kept;  // the whole content, when the picture rule or a one-shot seal needs it
  Bytes out;   // file bytes not yet written
  std::int64_t count = 0;
  off_t flushed = 0;  // file bytes written so far
  std::optional<Error> failed;
  bool committed = false;

  ~State() { discard(); }

  void discard() {
    storer.reset();
    hasher.reset();
    fd.reset();
    if (!temporary.empty() && !committed) ::unlink(temporary.c_str());
    temporary.clear();
  }

  Result<void> flush() {
    if (out.empty()) return {};
    if (auto written = writeAll(fd.get(), out, temporary); !written) return written;
    // Starts writing these pages back now, so the final fsync has little left to wait for. Only
    // a hint: fsync still decides whether the copy is on disk.
    (void)::sync_file_range(fd.get(), flushed, static_cast<off_t>(out.size()), SYNC_FILE_RANGE_WRITE);
    flushed += static_cast<off_t>(out.size());
    out.clear();
    return {};
  }

  // Queues file bytes, writing them out once enough have gathered.
  Result<void> queue(ByteView data) {
    out.insert(out.end(), data.begin(), data.end());
    if (out.size() >= kAttachmentWriteBuffer) return flush();
    return {};
  }

  // Passes content bytes on in the chosen form.
  Result<void> emit(ByteView data) {
    switch (form) {
      case Form::Plain:
      case Form::Voice: return queue(data);
      case Form::Sealed: {
        const std::size_t at = out.size();
        out.resize(at + data.size());
        if (auto sealed = seal->update(data, std::span<std::uint8_t>(out).subspan(at)); !sealed) return sealed;
        if (out.size() >= kAttachmentWriteBuffer) return flush();
        return {};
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
    } else {
      auto chosen = cache->cipherForCache(true);
      if (!chosen) return fail(chosen.error());
      cipher = std::move(*chosen);
      target = cache->encryptedPath(file.ID);
      seal = cipher->sealStream(asBytes(file.ID));
      if (seal) {
        form = Form::Sealed;
        if (auto queued = queue(kAttachmentMagic); !queued) return queued;
        if (auto queued = queue(seal->nonce()); !queued) return queued;
      } else {
        form = Form::Whole;
      }
    }
    Bytes first = std::move(head);
    head = {};
    return emit(first);
  }

  Result<void> write(ByteView chunk) {
    // A copy whose download has ended is abandoned, whether or not the worker made it wait.
    if (auto ended = ctx.err()) return fail(*ended);
    if (static_cast<std::uint64_t>(file.Size - count) < chunk.size()) return fail(errAttachmentSizeChanged);
    count += static_cast<std::int64_t>(chunk.size());
    if (hasher) {
      if (auto fed = hasher->feed(ctx, chunk); !fed) return fed;
    }
    if (checkPicture) kept.insert(kept.end(), chunk.begin(), chunk.end());
    if (storer) return storer->feed(ctx, chunk);
    return store(chunk);
  }

  // Puts content bytes into the copy, choosing its form once enough have come.
  Result<void> store(ByteView chunk) {
    if (form != Form::Undecided) return emit(chunk);
    head.insert(head.end(), chunk.begin(), chunk.end());
    if (head.size() >= std::min<std::uint64_t>(kMediaSniffLength, static_cast<std::uint64_t>(file.Size))) {
      return decide();
    }
    return {};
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
    if (hasher) {
      if (auto drained = hasher->drain(ctx); !drained) return drained;
      hasher.reset();  // its thread and buffers are not needed any more
      if (hexEncode(digest->finish()) != file.SHA256) return fail(errCorruptAttachmentCopy);
    } else if (checkPicture) {
      if (!validImageAttachment(kept)) return fail(errCorruptAttachmentCopy);
    } else if (form == Form::Voice) {
      if (auto flushed = flush(); !flushed) return flushed;
      if (!validVoiceFile()) return fail(errCorruptAttachmentCopy);
    }
    return {};
  }

  Result<void> commit() {
    if (auto ended = ctx.err()) return fail(*ended);
    if (count != file.Size) return fail(errAttachmentSizeChanged);
    if (storer) {
      if (auto drained = storer->drain(ctx); !drained) return drained;
      storer.reset();
    }
    if (form == Form::Undecided) {
      if (auto decided = decide(); !decided) return decided;
    }
    // The copy goes to disk while the digest worker finishes its last buffers; nothing takes a
    // cache name before the check below has passed.
    if (form == Form::Sealed) {
      auto tag = seal->finish();
      if (!tag) return fail(tag.error());
      if (auto queued = queue(*tag); !queued) return queued;
    } else if (form == Form::Whole) {
      if (auto queued = queue(sealAttachmentFile(*cipher, file.ID, kept)); !queued) return queued;
    }
    if (auto flushed = flush(); !flushed) return flushed;
    if (auto synced = syncFile(fd.get(), temporary); !synced) return synced;
    if (auto checked = check(); !checked) return checked;
    kept = {};
    if (auto closed = closeFile(fd, temporary); !closed) return closed;
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(fileError("rename", target, errno));
    committed = true;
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
  if (!file.SHA256.empty()) {
    Sha256& digest = state->digest.emplace();
    auto hasher = detail::ChunkWorker::start(
        [&digest](ByteView bytes) -> Result<void> {
          digest.update(bytes);
          return {};
        },
        kWorkerBufferSize, kWorkerBuffers);
    if (!hasher) return fail(hasher.error());
    state->hasher = std::move(*hasher);
    auto storer = detail::ChunkWorker::start([s = state.get()](ByteView bytes) { return s->store(bytes); },
                                             kWorkerBufferSize, kWorkerBuffers);
    if (!storer) return fail(storer.error());
    state->storer = std::move(*storer);
  } else if (file.Kind == kKindImage) {
    if (file.Size > static_cast<std::int64_t>(kImageAttachmentBytes)) return fail(errCorruptAttachmentCopy);
    state->checkPicture = true;
  }
  if (file.Kind == kKindVoice) {
    state->form = Form::Voice;
    state->target = cache.voicePath(file.ID);
  }
  if (auto made = makeDirectory(cache.directory()); !made) return fail(made.error());
  auto temporary = createTemporary(cache.directory(), kTransferPrefix);
  if (!temporary) return fail(temporary.error());
  state->fd = std::move(temporary->first);
  state->temporary = std::move(temporary->second);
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
