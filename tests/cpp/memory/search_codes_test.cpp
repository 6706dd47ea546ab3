// Searches over the backends that keep entries' codes in memory give exactly what scoring every entry from
// its stored texts gives: the same hits, scores, order and ties, with and without band matches, filters,
// replaced and removed entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/runtime/runtime.h"
#include "memory/backends/in_memory_backend.h"
#include "memory/backends/jsonl_backend.h"
#include "memory/backends/retry_backend.h"
#include "memory/hash/elid.h"
#include "memory/hash/simhash.h"
#include "memory/memory.h"
#include "memory/metadata_filter.h"
#include "support/memory_fakes.h"
#include "support/mock_http.h"

namespace travik::memory {
namespace {

using runtime::block_on;
using Hits = std::vector<std::pair<std::string, double>>;

// The scoring read from the entries' texts, one entry at a time.
double text_score(const StoredEntry& entry, const EmbeddingCodes& query, std::uint64_t query_text_hash) {
  // A query hash that does not parse counts as 0, so stored hashes are still compared with
  // something and scoring never stops on it.
  const hash::u128 query_hash = hash::parse_simhash_hex(query.simhash_hex).value_or(0);
  auto simhash_score = [&] {
    // Missing, empty and unreadable hashes all score 0.0 here; none of them falls on to the text
    // hash.
    if (!entry.simhash_hex || entry.simhash_hex->empty()) return 0.0;
    auto stored = hash::parse_simhash_hex(*entry.simhash_hex);
    return stored ? hash::simhash_similarity(query_hash, *stored) : 0.0;
  };
  // The order of the cases decides the score. An elid comes first; one that gives no distance
  // drops to the SimHash, and to 0.0 when there is none, but not to the text hash.
  if (entry.elid) {
    auto distance = hash::elid_hamming_distance(*entry.elid, query.elid);
    // The code has 128 bits, so a distance of 32 scores 1 - 32/128 = 0.75 and equal codes score
    // 1.0.
    if (distance) return 1.0 - static_cast<double>(*distance) / 128.0;
    return simhash_score();
  }
  // A present but empty hash still takes this branch and scores 0.0. The text hash below is for
  // entries with neither code.
  if (entry.simhash_hex) return simhash_score();
  return hash::text_simhash_similarity(query_text_hash, entry.text_simhash);
}

// Band candidates in id order (every entry when none shares a band), filtered, stably sorted, cut.
Hits expected_hits(const std::map<std::string, StoredEntry>& stored, const EmbeddingCodes* query,
                   std::uint64_t query_text_hash, const std::optional<Json>& filter, std::size_t limit) {
  std::vector<const StoredEntry*> candidates;
  if (query) {
    for (const auto& [id, entry] : stored) {
      // Bands are compared position by position up to the shorter list, so an entry without bands
      // cannot match here.
      for (std::size_t i = 0; i < std::min(entry.bands.size(), query->bands.size()); ++i) {
        if (entry.bands[i] == query->bands[i]) {
          candidates.push_back(&entry);
          // One shared band is enough; going on would list the entry twice and duplicate its hit.
          break;
        }
      }
    }
  }
  // The widening to every entry happens before the filter. If some entries share a band and the
  // filter then rejects them all, the result is empty and not widened. A null query also lands
  // here, as it has no bands to compare.
  if (candidates.empty()) {
    for (const auto& [id, entry] : stored) candidates.push_back(&entry);
  }
  Hits hits;
  for (const StoredEntry* entry : candidates) {
    // Filtering ahead of the cut means that the limit counts matching entries alone.
    if (filter && !metadata_matches(entry->metadata.get(), *filter)) continue;
    const double score = query ? text_score(*entry, *query, query_text_hash)
                               : hash::text_simhash_similarity(query_text_hash, entry->text_simhash);
    hits.emplace_back(entry->id, score);
  }
  // The candidates arrive in the map's id order and the stable sort keeps it among equal scores.
  // Ids compare as strings, so with equal scores "id10" comes before "id2".
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

// A failed search is recorded as a test failure and read as no hits, so the remaining combinations
// still run.
Hits hits_of(const Result<std::vector<MemoryResult>, MemoryError>& results) {
  Hits hits;
  if (!results) {
    ADD_FAILURE() << results.error().display();
    return hits;
  }
  for (const auto& hit : *results) hits.emplace_back(hit.id, hit.score);
  return hits;
}

// Puts the 16 bytes of the code behind a two-byte prefix and encodes all 18 as base32hex, the form
// that text_score measures distances on.
std::string elid_of(hash::u128 code) {
  const auto bytes = hash::simhash_bytes(code);
  std::array<std::uint8_t, 18> elid{0x01, 0x00};
  std::copy(bytes.begin(), bytes.end(), elid.begin() + 2);
  return hash::base32hex_encode(elid);
}

// Entries of every scoring kind, many near the query (sharing bands with it, or at equal distances).
StoredEntry random_entry(std::mt19937_64& rng, hash::u128 near, std::uint64_t near_text) {
  // The same bit can be drawn twice and flip back, so the count is an upper bound on the distance.
  auto flip = [&](hash::u128 code, int bits) {
    for (int i = 0; i < bits; ++i) code ^= hash::u128{1} << (rng() % 128);
    return code;
  };
  // One code in three is fully random; the others lie at most 11 bits from the query's, so their
  // elid scores are at least 1 - 11/128, about 0.914, and ties are frequent.
  const hash::u128 code =
      rng() % 3 == 0 ? ((hash::u128{rng()} << 64) | rng()) : flip(near, static_cast<int>(rng() % 12));
  const std::uint64_t text = near_text ^ (std::uint64_t{1} << (rng() % 64)) ^ (rng() % 2 ? rng() : 0);
  // With 300 possible ids and 120 puts a round, many puts replace an earlier entry, often with one
  // of another scoring kind.
  StoredEntry entry{"id" + std::to_string(rng() % 300), "text", std::nullopt, std::nullopt, text, {}, Json()};
  switch (rng() % 8) {
    case 0:
    case 1:
    case 2: entry.elid = elid_of(code); break;
    case 3: entry.elid = elid_of(code).substr(1); break;  // does not decode
    case 4: entry.simhash_hex = hash::simhash_hex(code); break;
    case 5: entry.simhash_hex = rng() % 2 ? "" : "not hex"; break;
    case 6:
      // The unreadable elid sends scoring to the SimHash, which is valid here, unlike in the two
      // cases above.
      entry.elid = "bad";
      entry.simhash_hex = hash::simhash_hex(code);
      break;
    default: break;  // text SimHash only
  }
  // Half the entries get no bands, whatever their scoring kind, so a close entry can be left out
  // of the candidates when another one shares a band.
  if (rng() % 2) entry.bands = hash::simhash_bands(hash::simhash_bytes(code), Memory::kNumBands);
  if (rng() % 4) entry.metadata = Json{{"group", static_cast<int>(rng() % 3)}};
  return entry;
}

TEST(MemorySearchCodes, InMemoryCodesRankAsTheStoredTexts) {
  auto embedder = std::make_shared<testing::WordEmbedder>(128);
  // Declared before the backends, so the directory is destroyed after the backend that keeps its
  // file there.
  testing::TempDir dir;
  std::vector<std::pair<std::string, std::shared_ptr<MemoryBackend>>> backends = {
      {"in-memory", std::make_shared<backends::InMemoryBackend>()},
      {"jsonl", *block_on(backends::JsonlBackend::create(dir.path() / "memory.jsonl"))},
      // Scores each listed entry from its texts through the default path.
      {"retry", std::make_shared<backends::RetryMemoryBackend>(std::make_shared<backends::InMemoryBackend>(),
                                                               retry::RetryConfig{})},
  };
  // Entries gather near the first three; the last shares no band with any.
  const std::vector<std::string> queries = {"alpha beta", "gamma", "alpha beta gamma delta", "zeta eta theta"};
  const Memory probe(embedder, backends.front().second);

  // The fixed seed repeats the same sequence of entries and removals on each run, so a failure can
  // be reproduced.
  std::mt19937_64 rng(20261217);
  std::map<std::string, StoredEntry> stored;
  for (int round = 0; round < 6; ++round) {
    // Six rounds modulo 3 visit the first three queries twice and leave out the fourth.
    const auto near = probe.encode_embedding(embedder->vector_of(queries[round % 3]));
    ASSERT_TRUE(near);
    const hash::u128 near_code = *hash::parse_simhash_hex(near->simhash_hex);
    const std::uint64_t near_text = hash::text_simhash(queries[round % 3]);
    for (int i = 0; i < 120; ++i) {
      // The entry is drawn once and given to each backend and to the map, so all of them hold the
      // same data.
      StoredEntry entry = random_entry(rng, near_code, near_text);
      for (auto& [name, backend] : backends) ASSERT_TRUE(block_on(backend->put(entry))) << name;
      stored.insert_or_assign(entry.id, entry);
    }
    // The drawn id may be absent. The assertion checks that the call succeeded, not that something
    // was removed, just as erase accepts a missing key.
    for (int i = 0; i < 15; ++i) {
      const std::string id = "id" + std::to_string(rng() % 300);
      for (auto& [name, backend] : backends) ASSERT_TRUE(block_on(backend->remove(id))) << name;
      stored.erase(id);
    }

    for (const std::string& query : queries) {
      const auto codes = probe.encode_embedding(embedder->vector_of(query));
      ASSERT_TRUE(codes);
      const std::uint64_t text_hash = hash::text_simhash(query);
      // Small limits cut through groups of equal scores, where a wrong tie order shows; 10000
      // exceeds the 300 possible ids and returns every match.
      for (const std::size_t limit : {std::size_t{1}, std::size_t{5}, std::size_t{40}, std::size_t{10000}}) {
        for (const std::optional<Json>& filter : {std::optional<Json>(), std::optional<Json>(Json{{"group", 1}})}) {
          const Hits want = expected_hits(stored, &*codes, text_hash, filter, limit);
          // The null query makes the expectation skip bands and codes and rank by text hash alone,
          // which is what search_local must give.
          const Hits want_local = expected_hits(stored, nullptr, text_hash, filter, limit);
          for (auto& [name, backend] : backends) {
            const Memory memory(embedder, backend);
            SCOPED_TRACE(name + " / " + query + " / limit " + std::to_string(limit));
            // The pairs are compared with exact equality, scores included, so a backend must reach
            // the same double and not just a close one.
            EXPECT_EQ(hits_of(block_on(memory.search(query, limit, filter))), want);
            EXPECT_EQ(hits_of(block_on(memory.search_local(query, limit, filter))), want_local);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace travik::memory
