#pragma once
// LocalFileContentStore: content as files in one root directory. Bytes and streams are written to
// {root}/{id} or {root}/{id}.{ext} (root created 0700, files 0600, never following a link), each with no name at
// all where the file system allows it, else under a temporary name beside its final one, and linked or renamed
// into place when complete, so a failed or abandoned put leaves no file; a temporary file that a killed process
// left behind is removed when a store next opens the root. A local path is registered where it is, without
// copying. The id-to-path index lives only in memory: a new store over the same root knows none of the earlier
// handles. URLs and provider files are refused (Unsupported).
//
// remove() forgets the id and deletes the file only when this store wrote it under its root; a caller's
// own file, registered in place, is never deleted. fetch_stream() reads the file in chunks of at most
// 4096 bytes on the blocking pool, so memory stays flat whatever the file's size.
//
// Errors are Request errors naming the path and the I/O error ("LocalFileContentStore: write failed for
// '{}': {}" and its siblings); an unknown id is "internal: LocalFileContentStore: handle '{id}' not found".
// Thread-safe: one mutex over the index, held for the map access (and the file removal of remove()).

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "content/content_store.h"

namespace travik::content::stores {

class LocalFileContentStore final : public ContentStore {
 public:
  // Creates the root and its missing parents (mode 0700); an existing directory is fine. Fails with
  // "LocalFileContentStore: failed to create root '{}': {}".
  [[nodiscard]] static llm::LlmResult<std::shared_ptr<LocalFileContentStore>> create(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  std::string debug_string() const override;
  asio::awaitable<llm::LlmResult<llm::ContentHandle>> put(ContentBody body, ContentHint hint) override;
  asio::awaitable<llm::LlmResult<llm::ImageSource>> resolve(llm::ContentHandle handle) override;
  asio::awaitable<llm::LlmResult<std::string>> fetch_bytes(llm::ContentHandle handle) override;
  asio::awaitable<llm::LlmResult<ByteStream>> fetch_stream(llm::ContentHandle handle) override;
  asio::awaitable<llm::LlmResult<void>> remove(llm::ContentHandle handle) override;

  static constexpr std::size_t kChunkSize = 4096;

 private:
  struct IndexEntry {
    std::filesystem::path path;
    bool written_by_store = false;  // only such files are deleted
  };

  explicit LocalFileContentStore(std::filesystem::path root) : root_(std::move(root)) {}

  std::filesystem::path file_path(const std::string& id, const ContentHint& hint,
                                  std::optional<std::string_view> mime) const;
  [[nodiscard]] llm::LlmResult<std::filesystem::path> lookup(const std::string& id) const;
  void remember(const std::string& id, IndexEntry entry);

  asio::awaitable<llm::LlmResult<llm::ContentHandle>> put_bytes(std::string data, ContentHint hint);
  asio::awaitable<llm::LlmResult<llm::ContentHandle>> put_path(std::filesystem::path path, ContentHint hint);
  asio::awaitable<llm::LlmResult<llm::ContentHandle>> put_stream(ByteStream stream, ContentHint hint);

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, IndexEntry> index_;
};

}  // namespace travik::content::stores
