// ValkeyCheckpointStore: the key layout and expiry as a real redis-server holds them, damaged values,
// listing past several SCAN replies, reconnecting, connect failures; and, against a scripted server,
// SCAN replies that report a key twice or come back in an unexpected shape.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "base/runtime/runtime.h"
#include "persist/valkey_checkpoint_store.h"
#include "support/diag_capture.h"
#include "support/redis_server.h"
#include "valkey/connection_manager.h"

namespace travik::persist {
namespace {

using namespace std::chrono;
using valkey::Command;
using valkey::RespValue;

// Drives the asynchronous checkpoint store from synchronous test bodies: `valkey_await` blocks
// until a store or connection coroutine has finished. The fixture tests write through the store
// and inspect or damage the same server over a second connection, `raw`, so stored bytes are
// checked without relying on the store's own read path. The connect tests take their URLs from a
// table, and the scan tests put a `ScriptedServer` in place of the real one, its replies chosen by
// a lambda that runs on the server's thread. Run ids and timestamps are computed from small
// numbers, which lets a test work out the expected order.
template <class T>
T valkey_await(asio::awaitable<T> task) {
  return runtime::block_on(std::move(task));
}

// `minute` counts from midnight on 2024-05-01 and may pass 59: 249 gives 04:09. Tests that assert
// the listing order rely on it, so their checkpoints need different minutes.
WorkflowCheckpoint valkey_checkpoint(Uuid id, int minute, std::string name = "flow") {
  WorkflowCheckpoint c;
  c.workflow_name = std::move(name);
  c.run_id = id;
  c.timestamp = sys_days(2024y / 5 / 1) + minutes(minute);
  return c;
}

// Puts `n` big-endian into the last two bytes and leaves the rest zero, so 3 prints as an id
// ending in `0003` and 249 as one ending in `00f9`. The handwritten JSON checkpoint below depends
// on this form.
Uuid valkey_run_id(std::uint16_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return Uuid(bytes);
}

// gtest builds a new fixture object for each test, so neither the server object nor the raw
// connection is shared. `raw_` is declared after `server_` and is therefore destroyed before it.
class ValkeyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in `SetUp` keeps the test body from running, so the bodies need no check of
    // their own.
    if (!server_.available()) GTEST_SKIP() << "redis-server is not installed";
  }
  // Returns null after recording a failure, which does not stop the test by itself; callers
  // therefore assert the pointer before using it.
  std::shared_ptr<ValkeyCheckpointStore> connect() {
    auto store = valkey_await(ValkeyCheckpointStore::connect(server_.url()));
    if (!store) ADD_FAILURE() << store.error().display();
    return store ? *store : nullptr;
  }
  // One command on the test's own connection, to see what the store wrote.
  RespValue raw(Command command) {
    // Opened on first use and then kept for the rest of the test.
    if (!raw_) raw_ = *valkey_await(valkey::ConnectionManager::connect(*valkey::parse_valkey_url(server_.url())));
    // `request` takes a batch of commands; a batch of one has its reply at index 0.
    return (*valkey_await(raw_->request({std::move(command)})))[0];
  }
  testing::RedisServer server_;
  std::shared_ptr<valkey::ConnectionManager> raw_;
};

TEST_F(ValkeyStore, KeyLayoutAndExpiry) {
  // The id is given in upper case while the key must hold it in lower case. The length is 18 for
  // the prefix plus 36 for the id, 54 in total.
  const auto id = *Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
  const std::string key = ValkeyCheckpointStore::key_for(id);
  EXPECT_EQ(key, "travik:checkpoint:00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(key.size(), 54u);

  auto store = connect();
  ASSERT_TRUE(store);
  struct Case {
    const char* what;
    std::shared_ptr<ValkeyCheckpointStore> store;
    // The range leaves room for time passing between the save and the TTL query: one day may read
    // as anything from 86000 to 86400 seconds.
    std::int64_t ttl_low, ttl_high;  // the key's TTL as the server reports it; -1: no expiry
  } cases[] = {
      {"no TTL", store, -1, -1},
      {"one day", store->with_ttl(86'400), 86'000, 86'400},
      {"TTL 0 is no expiry", store->with_ttl(0), -1, -1},
  };
  // The cases overwrite one key in turn, so the last one also proves that saving without expiry
  // removes the TTL left by the one-day case. For the same reason a single key remains at the end.
  for (const auto& c : cases) {
    auto saved = valkey_await(c.store->save(valkey_checkpoint(id, 1, c.what)));
    ASSERT_TRUE(saved) << c.what << ": " << saved.error().display();
    const std::int64_t ttl = raw({"TTL", key}).integer;
    EXPECT_GE(ttl, c.ttl_low) << c.what;
    EXPECT_LE(ttl, c.ttl_high) << c.what;
    // The workflow name differs per case, so a value left over from the previous save would not
    // match.
    EXPECT_EQ(raw({"GET", key}).text, *valkey_checkpoint(id, 1, c.what).to_msgpack()) << c.what;
  }
  EXPECT_EQ(raw({"DBSIZE"}).integer, 1);  // nothing else is stored
}

TEST_F(ValkeyStore, MalformedValueIsSkippedByListAndFailsLoad) {
  auto store = connect();
  ASSERT_TRUE(store);
  ASSERT_TRUE(valkey_await(store->save(valkey_checkpoint(valkey_run_id(1), 1, "good"))));
  const std::string bad_key = ValkeyCheckpointStore::key_for(valkey_run_id(2));
  // The hex escape ends at `g`, which is no hex digit, so the value is the byte 0x86 followed by
  // `garbage`.
  raw({"SET", bad_key, "\x86garbage"});
  const std::string json_key = ValkeyCheckpointStore::key_for(valkey_run_id(3));
  // A checkpoint held as JSON text has to be listed just like a MessagePack one.
  raw({"SET", json_key, R"({"workflow_name":"json","run_id":"00000000-0000-0000-0000-000000000003",
      "timestamp":"2024-05-01T00:05:00Z","state":{},"pending_events":[],"metadata":{}})"});

  // Starts after the setup writes, and the whole capture is compared later, so one extra warning
  // from `list` would fail the test.
  testing::DiagCapture capture(diag::Level::warn);
  auto listed = valkey_await(store->list());
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  // Newest first: the JSON entry is from 00:05, the good one from 00:01.
  EXPECT_EQ((*listed)[0].workflow_name, "json");
  EXPECT_EQ((*listed)[1].workflow_name, "good");
  EXPECT_EQ(capture.take(), std::vector<std::string>{"WARN travik_persist::valkey: skipping malformed checkpoint "
                                                     "entry key=\"" +
                                                     bad_key + "\" error=\"expected value at line 1 column 1\""});

  auto loaded = valkey_await(store->load(valkey_run_id(2)));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "serialization error: expected value at line 1 column 1");
  // `SADD` creates a set under a checkpoint key, so reading it as a string is refused by the
  // server. Just the start of the text is compared, as the rest is the server's wording.
  raw({"SADD", ValkeyCheckpointStore::key_for(valkey_run_id(4)), "a set"});
  auto wrong_type = valkey_await(store->load(valkey_run_id(4)));
  ASSERT_FALSE(wrong_type);
  EXPECT_TRUE(wrong_type.error().display().starts_with("redis error: WRONGTYPE")) << wrong_type.error().display();
}

TEST_F(ValkeyStore, ListsEveryCheckpointAcrossScanReplies) {
  auto store = connect();
  ASSERT_TRUE(store);
  EXPECT_TRUE(valkey_await(store->list())->empty());
  for (int k = 0; k < 500; ++k) raw({"SET", "other:" + std::to_string(k), "x"});  // SCAN pages without matches
  // SCAN may return an empty page with a non-zero cursor; the end of a scan is marked by cursor 0,
  // not by a page without keys.
  EXPECT_TRUE(valkey_await(store->list())->empty());
  // `k` serves as both run id and minute, so a larger id is also a newer checkpoint.
  for (std::uint16_t k = 0; k < 250; ++k)
    ASSERT_TRUE(valkey_await(store->save(valkey_checkpoint(valkey_run_id(k), k))));
  auto listed = valkey_await(store->list());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 250u);
  // Newest first turns the save order round: index 0 holds run 249 and index 249 holds run 0.
  for (std::size_t k = 0; k < 250; ++k)
    EXPECT_EQ((*listed)[k].run_id, valkey_run_id(static_cast<std::uint16_t>(249 - k)));
}

TEST_F(ValkeyStore, ReconnectsAfterTheConnectionBreaks) {
  auto store = connect();
  ASSERT_TRUE(store);
  ASSERT_TRUE(valkey_await(store->save(valkey_checkpoint(valkey_run_id(1), 1))));
  // `SKIPME yes` spares the connection that sends the command, so the store's connection is closed
  // while `raw` stays usable.
  raw({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  (void)valkey_await(store->load(valkey_run_id(1)));  // may meet the closed connection and fail
  // The same store object must have recovered by now, without a new `connect` call from the test.
  auto loaded = valkey_await(store->load(valkey_run_id(1)));
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_TRUE(loaded->has_value());
}

TEST(ValkeyStoreConnect, Failures) {
  struct Case {
    std::string url;
    std::string text;  // the whole display text, or its start when `prefix`
    bool prefix;
  } cases[] = {
      {"http://127.0.0.1:6379", "redis error: Redis URL did not parse - InvalidClientConfig", false},
      {"not a url", "redis error: Redis URL did not parse - InvalidClientConfig", false},
      {"rediss://127.0.0.1", "redis error: can't connect with TLS, the feature is not enabled - InvalidClientConfig",
       false},
      {"valkeys://127.0.0.1", "redis error: can't connect with TLS, the feature is not enabled - InvalidClientConfig",
       false},
      {"redis://", "redis error: Missing hostname - InvalidClientConfig", false},
      {"redis://0.0.0.0:6379", "redis error: ", true},
      {"redis://127.0.0.1:" + std::to_string(testing::free_loopback_port()), "redis error: ", true},
  };
  for (const auto& c : cases) {
    auto store = valkey_await(ValkeyCheckpointStore::connect(c.url));
    ASSERT_FALSE(store) << c.url;
    EXPECT_EQ(store.error().kind(), PersistError::Kind::Redis) << c.url;
    // gtest assertion macros guard against a dangling `else`, so the `else` below belongs to `if
    // (c.prefix)`.
    if (c.prefix) EXPECT_TRUE(store.error().display().starts_with(c.text)) << c.url << ": " << store.error().display();
    else EXPECT_EQ(store.error().display(), c.text) << c.url;
  }
}

// A loopback server that answers each command with the reply `script` gives it (raw RESP bytes).
class ScriptedServer {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free one and `getsockname` reads it
  // back. Listening begins before the thread starts, which means a client can connect as soon as
  // the constructor returns.
  explicit ScriptedServer(std::function<std::string(const std::vector<std::string>&)> script)
      : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("scripted server did not start");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // `serve` may be blocked in `accept` or in `read`; shutting down both sockets wakes it, and
  // without that `join` would wait forever. Joining also means that locals captured by the script,
  // declared before the server, outlive its last call.
  ~ScriptedServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    if (client_ >= 0) shutdown(client_, SHUT_RDWR);
    thread_.join();
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  // Serves one client at a time: a second connection waits in the backlog until the first has
  // closed.
  void serve() {
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      client_ = fd;
      valkey::RespReader reader;
      char buffer[4096];
      for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        // One read may hold half a command or several, so bytes go through the reader and complete
        // commands are taken out until none is left.
        reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        for (auto next = reader.next(); next && *next; next = reader.next()) {
          std::vector<std::string> command;
          for (const auto& part : (**next).elements) command.push_back(part.text);
          const std::string reply = script_(command);
          if (write(fd, reply.data(), reply.size()) < 0) break;
        }
      }
      // Cleared before `close`, so the destructor does not shut down a descriptor number that has
      // since been reused.
      client_ = -1;
      close(fd);
    }
  }

  std::function<std::string(const std::vector<std::string>&)> script_;
  int listener_ = -1;
  // Written by the server thread and read by the destructor on the test's thread.
  std::atomic<int> client_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Encodes a RESP bulk string: `7` becomes `$1\r\n7\r\n`. The length counts bytes, so binary
// MessagePack passes through unchanged.
std::string bulk(std::string_view text) {
  return "$" + std::to_string(text.size()) + "\r\n" + std::string(text) + "\r\n";
}

TEST(ValkeyStoreScan, KeyReportedTwiceIsListedOnce) {
  const std::string k1 = ValkeyCheckpointStore::key_for(valkey_run_id(1)),
                    k2 = ValkeyCheckpointStore::key_for(valkey_run_id(2));
  // Counted on the server's thread and read on the test's.
  std::atomic<int> gets = 0;
  ScriptedServer server([&](const std::vector<std::string>& command) -> std::string {
    // The cursor runs 0, 7, 9, 0. The first page reports both keys, the second repeats `k2`, and
    // the third repeats both: five reports of two keys.
    if (command[0] == "SCAN" && command[1] == "0") return "*2\r\n" + bulk("7") + "*2\r\n" + bulk(k1) + bulk(k2);
    if (command[0] == "SCAN" && command[1] == "7") return "*2\r\n" + bulk("9") + "*1\r\n" + bulk(k2);
    if (command[0] == "SCAN") return "*2\r\n" + bulk("0") + "*2\r\n" + bulk(k1) + bulk(k2);
    if (command[0] == "GET") {
      ++gets;
      const auto id = command[1] == k1 ? valkey_run_id(1) : valkey_run_id(2);
      return bulk(*valkey_checkpoint(id, id == valkey_run_id(1) ? 1 : 2).to_msgpack());
    }
    return "-ERR unknown\r\n";
  });
  auto store = valkey_await(ValkeyCheckpointStore::connect(server.url()));
  ASSERT_TRUE(store) << store.error().display();
  auto listed = valkey_await((*store)->list());
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].run_id, valkey_run_id(2));
  EXPECT_EQ((*listed)[1].run_id, valkey_run_id(1));
  // Two fetches for five reports: duplicates are dropped before the values are read, not after.
  EXPECT_EQ(gets.load(), 2);
}

TEST(ValkeyStoreScan, UnexpectedReplyShapesAreRedisErrors) {
  // In order: an array without its key list, an integer, a cursor that is no number, and a server
  // error.
  for (const std::string& reply : {std::string("*1\r\n") + bulk("0"), std::string(":3\r\n"),
                                   std::string("*2\r\n") + bulk("x") + "*0\r\n", std::string("-ERR no scan\r\n")}) {
    // Whatever the client sends gets this same reply, so `connect` must succeed despite it and the
    // failure must come from `list`.
    ScriptedServer server([&](const std::vector<std::string>&) { return reply; });
    auto store = valkey_await(ValkeyCheckpointStore::connect(server.url()));
    ASSERT_TRUE(store);
    auto listed = valkey_await((*store)->list());
    ASSERT_FALSE(listed) << reply;
    EXPECT_EQ(listed.error().kind(), PersistError::Kind::Redis) << reply;
  }
}

}  // namespace
}  // namespace travik::persist
