#pragma once
// JsonlBackend: the entries of an in-memory map mirrored in a JSON-lines file, one StoredEntry JSON text
// per line. create() reads the file; a put of a new id appends a line, a put that replaces an id and a
// delete that removes one rewrite the file (atomically, through a temporary file and a rename).
//
// Several backends, in this process or in others, may share one file: each mutation holds the file's
// exclusive lock (see jsonl_file.h) and first brings the map up to the file as it is then, reading only
// what was appended when nothing else changed, so no writer undoes another's acknowledged write. Reads
// are served from the map and never touch the file: another writer's changes show after this backend's
// next mutation.
//
// A killed append can leave a last line cut off part way: create() and every mutation cut such a line
// back to the last complete one, with a warning, and an append always starts on a fresh line. Temporary
// files of a killed rewrite are removed by create().
//
// File work is serialised and runs on the blocking pool. A write that fails leaves the map as the file
// is, and the failed operation reports MemoryError::io. A fork() waits for the file work and map update in
// progress, so a forked child gets the map whole and goes on with it.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/runtime/fork_hold.h"
#include "memory/backends/entry_map.h"
#include "memory/backends/jsonl_file.h"
#include "memory/memory_backend.h"

namespace travik::memory::backends {

class JsonlBackend final : public MemoryBackend, private runtime::ForkHold::Locks {
 public:
  // A missing file is an empty store (created at the first put); a file that exists but cannot be read,
  // or is not UTF-8, is MemoryError::io. Lines that do not read are skipped with a warning.
  static asio::awaitable<Result<std::shared_ptr<JsonlBackend>, MemoryError>> create(std::filesystem::path path);

  asio::awaitable<Result<void, MemoryError>> put(StoredEntry entry) override;
  asio::awaitable<Result<std::optional<StoredEntry>, MemoryError>> get(std::string id) override;
  asio::awaitable<Result<bool, MemoryError>> remove(std::string id) override;
  asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> list() override;
  asio::awaitable<Result<std::uint64_t, MemoryError>> len() override;
  asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> search_by_bands(std::vector<std::string> bands,
                                                                                 std::uint64_t limit) override;
  asio::awaitable<Result<std::vector<MemoryResult>, MemoryError>> rank_all(std::optional<Json> filter,
                                                                           std::uint64_t limit, ScoreFn score) override;
  asio::awaitable<Result<std::vector<MemoryResult>, MemoryError>> rank_codes(SearchCodes codes,
                                                                             std::optional<Json> filter,
                                                                             std::uint64_t limit) override;

  const std::filesystem::path& path() const { return path_; }

  // Synchronous bodies, run on the blocking pool by the coroutines above.
  [[nodiscard]] static Result<std::shared_ptr<JsonlBackend>, MemoryError> create_blocking(std::filesystem::path path);
  [[nodiscard]] Result<void, MemoryError> put_blocking(StoredEntry entry);
  [[nodiscard]] Result<bool, MemoryError> remove_blocking(const std::string& id);

  explicit JsonlBackend(std::filesystem::path path) : path_(std::move(path)) {}

 private:
  std::filesystem::path path_;
  EntryMap entries_;
  // Brings the map up to the locked file's content.
  [[nodiscard]] Result<void, MemoryError> sync_with_file(const LockedJsonlFile& file);

  std::mutex file_mutex_;               // every file access, and the map update and the fields below that go with it
  std::optional<JsonlFileState> seen_;  // the file as the map last matched it
  JsonlFilePin seen_pin_;               // holds that file, so that its inode number means it
  std::uint64_t seen_line_feeds_ = 0;   // line feeds in the file up to seen_->size

  void hold_for_fork() noexcept override;
  void release_after_fork() noexcept override;
  void renew_in_child() noexcept override;
  runtime::ForkHold fork_hold_{*this};  // last: enrolled once every member is made
};

// Parses the file's text into `map`, warning about each line that does not read; the text's first line
// is line `first_line` of the file.
void load_jsonl_text(std::string_view text, EntryMap& map, std::uint64_t first_line = 1);

}  // namespace travik::memory::backends
