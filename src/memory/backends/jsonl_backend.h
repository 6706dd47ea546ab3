#pragma once
// JsonlBackend: the entries of an in-memory map mirrored in a JSON-lines file, one StoredEntry JSON text
// per line. The file is read once by create(); a put of a new id appends a line, a put that replaces an
// id and a delete that removes one rewrite the file (atomically, through a temporary file and a rename).
//
// File work is serialised and runs on the blocking pool. A write that fails leaves the map as it was,
// so map and file agree and the failed operation reports MemoryError::io. Reads never touch the file.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>

#include "memory/backends/entry_map.h"
#include "memory/memory_backend.h"

namespace travik::memory::backends {

class JsonlBackend final : public MemoryBackend {
 public:
  // A missing file is an empty store (created at the first put); a file that exists but cannot be read,
  // or is not UTF-8, is MemoryError::io. Lines that do not read are skipped with a warning.
  static asio::awaitable<MemoryOutcome<std::shared_ptr<JsonlBackend>>> create(std::filesystem::path path);

  asio::awaitable<MemoryOutcome<void>> put(StoredEntry entry) override;
  asio::awaitable<MemoryOutcome<std::optional<StoredEntry>>> get(std::string id) override;
  asio::awaitable<MemoryOutcome<bool>> remove(std::string id) override;
  asio::awaitable<MemoryOutcome<std::vector<StoredEntry>>> list() override;
  asio::awaitable<MemoryOutcome<std::uint64_t>> len() override;
  asio::awaitable<MemoryOutcome<std::vector<StoredEntry>>> search_by_bands(std::vector<std::string> bands,
                                                                           std::uint64_t limit) override;
  asio::awaitable<MemoryOutcome<std::vector<MemoryResult>>> rank_all(std::optional<Json> filter, std::uint64_t limit,
                                                                     ScoreFn score) override;

  const std::filesystem::path& path() const { return path_; }

  // Synchronous bodies, run on the blocking pool by the coroutines above.
  [[nodiscard]] static MemoryOutcome<std::shared_ptr<JsonlBackend>> create_blocking(std::filesystem::path path);
  [[nodiscard]] MemoryOutcome<void> put_blocking(StoredEntry entry);
  [[nodiscard]] MemoryOutcome<bool> remove_blocking(const std::string& id);

  explicit JsonlBackend(std::filesystem::path path) : path_(std::move(path)) {}

 private:
  std::filesystem::path path_;
  EntryMap entries_;
  std::mutex file_mutex_;  // every file write, and the map update that goes with it
};

// Parses the file's text into `map`, warning about each line that does not read.
void load_jsonl_text(std::string_view text, EntryMap& map);

}  // namespace travik::memory::backends
