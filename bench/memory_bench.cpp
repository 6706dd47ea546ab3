// Memory store speed: top-10 search over 100,000 entries of 384 dimensions on the in-memory backend
// (through the band index, and the fallback that scores every entry), the embedding SimHash of one
// vector, and add throughput per backend. Valkey runs when REDIS_URL names a server.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/runtime/runtime.h"
#include "llm/embedding_response.h"
#include "memory/backends/in_memory_backend.h"
#include "memory/backends/jsonl_backend.h"
#include "memory/hash/elid.h"
#include "memory/hash/simhash.h"
#include "memory/memory.h"
#include "memory/valkey/valkey_backend.h"

namespace {

using namespace travik;
using namespace travik::memory;
using runtime::block_on;

// Measures search, fingerprinting and adding in the memory store with made-up vectors in place of
// a model. The search benchmarks share one fixture, filled on first use, and only read from its
// backend, so their order does not matter. The add benchmarks each hand a backend of their own to
// run_adds, which holds the common loop. Random data comes from generators with fixed seeds, so
// repeated runs work on the same input.
constexpr std::size_t kDims = 384;
constexpr std::size_t kEntries = 100000;

// Returns one fixed vector per text: the benchmark measures the store, not a model.
class FixedEmbedder final : public llm::EmbeddingModel {
 public:
  // Takes the vector by value and moves it into place, so its length also sets what dimensions()
  // reports.
  explicit FixedEmbedder(std::vector<float> vector) : vector_(std::move(vector)) {}
  std::string model_id() const override { return "fixed"; }
  std::size_t dimensions() const override { return vector_.size(); }
  asio::awaitable<llm::LlmResult<llm::EmbeddingResponse>> embed(std::vector<std::string> texts) override {
    llm::EmbeddingResponse response;
    // One copy per input text keeps the reply the same length as the request. The text itself is
    // ignored, so a search for any string uses the fixed vector.
    response.embeddings.assign(texts.size(), vector_);
    co_return response;
  }

 private:
  std::vector<float> vector_;
};

// Draws each component from a standard normal distribution. The generator is the caller's and
// advances with each call, so a second call on the same one gives a different vector.
std::vector<float> random_vector(std::mt19937_64& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDims);
  for (float& x : v) x = normal(rng);
  return v;
}

// Builds a stored entry around a given 128-bit fingerprint without calling an embedder. The
// encoded id, the hex form and the bands are all derived from that one value and so agree with
// each other; the text fingerprint comes from the same string as the stored text, which local
// search depends on.
StoredEntry entry_with_hash(std::size_t i, hash::u128 simhash) {
  const auto bytes = hash::simhash_bytes(simhash);
  // Two leading bytes plus the 16 bytes of the fingerprint make 18, hence the copy starting at
  // offset 2.
  std::array<std::uint8_t, 18> elid_bytes{0x01, 0x00};
  std::copy(bytes.begin(), bytes.end(), elid_bytes.begin() + 2);
  return StoredEntry{"doc-" + std::to_string(i),
                     "stored text number " + std::to_string(i),
                     hash::base32hex_encode(elid_bytes),
                     hash::simhash_hex(simhash),
                     hash::text_simhash("stored text number " + std::to_string(i)),
                     hash::simhash_bands(bytes, Memory::kNumBands),
                     Json()};
}

// 100,000 stored entries; 1% lie near the query (a few bits flipped), so they share bands with it. The
// stored fingerprints are made from bits directly: deriving 100,000 real SimHashes would take minutes
// and the search cost does not depend on how the bits were made.
struct SearchFixture {
  // Must stay declared before memory: members are initialized in declaration order, and the
  // embedder below copies this vector.
  std::vector<float> query = [] {
    std::mt19937_64 rng(7);
    return random_vector(rng);
  }();
  std::shared_ptr<backends::InMemoryBackend> backend = std::make_shared<backends::InMemoryBackend>();
  Memory memory{std::make_shared<FixedEmbedder>(query), backend};

  SearchFixture() {
    // Uses the same vector that the fixture's embedder returns, so the entries planted around this
    // fingerprint are the ones a search through memory should find.
    const hash::u128 near = hash::embedding_simhash(query, hash::kSimhashSeed);
    std::mt19937_64 rng(11);
    for (std::size_t i = 0; i < kEntries; ++i) {
      hash::u128 bits = (hash::u128{rng()} << 64) | rng();
      // Every hundredth index gives 1,000 planted entries among the 100,000, far more than the ten
      // that a search asks for.
      if (i % 100 == 0) {
        bits = near;
        // Flipping the same position twice restores it, so an entry differs from the query in at
        // most 8 bits, and possibly in 6 or fewer.
        for (int flip = 0; flip < 8; ++flip) bits ^= hash::u128{1} << (rng() % 128);
      }
      (void)block_on(backend->put(entry_with_hash(i, bits)));
    }
  }
};

// The static is built on the first call, so a run filtered to other benchmarks skips the costly
// fill. Callers fetch it before their loop, which keeps the fill out of the timing.
SearchFixture& search_fixture() {
  static SearchFixture fixture;
  return fixture;
}

void BM_SearchTop10_InMemory100k(benchmark::State& state) {
  auto& fixture = search_fixture();
  for (auto _ : state) {
    auto hits = block_on(fixture.memory.search("query", 10, std::nullopt));
    // With 1,000 near entries stored, fewer than ten hits means that the search did not work, and
    // its time would be meaningless.
    if (!hits || hits->size() != 10) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SearchTop10_InMemory100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// No band matches: every entry is listed and scored.
void BM_SearchTop10_InMemory100k_NoBandMatch(benchmark::State& state) {
  auto& fixture = search_fixture();
  std::mt19937_64 rng(99);
  // A second store over the same backend, differing only in its query vector, so the entries need
  // not be added again.
  Memory far(std::make_shared<FixedEmbedder>(random_vector(rng)), fixture.backend);
  for (auto _ : state) {
    auto hits = block_on(far.search("query", 10, std::nullopt));
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SearchTop10_InMemory100k_NoBandMatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchLocalTop10_InMemory100k(benchmark::State& state) {
  auto& fixture = search_fixture();
  auto local = Memory::local(fixture.backend);
  for (auto _ : state) {
    // This is the exact text of entry 4242, so the stored text fingerprint of at least one entry
    // equals that of the query.
    auto hits = block_on(local->search_local("stored text number 4242", 10, std::nullopt));
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SearchLocalTop10_InMemory100k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmbeddingSimhash384(benchmark::State& state) {
  std::mt19937_64 rng(3);
  const auto v = random_vector(rng);
  for (auto _ : state) benchmark::DoNotOptimize(hash::embedding_simhash(v, hash::kSimhashSeed));
}
BENCHMARK(BM_EmbeddingSimhash384)->Unit(benchmark::kMicrosecond);

// Adds batches of 100 entries through the store; items/s is entries stored per second.
void run_adds(benchmark::State& state, const std::shared_ptr<MemoryBackend>& backend, bool embed) {
  std::mt19937_64 rng(5);
  // Without an embedder the store has no vectors to compute, which separates the local runs from
  // the embedded one.
  Memory memory(embed ? std::make_shared<FixedEmbedder>(random_vector(rng)) : nullptr, backend);
  // Kept outside the loop so that ids stay unique within a run: the first batch takes id-0 to
  // id-99, the second starts at id-100. The store therefore grows as the run goes on.
  std::size_t next = 0;
  for (auto _ : state) {
    // Rebuilt each round because add consumes it by move; building the 100 entries is thus part of
    // the measured time.
    std::vector<MemoryEntry> batch;
    for (int i = 0; i < 100; ++i) {
      batch.push_back(MemoryEntry{"id-" + std::to_string(next++), "some text to remember", Json()});
    }
    auto ids = block_on(memory.add(std::move(batch)));
    if (!ids) state.SkipWithError(ids.error().display().c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100);
}

void BM_Add_InMemory_Local(benchmark::State& state) {
  run_adds(state, std::make_shared<backends::InMemoryBackend>(), false);
}
BENCHMARK(BM_Add_InMemory_Local)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Add_InMemory_Embedded384(benchmark::State& state) {
  run_adds(state, std::make_shared<backends::InMemoryBackend>(), true);
}
BENCHMARK(BM_Add_InMemory_Embedded384)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Add_Jsonl_Local(benchmark::State& state) {
  // The process id keeps simultaneous runs in separate directories. Removing the directory
  // afterwards means that a repeated call starts from an empty file.
  const auto dir = std::filesystem::temp_directory_path() / ("travik-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto backend = block_on(backends::JsonlBackend::create(dir / "memory.jsonl"));
  run_adds(state, *backend, false);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Add_Jsonl_Local)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Add_Valkey_Local(benchmark::State& state) {
  const char* url = std::getenv("REDIS_URL");
  if (url == nullptr) {
    state.SkipWithError("set REDIS_URL to a redis-server to run");
    // SkipWithError does not leave the function by itself, so the return is needed before the null
    // url is used.
    return;
  }
  auto backend = memory::valkey::ValkeyBackend::create(url, "bench:" + std::to_string(getpid()) + ":");
  run_adds(state, *backend, false);
}
BENCHMARK(BM_Add_Valkey_Local)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
