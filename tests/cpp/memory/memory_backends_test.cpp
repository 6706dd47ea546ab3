// Every backend through one table of put / get / search / delete / count, and the memory store on top of
// each: the in-memory map, the JSON-lines file, the retry wrapper, a real redis-server and the Upstash mock.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/runtime/runtime.h"
#include "memory/backends/in_memory_backend.h"
#include "memory/backends/jsonl_backend.h"
#include "memory/backends/retry_backend.h"
#include "memory/memory.h"
#include "memory/valkey/upstash_backend.h"
#include "memory/valkey/valkey_backend.h"
#include "support/memory_fakes.h"
#include "support/mock_http.h"
#include "support/redis_server.h"

namespace travik::memory {
namespace {

using runtime::block_on;

// One backend under test, with whatever keeps it alive (a directory, a server).
struct BackendUnderTest {
  // Null when skip is set, so skip has to be looked at before the backend is used.
  std::shared_ptr<MemoryBackend> backend;
  // Typed as void so that a directory, a server or a mock all fit; shared_ptr still runs the right
  // destructor for what it was made from.
  std::shared_ptr<void> keep_alive;
  std::string skip;  // non-empty: the environment lacks what the backend needs
};

struct BackendKind {
  std::string name;
  // Called in SetUp, once per test, so every test starts with a backend of its own and listing the
  // kinds starts no server.
  std::function<BackendUnderTest()> make;
  // GoogleTest finds this by its name and prints the kind as its name in failure messages, where
  // it would otherwise dump raw bytes.
  friend void PrintTo(const BackendKind& kind, std::ostream* out) { *out << kind.name; }
};

// A function-local static: the server is made when the first Valkey test asks for it, and all
// later ones in the process share it.
std::shared_ptr<testing::RedisServer> shared_redis() {
  static std::shared_ptr<testing::RedisServer> server = std::make_shared<testing::RedisServer>();
  return server;
}

// Gives the prefixes "test1:", "test2:" and so on. Without it a test would find the entries left
// by the one before, since the server is shared.
int redis_prefix_counter = 0;

std::vector<BackendKind> backend_kinds() {
  return {
      {"InMemory", [] { return BackendUnderTest{std::make_shared<backends::InMemoryBackend>(), nullptr, ""}; }},
      {"Jsonl",
       [] {
         // The directory goes into keep_alive, because the backend is given only a path inside it
         // and the file has to last for the whole test.
         auto dir = std::make_shared<testing::TempDir>();
         auto backend = block_on(backends::JsonlBackend::create(dir->path() / "memory.jsonl"));
         return BackendUnderTest{*backend, dir, ""};
       }},
      {"Retry",
       [] {
         return BackendUnderTest{std::make_shared<backends::RetryMemoryBackend>(
                                     std::make_shared<backends::InMemoryBackend>(), retry::RetryConfig{}),
                                 nullptr, ""};
       }},
      {"Valkey",
       [] {
         auto server = shared_redis();
         if (!server->available()) return BackendUnderTest{nullptr, nullptr, "redis-server is not installed"};
         // A prefix per test keeps the tests apart on one server.
         auto backend =
             valkey::ValkeyBackend::create(server->url(), "test" + std::to_string(++redis_prefix_counter) + ":");
         return BackendUnderTest{*backend, server, ""};
       }},
      {"Upstash",
       [] {
         // The REST interface takes single commands at the base address and batches under
         // /pipeline, so both paths need a route.
         auto mock = std::make_shared<testing::MockHttp>();
         mock->add_route({{"method", "POST"}, {"path", "/db"}, {"upstash", "db"}});
         mock->add_route({{"method", "POST"}, {"path", "/db/pipeline"}, {"upstash", "db"}});
         testing::ScopedEnv env;  // the client reads proxy settings when it is built
         env.clear_proxies();
         // The address ends in a slash while the routes have none, so this also checks that the
         // client joins paths without doubling it.
         auto backend = valkey::UpstashBackend::create(mock->url("/db/"), "token");
         return BackendUnderTest{*backend, mock, ""};
       }},
  };
}

// The text is derived from the id, "text of a" for "a", so tests can predict it. That is also why
// the id is copied into the entry while the bands and metadata are moved.
StoredEntry entry(std::string id, std::vector<std::string> bands, Json metadata = nullptr) {
  return StoredEntry{id, "text of " + id, std::nullopt, std::nullopt, 7, std::move(bands), std::move(metadata)};
}

// Sorted because the backends promise no common order; expected lists must therefore be written in
// sorted order, with the empty id first.
std::vector<std::string> ids_of(const std::vector<StoredEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

class MemoryBackendTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    under_test_ = GetParam().make();
    // A skip raised in SetUp keeps the test body from running, so the tests can use backend_
    // without checking it for null.
    if (!under_test_.skip.empty()) GTEST_SKIP() << under_test_.skip;
    backend_ = under_test_.backend;
  }
  BackendUnderTest under_test_;
  std::shared_ptr<MemoryBackend> backend_;
};

TEST_P(MemoryBackendTest, PutGetDeleteCount) {
  EXPECT_TRUE(*block_on(backend_->is_empty()));
  // A missing id is a success that holds no value, not an error. The arrow reaches through the
  // result to the optional inside it.
  EXPECT_FALSE(block_on(backend_->get("missing"))->has_value());
  EXPECT_FALSE(*block_on(backend_->remove("missing")));

  ASSERT_TRUE(block_on(backend_->put(entry("a", {"b0", "b1"}, Json::parse(R"({"k":1})")))));
  ASSERT_TRUE(block_on(backend_->put(entry("", {}))));  // the empty id is an id like any other
  EXPECT_EQ(*block_on(backend_->len()), 2u);
  EXPECT_FALSE(*block_on(backend_->is_empty()));

  auto got = block_on(backend_->get("a"));
  ASSERT_TRUE(got && *got);
  // Compared as JSON, so every field that is written out has to survive the round trip, not just
  // the id and text.
  EXPECT_EQ((*got)->to_json(), entry("a", {"b0", "b1"}, Json::parse(R"({"k":1})")).to_json());

  // Putting an existing id replaces the entry: the count stays at 2 and the new text is read back.
  StoredEntry replacement = entry("a", {"c0"});
  replacement.text = "new text";
  ASSERT_TRUE(block_on(backend_->put(replacement)));
  EXPECT_EQ(*block_on(backend_->len()), 2u);
  EXPECT_EQ((*block_on(backend_->get("a")))->text, "new text");
  EXPECT_EQ(ids_of(*block_on(backend_->list())), (std::vector<std::string>{"", "a"}));

  EXPECT_TRUE(*block_on(backend_->remove("a")));
  // remove() reports whether something was there, so the second call gives false. What remains is
  // the entry with the empty id, hence a count of 1.
  EXPECT_FALSE(*block_on(backend_->remove("a")));
  EXPECT_FALSE(block_on(backend_->get("a"))->has_value());
  EXPECT_EQ(*block_on(backend_->len()), 1u);
}

// "B" stands second both in m1 and in the query, and "A" first in m2 and the query. The expected
// hits therefore hold for a backend that matches by position as well as for one that looks at the
// text alone.
TEST_P(MemoryBackendTest, SearchByBands) {
  ASSERT_TRUE(block_on(backend_->put(entry("m1", {"x", "B", "y", "z"}))));
  ASSERT_TRUE(block_on(backend_->put(entry("m2", {"A"}))));
  ASSERT_TRUE(block_on(backend_->put(entry("none", {}))));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(block_on(backend_->put(entry("f" + std::to_string(i), {"F"}))));

  EXPECT_TRUE(block_on(backend_->search_by_bands({}, 10))->empty());
  EXPECT_EQ(ids_of(*block_on(backend_->search_by_bands({"A", "B", "C", "D"}, 10))),
            (std::vector<std::string>{"m1", "m2"}));
  // Five entries share this band and the limit is 3. Which three come back is left open, so only
  // their number is checked.
  EXPECT_EQ(block_on(backend_->search_by_bands({"F"}, 3))->size(), 3u);
  EXPECT_TRUE(block_on(backend_->search_by_bands({"Q"}, 10))->empty());
}

// Changing a returned entry must not reach the stored one, which matters most for backends that
// keep their entries in the same process.
TEST_P(MemoryBackendTest, ReturnedEntriesAreCopies) {
  ASSERT_TRUE(block_on(backend_->put(entry("a", {"b"}))));
  auto got = block_on(backend_->get("a"));
  (*got)->text = "changed";
  EXPECT_EQ((*block_on(backend_->get("a")))->text, "text of a");
}

// The store over each backend: add, semantic and local search with a filter, delete, count.
TEST_P(MemoryBackendTest, MemoryStoreRoundTrip) {
  // Kept by the test as well as by the store, so its call counter can be read afterwards.
  auto embedder = std::make_shared<testing::WordEmbedder>();
  Memory memory(embedder, backend_);
  std::vector<MemoryEntry> entries = {
      {"cats", "the cat sat on the mat", Json::parse(R"({"topic":"pets"})")},
      {"dogs", "a dog ran in the park", Json::parse(R"({"topic":"pets"})")},
      {"tax", "quarterly tax filing deadline", Json::parse(R"({"topic":"money"})")},
      {"", "an entry with a generated id", Json()},
  };
  auto ids = block_on(memory.add(entries));
  ASSERT_TRUE(ids) << ids.error().display();
  ASSERT_EQ(ids->size(), 4u);
  EXPECT_EQ((*ids)[0], "cats");
  // An empty id is replaced by a generated UUID: 36 characters with the hyphens, and the character
  // at index 14 is the version digit, 4 for a random one. This is the store's doing; the backend
  // alone accepts an empty id.
  EXPECT_EQ((*ids)[3].size(), 36u);
  EXPECT_EQ((*ids)[3][14], '4');
  // All four texts were embedded in a single batch call.
  EXPECT_EQ(embedder->calls, 1);
  EXPECT_EQ(*block_on(memory.len()), 4u);

  auto stored = *block_on(memory.get("cats"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->elid->substr(0, 2), "04");
  // 32 hex digits are 128 bits.
  EXPECT_EQ(stored->simhash_hex->size(), 32u);
  EXPECT_EQ(stored->bands.size(), 4u);

  auto hits = block_on(memory.search("the cat sat on the mat", 2, std::nullopt));
  ASSERT_TRUE(hits) << hits.error().display();
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ(hits->front().id, "cats");
  EXPECT_EQ(hits->front().score, 1.0);

  // The filter applies before the limit: the best pet for a tax query is still found.
  auto pets = block_on(memory.search("the cat sat on the mat", 1, Json::parse(R"({"topic":"pets"})")));
  ASSERT_TRUE(pets);
  ASSERT_EQ(pets->size(), 1u);
  EXPECT_EQ(pets->front().id, "cats");
  // Room for five hits, but only "tax" carries this topic. The entry without metadata must not
  // pass the filter either.
  auto money = block_on(memory.search("the cat sat on the mat", 5, Json::parse(R"({"topic":"money"})")));
  ASSERT_TRUE(money);
  for (const auto& hit : *money) EXPECT_EQ(hit.id, "tax");

  auto local = block_on(memory.search_local("quarterly tax filing deadline", 1, std::nullopt));
  ASSERT_TRUE(local);
  ASSERT_EQ(local->size(), 1u);
  EXPECT_EQ(local->front().id, "tax");
  EXPECT_EQ(local->front().score, 1.0);
  EXPECT_EQ(local->front().metadata.get(), (Json::parse(R"({"topic":"money"})")));

  EXPECT_TRUE(*block_on(memory.remove("tax")));
  EXPECT_EQ(*block_on(memory.len()), 3u);
  // The removed entry was the only one about money, so a search by its exact text under that
  // filter now finds nothing.
  auto after = block_on(memory.search_local("quarterly tax filing deadline", 10, Json::parse(R"({"topic":"money"})")));
  EXPECT_TRUE(after->empty());
}

// The in-memory map matches bands position by position; a band text at another position does not count.
TEST(MemoryInMemoryBands, PositionalMatch) {
  backends::InMemoryBackend backend;
  ASSERT_TRUE(block_on(backend.put(entry("same-position", {"x", "b", "y", "z"}))));
  ASSERT_TRUE(block_on(backend.put(entry("other-position", {"b", "x", "y", "z"}))));
  ASSERT_TRUE(block_on(backend.put(entry("short", {"a", "q"}))));
  ASSERT_TRUE(block_on(backend.put(entry("no-bands", {}))));
  // Query and entries are compared index by index: "b" is at index 1 in same-position, and "a" at
  // index 0 in short. In other-position "b" is at index 0, where the query has "a", so it is no
  // hit.
  EXPECT_EQ(ids_of(*block_on(backend.search_by_bands({"a", "b", "c", "d"}, 10))),
            (std::vector<std::string>{"same-position", "short"}));
  EXPECT_TRUE(block_on(backend.search_by_bands({"a", "b", "c", "d"}, 0))->empty());
  // A replaced entry leaves no trace of its old bands.
  ASSERT_TRUE(block_on(backend.put(entry("short", {"n"}))));
  EXPECT_EQ(ids_of(*block_on(backend.search_by_bands({"a"}, 10))), std::vector<std::string>{});
  EXPECT_TRUE(*block_on(backend.remove("same-position")));
  // same-position was the only entry with "b" at index 1, so after its removal the query finds
  // nothing; other-position still has "b", but at index 0.
  EXPECT_TRUE(block_on(backend.search_by_bands({"?", "b"}, 10))->empty());
}

// Runs each TEST_P once per kind and ends the test's name with the kind's, so the names have to be
// unique and made of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Each, MemoryBackendTest, ::testing::ValuesIn(backend_kinds()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace travik::memory
