/*
 * Turns texts and embedding vectors into fingerprints, passes the resulting records to a storage
 * backend, and has that backend rank entries for a query. Adding and semantic search share one
 * path: the model embeds the text, encode_embedding derives the codes, and the backend receives
 * them through put or rank_codes. Stored and query codes are comparable because both come from the
 * same seed and band count. Local search leaves the model out and compares text hashes alone.
 * Failures travel as Result values, and the first one ends the operation.
 */
#include "memory/memory.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>

#include "base/diag/diagnostics.h"
#include "base/uuid.h"
#include "llm/embedding_response.h"
#include "memory/hash/simhash.h"
#include "memory/search_codes.h"

namespace travik::memory {
namespace {

constexpr const char* kTarget = "travik_memory::memory";

// Diagnostics are emitted from a plain function: g++ 12 destroys the temporaries of an initializer list
// inside a coroutine twice.
void log_count(std::string_view message, std::string_view field, std::size_t count) {
  TRAVIK_DEBUG(kTarget, message, diag::field(field, count));
}

}  // namespace

// The profile holds the same seed that encode_embedding passes to embedding_simhash, so the ELID
// and the hex SimHash use the same hyperplanes. The backend must not be null, because the storage
// operations call through it; the embedder may be.
Memory::Memory(std::shared_ptr<llm::EmbeddingModel> embedder, std::shared_ptr<MemoryBackend> backend)
    : profile_{hash::kSimhashSeed}, backend_(std::move(backend)), embedder_(std::move(embedder)) {}

// The null embedder is what marks local mode for the checks in add and search.
std::shared_ptr<Memory> Memory::local(std::shared_ptr<MemoryBackend> backend) {
  return std::make_shared<Memory>(nullptr, std::move(backend));
}

// For example, 32 differing bits give 1 - 32 / 128 = 0.75; equal payloads give 1 and fully
// opposite ones 0.
Result<double, MemoryError> compute_elid_similarity(std::string_view a, std::string_view b) {
  auto distance = hash::elid_hamming_distance(a, b);
  if (!distance) return fail(MemoryError::elid(distance.error()));
  return 1.0 - static_cast<double>(*distance) / 128.0;
}

Result<EmbeddingCodes, MemoryError> Memory::encode_embedding(const std::vector<float>& vector) const {
  // The ELID comes first because it is the one step here that can fail; a rejected vector then
  // costs no plane sums.
  auto elid = hash::encode_elid(vector, profile_);
  if (!elid) return fail(MemoryError::elid(elid.error()));
  const hash::u128 simhash = hash::embedding_simhash(vector, hash::kSimhashSeed);
  // With kNumBands at 4, the 16 bytes split into chunks of 4, so two vectors share a band only
  // when all 32 of its bits agree.
  return EmbeddingCodes{std::move(*elid), hash::simhash_hex(simhash),
                        hash::simhash_bands(hash::simhash_bytes(simhash), kNumBands)};
}

asio::awaitable<Result<std::vector<std::string>, MemoryError>> Memory::add(std::vector<MemoryEntry> entries) const {
  std::vector<std::uint64_t> text_hashes;
  text_hashes.reserve(entries.size());
  // Hashed before the storing loop, which moves each text out of its entry.
  for (const MemoryEntry& entry : entries) text_hashes.push_back(hash::text_simhash(entry.text));

  std::vector<std::vector<float>> vectors;
  if (embedder_) {
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    for (const MemoryEntry& entry : entries) texts.push_back(entry.text);
    // The whole batch is embedded in one call before the first put, so a model failure leaves
    // nothing stored. The texts are copies, since the entries still need theirs.
    auto response = co_await embedder_->embed(std::move(texts));
    if (!response) co_return fail(MemoryError::embedding(response.error().display()));
    // A model that returns fewer vectors than texts would leave entries without fingerprints.
    if (response->embeddings.size() < entries.size()) {
      co_return fail(MemoryError::embedding("embedding model returned " + std::to_string(response->embeddings.size()) +
                                            " vectors for " + std::to_string(entries.size()) + " texts"));
    }
    // Vectors pair with entries by index; surplus ones are ignored.
    vectors = std::move(response->embeddings);
  }

  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    MemoryEntry& entry = entries[i];
    std::string id = entry.id.empty() ? Uuid::new_v4().to_string() : std::move(entry.id);
    // The id is copied because it is also returned after the put. Without a model, the vector
    // codes keep the empty values given here.
    StoredEntry stored{id, std::move(entry.text),    std::nullopt, std::nullopt, text_hashes[i],
                       {}, std::move(entry.metadata)};
    if (embedder_) {
      // Encoding runs inside the loop: if the vector at index 2 is rejected, entries 0 and 1 are
      // already stored, yet the caller gets the error and not their ids.
      auto codes = encode_embedding(vectors[i]);
      if (!codes) co_return fail(std::move(codes.error()));
      stored.elid = std::move(codes->elid);
      stored.simhash_hex = std::move(codes->simhash_hex);
      stored.bands = std::move(codes->bands);
    }
    auto put = co_await backend_->put(std::move(stored));
    if (!put) co_return fail(std::move(put.error()));
    ids.push_back(std::move(id));
  }
  log_count("added entries to memory", "count", ids.size());
  co_return ids;
}

asio::awaitable<Result<std::vector<MemoryResult>, MemoryError>> Memory::search(
    std::string query, std::uint64_t limit, std::optional<Json> metadata_filter) const {
  // Tested before the embedder, so a zero limit yields an empty list even in local mode.
  if (limit == 0) co_return std::vector<MemoryResult>{};
  if (!embedder_) co_return fail(MemoryError::no_embedder());
  // A named list: g++ 12 cannot keep an initializer list's array alive across a co_await expression.
  std::vector<std::string> texts;
  // Copied, because the query is hashed again for its text SimHash below.
  texts.push_back(query);
  auto response = co_await embedder_->embed(std::move(texts));
  if (!response) co_return fail(MemoryError::embedding(response.error().display()));
  if (response->embeddings.empty()) co_return fail(MemoryError::embedding("embedding model returned no vectors"));
  auto codes = encode_embedding(response->embeddings.front());
  if (!codes) co_return fail(std::move(codes.error()));
  SearchCodes search_codes;
  search_codes.elid = elid_code(codes->elid).value_or(0);
  // The fallback is not reached: simhash_hex writes exactly 32 hex digits, which fit 128 bits.
  search_codes.simhash = hash::parse_simhash_hex(codes->simhash_hex).value_or(0);
  search_codes.text_simhash = hash::text_simhash(query);
  search_codes.bands = std::move(codes->bands);
  auto ranked = co_await backend_->rank_codes(std::move(search_codes), std::move(metadata_filter), limit);
  if (!ranked) co_return fail(std::move(ranked.error()));
  std::vector<MemoryResult> results = std::move(*ranked);
  log_count("search complete", "results", results.size());
  co_return results;
}

asio::awaitable<Result<std::vector<MemoryResult>, MemoryError>> Memory::search_local(
    std::string query, std::uint64_t limit, std::optional<Json> metadata_filter) const {
  if (limit == 0) co_return std::vector<MemoryResult>{};
  // Only the text hash is needed, so this works with or without an embedder.
  auto ranked = co_await backend_->rank_codes(SearchCodes::for_text(hash::text_simhash(query)),
                                              std::move(metadata_filter), limit);
  if (!ranked) co_return fail(std::move(ranked.error()));
  std::vector<MemoryResult> results = std::move(*ranked);
  log_count("local search complete", "results", results.size());
  co_return results;
}

asio::awaitable<Result<std::optional<StoredEntry>, MemoryError>> Memory::get(std::string id) const {
  co_return co_await backend_->get(std::move(id));
}

asio::awaitable<Result<bool, MemoryError>> Memory::remove(std::string id) const {
  co_return co_await backend_->remove(std::move(id));
}

asio::awaitable<Result<std::uint64_t, MemoryError>> Memory::len() const { co_return co_await backend_->len(); }

}  // namespace travik::memory
