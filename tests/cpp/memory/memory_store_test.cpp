// The memory store's own rules: limits, modes, embedding calls, scoring rules and result order.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/runtime/runtime.h"
#include "memory/backends/in_memory_backend.h"
#include "memory/hash/simhash.h"
#include "memory/memory.h"
#include "support/memory_fakes.h"

namespace travik::memory {
namespace {

using runtime::block_on;

// Counts calls and hands back scripted candidates.
class ScriptedBackend final : public MemoryBackend {
 public:
  asio::awaitable<Result<void, MemoryError>> put(StoredEntry entry) override {
    ++calls;
    entries.push_back(std::move(entry));
    co_return Result<void, MemoryError>{};
  }
  asio::awaitable<Result<std::optional<StoredEntry>, MemoryError>> get(std::string) override {
    ++calls;
    co_return std::optional<StoredEntry>{};
  }
  asio::awaitable<Result<bool, MemoryError>> remove(std::string) override {
    ++calls;
    co_return false;
  }
  asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> list() override {
    ++calls;
    ++list_calls;
    co_return entries;
  }
  asio::awaitable<Result<std::uint64_t, MemoryError>> len() override {
    ++calls;
    co_return entries.size();
  }
  // Ignores the bands and the limit and returns the scripted list as it stands, so the tests
  // decide which candidates are scored and in what order they arrive.
  asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> search_by_bands(std::vector<std::string>,
                                                                                 std::uint64_t) override {
    ++calls;
    co_return band_candidates;
  }
  std::vector<StoredEntry> entries;
  std::vector<StoredEntry> band_candidates;
  // Every operation adds to calls, so zero proves that storage was not touched. list_calls
  // separately shows whether a search fell back to reading all entries.
  int calls = 0;
  int list_calls = 0;
};

// Starts with no embedding codes and a zero text fingerprint, so a test sets only the field whose
// scoring it examines.
StoredEntry candidate(std::string id) { return StoredEntry{id, "t", std::nullopt, std::nullopt, 0, {}, Json()}; }

TEST(MemoryStore, LimitZeroTouchesNothing) {
  auto embedder = std::make_shared<testing::WordEmbedder>();
  auto backend = std::make_shared<ScriptedBackend>();
  Memory full(embedder, backend);
  // A limit of 0 is answered before the query is embedded or the backend asked; the two zero
  // counters below prove both.
  EXPECT_TRUE(block_on(full.search("q", 0, std::nullopt))->empty());
  EXPECT_TRUE(block_on(full.search_local("q", 0, std::nullopt))->empty());
  EXPECT_EQ(embedder->calls, 0);
  EXPECT_EQ(backend->calls, 0);

  // The limit is checked before the missing embedder: a local memory answers limit 0 with an empty
  // list and refuses limit 1 with NoEmbedder.
  auto local = Memory::local(backend);
  EXPECT_TRUE(block_on(local->search("q", 0, std::nullopt))->empty());
  auto refused = block_on(local->search("q", 1, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), MemoryError::Kind::NoEmbedder);
}

TEST(MemoryStore, AddEmbedsOnceAndStoresFingerprints) {
  auto embedder = std::make_shared<testing::WordEmbedder>();
  auto backend = std::make_shared<ScriptedBackend>();
  Memory memory(embedder, backend);
  EXPECT_TRUE(block_on(memory.add({}))->empty());
  EXPECT_EQ(embedder->calls, 1);  // even for no entries
  EXPECT_EQ(embedder->last_count, 0u);

  auto local = Memory::local(backend);
  // Without an embedder there are no embedding codes and no bands, but the text fingerprint is
  // still stored because it is computed from the text alone.
  auto ids = block_on(local->add({MemoryEntry{"doc1", "abc", Json()}}));
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"doc1"});
  // A reference into the backend's vector, valid only until another put makes the vector grow.
  const StoredEntry& stored = backend->entries.back();
  EXPECT_FALSE(stored.elid);
  EXPECT_FALSE(stored.simhash_hex);
  EXPECT_TRUE(stored.bands.empty());
  // Pins the fingerprint of "abc". Stored fingerprints are compared with freshly computed ones, so
  // a changed hash would make existing entries score wrongly.
  EXPECT_EQ(stored.text_simhash, 0xe71fa2190541574bULL);
}

TEST(MemoryStore, EmbeddingFailures) {
  auto embedder = std::make_shared<testing::WordEmbedder>();
  auto backend = std::make_shared<ScriptedBackend>();
  Memory memory(embedder, backend);

  embedder->drop_vectors = 1;  // a model that returns fewer vectors than texts stores nothing
  // Two texts and one dropped vector give the "1 vectors for 2 texts" message. The count is
  // checked before the first put, so not even the entry that has a vector is stored.
  auto short_add = block_on(memory.add({MemoryEntry{"a", "x", Json()}, MemoryEntry{"b", "y", Json()}}));
  ASSERT_FALSE(short_add);
  EXPECT_EQ(short_add.error().display(), "embedding model error: embedding model returned 1 vectors for 2 texts");
  EXPECT_TRUE(backend->entries.empty());
  // A search embeds one text, so dropping one vector leaves none, and this case has its own
  // message.
  auto no_vector = block_on(memory.search("x", 1, std::nullopt));
  ASSERT_FALSE(no_vector);
  EXPECT_EQ(no_vector.error().display(), "embedding model error: embedding model returned no vectors");

  embedder->drop_vectors = 0;
  embedder->fail_with = "model down";
  auto failed = block_on(memory.add({MemoryEntry{"a", "x", Json()}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), MemoryError::Kind::Embedding);
  EXPECT_TRUE(backend->entries.empty());

  // The embedder succeeds here, but its 32 dimensions are refused when the vector is encoded, so
  // the error is an ELID error and not an embedding error.
  auto narrow = Memory(std::make_shared<testing::WordEmbedder>(32), backend);
  auto rejected = block_on(narrow.add({MemoryEntry{"a", "x", Json()}}));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().display(), "ELID error: Invalid dimension: got 32, expected range (64, 2048)");
}

TEST(MemoryStore, ScoringRulesAndOrder) {
  auto embedder = std::make_shared<testing::WordEmbedder>();
  auto backend = std::make_shared<ScriptedBackend>();
  Memory memory(embedder, backend);
  // Encodes the same vector that the search will get for "query", so a candidate carrying one of
  // these codes must score exactly 1.0.
  auto codes = memory.encode_embedding(embedder->vector_of("query"));
  ASSERT_TRUE(codes);

  StoredEntry same_elid = candidate("elid");
  same_elid.elid = codes->elid;
  // An elid that cannot be decoded is passed over and simhash_hex decides the score, here 1.0.
  StoredEntry bad_elid_good_hex = candidate("hex");
  bad_elid_good_hex.elid = "NOT-AN-ELID";
  bad_elid_good_hex.simhash_hex = codes->simhash_hex;
  // When both codes are present but unreadable the score is 0.0; the search neither fails nor
  // drops the entry.
  StoredEntry nothing_valid = candidate("zero");
  nothing_valid.elid = "bad";
  nothing_valid.simhash_hex = "xyz";
  // With neither code set, the text fingerprints are compared, and equal ones give 1.0.
  StoredEntry text_only = candidate("text");
  text_only.text_simhash = hash::text_simhash("query");
  StoredEntry tie_a = candidate("tie_a");
  tie_a.simhash_hex = "";
  StoredEntry tie_b = candidate("tie_b");
  tie_b.simhash_hex = "";

  // The full scores stand at positions 3, 5 and 6, mixed with zeros, so the expected order needs a
  // sort by score that is also stable: hex, text, elid, then zero, tie_a, tie_b.
  backend->band_candidates = {nothing_valid, tie_a, bad_elid_good_hex, tie_b, text_only, same_elid};
  auto hits = block_on(memory.search("query", 10, std::nullopt));
  ASSERT_TRUE(hits) << hits.error().display();
  std::vector<std::pair<std::string, double>> got;
  for (const auto& hit : *hits) got.emplace_back(hit.id, hit.score);
  const std::vector<std::pair<std::string, double>> want = {{"hex", 1.0},  {"text", 1.0},  {"elid", 1.0},
                                                            {"zero", 0.0}, {"tie_a", 0.0}, {"tie_b", 0.0}};
  EXPECT_EQ(got, want);  // equal scores keep the candidates' order
  EXPECT_EQ(backend->list_calls, 0);

  // The best candidate is found wherever the backend lists it, whatever the limit.
  auto best = block_on(memory.search("query", 1, std::nullopt));
  // The first candidate listed is "zero"; cutting to the limit before scoring would return it
  // instead of "hex".
  ASSERT_EQ(best->size(), 1u);
  EXPECT_EQ(best->front().id, "hex");

  // No band candidate: every listed entry is scored.
  backend->band_candidates.clear();
  backend->entries = {text_only};
  auto listed = block_on(memory.search("query", 3, std::nullopt));
  ASSERT_TRUE(listed);
  // The count was still 0 after the searches above, so listing everything happens only when the
  // band lookup finds nothing.
  EXPECT_EQ(backend->list_calls, 1);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, "text");
}

TEST(MemoryStore, LocalSearchScoresEveryEntryBeforeTheLimit) {
  auto backend = std::make_shared<backends::InMemoryBackend>();
  auto memory = Memory::local(backend);
  std::vector<MemoryEntry> entries;
  // Odd numbers get the kind that the filter asks for, so 25 of these notes compete with the
  // target, which is added last.
  for (int i = 0; i < 50; ++i) {
    entries.push_back(MemoryEntry{"n" + std::to_string(i), "unrelated note number " + std::to_string(i),
                                  Json::parse(i % 2 ? R"({"kind":"odd"})" : R"({"kind":"even"})")});
  }
  entries.push_back(MemoryEntry{"target", "the quick brown fox", Json::parse(R"({"kind":"odd"})")});
  ASSERT_TRUE(block_on(memory->add(entries)));
  auto hits = block_on(memory->search_local("the quick brown fox", 3, Json::parse(R"({"kind":"odd"})")));
  ASSERT_TRUE(hits);
  // The filter lets 26 entries through and the limit keeps 3. Applying the limit before scoring
  // could lose the target.
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ(hits->front().id, "target");
  // The query equals the stored text, so both fingerprints are the same and the score is exactly
  // 1.0.
  EXPECT_EQ(hits->front().score, 1.0);
  for (const auto& hit : *hits) EXPECT_EQ(hit.metadata.get()["kind"], "odd");
}

}  // namespace
}  // namespace travik::memory
