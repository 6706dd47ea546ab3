// The Valkey backend: the key layout as a real redis-server holds it, and its error texts.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/runtime/runtime.h"
#include "memory/valkey/valkey_backend.h"
#include "support/diag_capture.h"
#include "support/redis_server.h"
#include "valkey/resp.h"
#include "valkey/valkey_connection.h"
#include "valkey/valkey_url.h"

namespace travik::memory::valkey {
namespace {

using runtime::block_on;
using ::travik::valkey::Command;
using ::travik::valkey::parse_valkey_url;
using ::travik::valkey::RespValue;

// Runs the Valkey backend against a real redis-server and reads the keys back with raw commands,
// so the checks see what the server holds and not the backend's own view. An entry lives in three
// places that must agree: its value key, the ids set and one set per band. The tests cover what
// happens when they do not, through stale bands, unreadable values or a key of the wrong type. The
// first test needs no server; the others are skipped when none is installed.
TEST(MemoryValkey, UnreachableServer) {
  auto backend = ValkeyBackend::create("redis://127.0.0.1:" + std::to_string(testing::free_loopback_port()));
  // Creating a backend does not connect, so it succeeds even though nothing listens on this port;
  // the first command reports the problem.
  ASSERT_TRUE(backend);
  auto len = block_on((*backend)->len());
  ASSERT_FALSE(len);
  // rfind with position 0 tests for a prefix. The rest of the text comes from the failed
  // connection and is left open.
  EXPECT_EQ(len.error().display().rfind("backend error: Valkey connection error: ", 0), 0u) << len.error().display();
  EXPECT_TRUE(block_on((*backend)->search_by_bands({}, 3))->empty());  // no connection needed
}

class MemoryValkeyServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (!server_.available()) GTEST_SKIP() << "redis-server is not installed";
  }
  // One command on a fresh connection, for inspecting what the backend wrote.
  RespValue raw(Command command) {
    auto address = parse_valkey_url(server_.url());
    // The coroutine reads its captures through the lambda object, so the lambda is kept in a named
    // variable until block_on returns.
    auto task = [&]() -> asio::awaitable<RespValue> {
      auto conn = co_await ValkeyConnection::open(*address, std::chrono::seconds(1), std::chrono::seconds(1));
      const std::vector<Command> commands{command};
      auto replies = co_await (*conn)->request(commands);
      co_return replies->front();
    };
    return block_on(task());
  }
  std::vector<std::string> members(const std::string& key) {
    std::vector<std::string> out;
    for (auto& value : raw({"SMEMBERS", key}).elements) out.push_back(value.text);
    // A set has no defined order, so the members are sorted to make comparisons stable.
    std::sort(out.begin(), out.end());
    return out;
  }
  testing::RedisServer server_;
};

TEST_F(MemoryValkeyServer, KeyLayout) {
  auto backend = *ValkeyBackend::create(server_.url());
  EXPECT_EQ(backend->prefix(), "travik:memory:");
  // The space and the line break show that ids are sent with their length and are not split at
  // separators, and that keys use them unescaped.
  StoredEntry entry{"id 1\r\n", "text", std::nullopt, std::nullopt, 9, {"b0", "b1"}, Json()};
  ASSERT_TRUE(block_on(backend->put(entry)));
  EXPECT_EQ(raw({"GET", "travik:memory:entry:id 1\r\n"}).text, entry.to_json());
  EXPECT_EQ(members("travik:memory:ids"), std::vector<std::string>{"id 1\r\n"});
  EXPECT_EQ(members("travik:memory:bands:b0"), std::vector<std::string>{"id 1\r\n"});
  EXPECT_EQ(members("travik:memory:bands:b1"), std::vector<std::string>{"id 1\r\n"});

  // A new version with other bands leaves the id in the old band set; a search through it finds the
  // current version.
  entry.bands = {"c0"};
  entry.text = "second";
  ASSERT_TRUE(block_on(backend->put(entry)));
  EXPECT_EQ(members("travik:memory:bands:b0"), std::vector<std::string>{"id 1\r\n"});
  auto found = block_on(backend->search_by_bands({"b0"}, 5));
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().text, "second");

  // Remove takes the bands from the current version, so the id leaves c0 but stays in b0, where
  // the earlier version had put it. The search below has to tolerate such leftovers.
  EXPECT_TRUE(*block_on(backend->remove("id 1\r\n")));
  EXPECT_EQ(raw({"EXISTS", "travik:memory:entry:id 1\r\n"}).integer, 0);
  EXPECT_TRUE(members("travik:memory:bands:c0").empty());
  EXPECT_EQ(members("travik:memory:bands:b0"), std::vector<std::string>{"id 1\r\n"});
  EXPECT_TRUE(block_on(backend->search_by_bands({"b0"}, 5))->empty());  // entry key gone: skipped

  // An empty prefix is used as given and not replaced by the default, so the keys start directly
  // with entry:, ids and bands:.
  auto bare = *ValkeyBackend::create(server_.url(), "");
  ASSERT_TRUE(block_on(bare->put(StoredEntry{"x", "t", std::nullopt, std::nullopt, 0, {"bb"}, Json()})));
  EXPECT_EQ(raw({"TYPE", "entry:x"}).text, "string");
  EXPECT_EQ(raw({"TYPE", "ids"}).text, "set");
  EXPECT_EQ(raw({"TYPE", "bands:bb"}).text, "set");
}

TEST_F(MemoryValkeyServer, UnreadableValueIsSkippedWithAWarning) {
  auto backend = *ValkeyBackend::create(server_.url(), "skip:");
  ASSERT_TRUE(block_on(backend->put(StoredEntry{"good", "t", std::nullopt, std::nullopt, 0, {"b"}, Json()})));
  // Plants the broken entry in all three places, so that both list and the band search come across
  // it.
  raw({"SET", "skip:entry:bad", "{not json"});
  raw({"SADD", "skip:ids", "bad"});
  raw({"SADD", "skip:bands:b", "bad"});
  testing::DiagCapture capture(diag::Level::warn);
  auto listed = block_on(backend->list());
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, "good");
  EXPECT_EQ(block_on(backend->search_by_bands({"b"}, 5))->size(), 1u);
  const auto lines = capture.take();
  // One warning comes from list and one from the band search; the good entry is returned by both.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("WARN travik_memory_valkey: skipping unreadable memory entry id=\"bad\"", 0), 0u)
      << lines[0];
  EXPECT_EQ(*block_on(backend->len()), 2u);  // the ids set counts
  // Asking for one entry by id cannot skip it, so the unreadable value becomes a serialization
  // error.
  auto get = block_on(backend->get("bad"));
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().kind(), MemoryError::Kind::Serialization);
  // Remove needs the stored entry to know its bands, so it stops at the unreadable value before it
  // deletes anything.
  auto removed = block_on(backend->remove("bad"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(raw({"EXISTS", "skip:entry:bad"}).integer, 1);  // nothing removed
}

TEST_F(MemoryValkeyServer, ServerErrorsNameTheStep) {
  auto backend = *ValkeyBackend::create(server_.url(), "wrong:");
  // Occupies the ids key with a string, so set commands on it fail with WRONGTYPE. The same cause
  // must be reported under the name of the operation that met it, len or put.
  raw({"SET", "wrong:ids", "a string, not a set"});
  auto len = block_on(backend->len());
  ASSERT_FALSE(len);
  EXPECT_EQ(len.error().display().rfind("backend error: Valkey len error: WRONGTYPE", 0), 0u) << len.error().display();
  auto put = block_on(backend->put(StoredEntry{"a", "t", std::nullopt, std::nullopt, 0, {}, Json()}));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().display().rfind("backend error: Valkey put error: WRONGTYPE", 0), 0u) << put.error().display();
}

}  // namespace
}  // namespace travik::memory::valkey
