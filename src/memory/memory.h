#pragma once
// Memory: the memory store applications use. It fingerprints each text (text SimHash always; with an
// embedding model also the ELID, the 128-bit embedding SimHash and four LSH bands), hands StoredEntry
// records to a MemoryBackend, and answers similarity searches with scores in [0, 1], best first.
//
// Immutable after construction and shared by std::shared_ptr; every operation may run concurrently and
// is ordered only by the backend's own locking.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/fwd.h"
#include "llm/embedding_model.h"
#include "memory/hash/elid.h"
#include "memory/memory_backend.h"
#include "memory/memory_error.h"
#include "memory/stored_entry.h"

namespace travik::memory {

// The three fingerprints of one embedding vector.
struct EmbeddingCodes {
  std::string elid;
  std::string simhash_hex;
  std::vector<std::string> bands;
};

class Memory {
 public:
  static constexpr std::size_t kNumBands = 4;

  // Full mode: semantic search through the model, and local search.
  Memory(std::shared_ptr<llm::EmbeddingModel> embedder, std::shared_ptr<MemoryBackend> backend);
  // Local mode: text SimHash only; search() fails with MemoryError::no_embedder.
  static std::shared_ptr<Memory> local(std::shared_ptr<MemoryBackend> backend);

  // Identifiers stored, in input order; an empty id gets a fresh UUID. Stops at the first failing entry
  // (earlier entries stay stored).
  asio::awaitable<Result<std::vector<std::string>, MemoryError>> add(std::vector<MemoryEntry> entries) const;
  // Semantic search. Every band candidate (every entry when no band matches) is filtered and scored
  // before the best `limit` are kept, so the best match never depends on the backend's order.
  asio::awaitable<Result<std::vector<MemoryResult>, MemoryError>> search(std::string query, std::uint64_t limit,
                                                                         std::optional<Json> metadata_filter) const;
  // Search by text SimHash over every entry.
  asio::awaitable<Result<std::vector<MemoryResult>, MemoryError>> search_local(
      std::string query, std::uint64_t limit, std::optional<Json> metadata_filter) const;
  asio::awaitable<Result<std::optional<StoredEntry>, MemoryError>> get(std::string id) const;
  asio::awaitable<Result<bool, MemoryError>> remove(std::string id) const;
  asio::awaitable<Result<std::uint64_t, MemoryError>> len() const;

  [[nodiscard]] Result<EmbeddingCodes, MemoryError> encode_embedding(const std::vector<float>& vector) const;

  bool has_embedder() const { return embedder_ != nullptr; }
  const std::shared_ptr<MemoryBackend>& backend() const { return backend_; }
  const std::shared_ptr<llm::EmbeddingModel>& embedder() const { return embedder_; }

 private:
  hash::ElidProfile profile_;
  std::shared_ptr<MemoryBackend> backend_;
  std::shared_ptr<llm::EmbeddingModel> embedder_;
};

// ELID similarity, 1 - distance / 128; a comparison failure as MemoryError::elid.
[[nodiscard]] Result<double, MemoryError> compute_elid_similarity(std::string_view a, std::string_view b);

}  // namespace travik::memory
