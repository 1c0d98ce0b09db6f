#pragma once
// Where uploaded file contents live until every recipient has fetched them: in memory, or as
// files in a folder (written whole under a temporary name, then renamed). Thread-safe.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik::devserver {

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  [[nodiscard]] virtual Result<void> put(const std::string& id, const std::string& content) = 0;
  [[nodiscard]] virtual Result<std::string> get(const std::string& id) = 0;
  virtual void remove(const std::string& id) = 0;
  virtual void clear() = 0;
};

class MemoryBlobStore final : public BlobStore {
 public:
  [[nodiscard]] Result<void> put(const std::string& id, const std::string& content) override;
  [[nodiscard]] Result<std::string> get(const std::string& id) override;
  void remove(const std::string& id) override;
  void clear() override;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> blobs_;
};

// Ids must be plain names (the file buffer's are 24 hexadecimal digits).
class DirectoryBlobStore final : public BlobStore {
 public:
  // Creates the folder (mode 0700) when it is missing.
  [[nodiscard]] static Result<std::unique_ptr<DirectoryBlobStore>> open(std::filesystem::path dir);
  [[nodiscard]] Result<void> put(const std::string& id, const std::string& content) override;
  [[nodiscard]] Result<std::string> get(const std::string& id) override;
  void remove(const std::string& id) override;
  void clear() override;

 private:
  explicit DirectoryBlobStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace mervik::devserver
