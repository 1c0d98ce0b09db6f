/*
 * Keeps the module file on disk and its reported state in step. A call to start launches one
 * thread running fetch, which lets download write and verify a temporary file and then publishes
 * the outcome under `mu_`. Meanwhile inspect answers from the shared status while that thread
 * runs, and otherwise judges the file itself. To end early, stop cancels the context and waits for
 * `running_` to fall, which fetch does as its last change of state.
 */
#include "isolation/model_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace mervik::isolation {

const Error errModuleMissing("Скачайте модуль распознавания голоса в настройках голоса");
const Error errModuleDamaged("Модуль повреждён. Скачайте его заново в настройках голоса");
const Error errSiteUnreachable("Не удалось подключиться к сайту Mervik. Проверьте соединение");
const Error errModuleSizeOnSite("Размер модуля на сайте не совпадает с ожидаемым");
const Error errModuleIntegrity("Загруженный модуль не прошёл проверку целостности");

namespace {

constexpr std::string_view kInterrupted = "Загрузка модуля прервана: ";
// Ends the body copy once one byte more than the module's size arrived; never shown.
const Error errBodyTooLong("the module body is longer than expected");

Error interrupted(const Error& cause) { return Error(std::string(kInterrupted) + cause.text(), cause); }
// Reads errno, so it has to be called directly after the failing system call, before anything else
// can overwrite it.
Error systemError(std::string what) { return Error(std::move(what) + ": " + std::strerror(errno)); }

// Joins seconds and nanoseconds into one number, so 2 s and 5 ns give 2000000005; two writes
// within the same second can still be told apart.
std::int64_t modifiedNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The lower-case hex SHA-256 of at most `limit` bytes of `fd` from its start, and how many there were.
Result<std::pair<std::string, std::int64_t>> hashFile(int fd, std::int64_t limit) {
  Sha256 hasher;
  std::array<std::uint8_t, 256 * 1024> buffer;
  std::int64_t total = 0;
  while (total < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(limit - total, buffer.size()));
    // Reading by position leaves the descriptor's own offset alone, so openModule hands out a file
    // still positioned at its start.
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("reading the module"));
    if (n == 0) break;
    hasher.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
    total += n;
  }
  return std::pair{hexEncode(hasher.finish()), total};
}

std::string randomDigits(std::size_t count) {
  std::string out;
  while (out.size() < count) {
    std::array<std::uint8_t, 16> random;
    randomFill(random);
    // 250 = 25 × 10: below it every digit is equally likely.
    for (auto b : random) {
      // A byte of 137 gives the digit 7, while 253 is skipped. The length test drops the bytes
      // left over once `count` digits are there.
      if (b < 250 && out.size() < count) out += static_cast<char>('0' + b % 10);
    }
  }
  return out;
}

HttpClientOptions downloadClient() {
  HttpClientOptions options;
  options.followRedirects = false;
  options.timeLimit = std::chrono::milliseconds(0);  // only the download's own limit applies
  return options;
}

}  // namespace

boost::json::object ModuleStatus::toJson() const {
  boost::json::object o;
  o["state"] = State;
  o["total"] = Total;
  o["received"] = Received;
  if (!Error.empty()) o["error"] = Error;
  return o;
}

ModelDownload::ModelDownload(ModuleSettings settings)
    : settings_(std::move(settings)), http_(downloadClient()) {
  status_ = {"missing", settings_.size, 0, ""};
}

ModelDownload::~ModelDownload() { stop(); }

Result<UniqueFd> ModelDownload::openModule() const {
  UniqueFd fd(::open(modulePath().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return fail(errModuleMissing);
    return fail(Error(errModuleDamaged.text(), systemError("opening the module")));
  }
  // One byte beyond the expected size is enough to expose a longer file: for a size of 100, at
  // most 101 bytes are read and a total of 101 fails the comparison.
  auto hashed = hashFile(fd.get(), settings_.size + 1);
  if (!hashed || hashed->second != settings_.size || hashed->first != settings_.digest) return fail(errModuleDamaged);
  return fd;
}

ModuleStatus ModelDownload::inspect() {
  std::lock_guard lock(mu_);
  if (running_) return status_;
  struct stat st {};
  // A file of another size counts as missing here without being hashed, whereas openModule reports
  // it as damaged.
  const bool present = ::stat(modulePath().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == settings_.size;
  if (!present) {
    verified_.reset();
    // An earlier error stays visible while there is no usable file, so a failed download is not
    // replaced by a plain "missing" on the next poll.
    if (status_.State != "error") status_ = {"missing", settings_.size, 0, ""};
    return status_;
  }
  const FileIdentity seen{st.st_dev, st.st_ino, modifiedNs(st)};
  // An empty `verified_` compares unequal to any identity, so the first look at a file leads to
  // the full hash. That runs under `mu_`, and other callers wait for it.
  if (verified_ != seen) {
    // A file that failed keeps its error without being hashed again on every poll.
    if (rejected_ == seen) return status_;
    auto fd = openModule();
    if (!fd) {
      rejected_ = seen;
      verified_.reset();
      status_ = {"error", settings_.size, 0, fd.error().text()};
      return status_;
    }
    verified_ = seen;
  }
  status_ = {"ready", settings_.size, settings_.size, ""};
  return status_;
}

ModuleStatus ModelDownload::start(const Context& ctx, const std::string& url) {
  if (auto now = inspect(); now.State == "ready" || now.State == "downloading") return now;
  std::lock_guard lock(mu_);
  // The lock was free between inspect and here, so another caller may have started a download in
  // the meantime.
  if (running_ || status_.State == "ready") return status_;
  // The previous task set its status last; all that is left of it is returning.
  if (task_.joinable()) task_.join();
  Context download = ctx.withTimeout(settings_.timeLimit);
  // Stored so that stop can cancel the same context the thread is given. State is set before the
  // thread starts, because fetch clears it again at its end.
  cancel_ = download;
  running_ = true;
  status_ = {"downloading", settings_.size, 0, ""};
  task_ = std::thread([this, download, url] { fetch(download, url); });
  return status_;
}

void ModelDownload::stop() {
  std::unique_lock lock(mu_);
  if (cancel_) cancel_->cancel();
  // The wait releases `mu_`, which fetch needs to publish its result. The thread is then moved out
  // and joined without the lock.
  doneChanged_.wait(lock, [this] { return !running_; });
  std::thread task = std::move(task_);
  lock.unlock();
  if (task.joinable()) task.join();
}

void ModelDownload::addReceived(std::size_t n) {
  std::lock_guard lock(mu_);
  status_.Received += static_cast<std::int64_t>(n);
}

void ModelDownload::fetch(Context ctx, std::string url) {
  auto result = download(ctx, url);
  struct stat st {};
  // Remembering the identity of the file just placed spares the next inspect a second hash. If
  // stat fails, the identity stays as it was and inspect decides for itself.
  const bool placed = result && ::stat(modulePath().c_str(), &st) == 0;
  std::lock_guard lock(mu_);
  cancel_.reset();
  if (result) {
    status_ = {"ready", settings_.size, settings_.size, ""};
    if (placed) verified_ = FileIdentity{st.st_dev, st.st_ino, modifiedNs(st)};
    rejected_.reset();
  } else {
    status_ = {"error", settings_.size, 0, result.error().text()};
  }
  running_ = false;
  doneChanged_.notify_all();
}

Result<void> ModelDownload::download(const Context& ctx, const std::string& url) {
  const std::int64_t limit = settings_.size + 1;
  std::optional<Error> ours;  // a failure decided here rather than by the transport
  bool answered = false;
  UniqueFd part;
  std::filesystem::path partPath;
  Sha256 hasher;
  std::int64_t received = 0;

  // Removes the temporary file on every return that leaves `partPath` set. It is declared after
  // `partPath`, so it is destroyed while the path still exists.
  struct RemovePart {
    const std::filesystem::path& path;
    ~RemovePart() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } removePart{partPath};

  HttpRequest request;
  request.url = url;
  request.receiveBufferSize = 256 * 1024;
  request.onHeaders = [&](int status, const HttpHeaders& headers) -> Result<void> {
    answered = true;
    if (status != 200) {
      ours = Error("Сайт Mervik вернул ошибку HTTP " + std::to_string(status));
      return fail(*ours);
    }
    // A missing length is accepted, as the received bytes are counted anyway. A present one must
    // be a number to its last character and equal the expected size, so a wrong file is refused
    // before its body is stored.
    if (auto length = headers.get("Content-Length")) {
      std::int64_t declared = -1;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
      if (ec != std::errc() || end != length->data() + length->size() || declared != settings_.size) {
        ours = errModuleSizeOnSite;
        return fail(*ours);
      }
    }
    std::error_code ec;
    std::filesystem::create_directories(settings_.folder, ec);
    // The chmod also narrows a folder that already existed, which create_directories leaves as it
    // is.
    if (ec || ::chmod(settings_.folder.c_str(), 0700) != 0) {
      ours = interrupted(Error("creating " + settings_.folder.string() + ": " + (ec ? ec.message() : std::strerror(errno))));
      return fail(*ours);
    }
    for (int attempt = 0; attempt < 16 && !part.valid(); ++attempt) {
      auto candidate = settings_.folder / (".voice-" + randomDigits(12) + ".part");
      // O_EXCL makes the open fail if the name exists, so no existing file is written over. Only
      // that failure leads to another name; other errors end the loop.
      part.reset(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (part.valid()) partPath = candidate;
      else if (errno != EEXIST) break;
    }
    if (!part.valid()) {
      ours = interrupted(systemError("creating the download file"));
      return fail(*ours);
    }
    return {};
  };
  request.bodySink = [&](ByteView chunk) -> Result<void> {
    // Caps the total at one byte over the module's size. With a size of 1000 and 990 bytes
    // received, a chunk of 50 has 11 bytes taken, and the shortfall ends the transfer.
    const auto take = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), limit - received));
    const std::uint8_t* at = chunk.data();
    for (std::size_t left = take; left > 0;) {
      const ssize_t n = ::write(part.get(), at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ours = interrupted(systemError("writing the download file"));
        return fail(*ours);
      }
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    hasher.update(chunk.first(take));
    received += static_cast<std::int64_t>(take);
    addReceived(take);
    if (take < chunk.size()) {
      ours = errBodyTooLong;
      return fail(*ours);
    }
    return {};
  };

  auto response = http_.send(ctx, std::move(request));
  if (!response) {
    if (!ours) return fail(answered ? interrupted(response.error()) : errSiteUnreachable);
    // A body that is too long goes on to the size comparison below, which turns it into the
    // integrity error the user sees. Other failures noted in `ours` are returned as they are.
    if (!ours->sameAs(errBodyTooLong)) return fail(*ours);
  }
  if (!part.valid()) return fail(errModuleIntegrity);  // an empty answer without a body call
  // The data is flushed and closed before the rename, so the final name is not given to a file
  // whose writing failed late.
  if (::fsync(part.get()) != 0 || part.close() != 0) return fail(interrupted(systemError("closing the download file")));
  if (received != settings_.size || hexEncode(hasher.finish()) != settings_.digest) return fail(errModuleIntegrity);
  if (::rename(partPath.c_str(), modulePath().c_str()) != 0) return fail(interrupted(systemError("placing the module")));
  // The file now has its final name; an empty path tells the cleanup that there is nothing to
  // remove.
  partPath.clear();
  return {};
}

}  // namespace mervik::isolation
