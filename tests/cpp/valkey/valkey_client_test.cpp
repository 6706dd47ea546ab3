// The shared Valkey client: RESP framing whatever the split of the input, and connection URLs.

#include <gtest/gtest.h>

#include "valkey/resp.h"
#include "valkey/valkey_url.h"

namespace travik::valkey {
namespace {

TEST(ValkeyClient, CommandsAreBinarySafeArrays) {
  std::string out;
  append_command(out, {"SADD", "k\r\n*1", std::string("a\0b", 3)});
  // The second argument looks like protocol text but travels as 5 counted bytes, so its CRLF
  // cannot end the frame. The expected string needs its length, 34, because it contains a NUL.
  EXPECT_EQ(out, std::string("*3\r\n$4\r\nSADD\r\n$5\r\nk\r\n*1\r\n$3\r\na\0b\r\n", 34));
}

TEST(ValkeyClient, RepliesWhateverTheSplit) {
  const std::string wire = "+OK\r\n-ERR bad\r\n:42\r\n$-1\r\n*2\r\n$3\r\nab\n\r\n*1\r\n:7\r\n$0\r\n\r\n";
  // Both ends are included, so the first and last rounds feed one empty piece and one whole piece;
  // those between also cut inside CRLFs, length lines and payloads.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    RespReader reader;
    std::vector<RespValue> values;
    for (const std::string_view piece : {std::string_view(wire).substr(0, cut), std::string_view(wire).substr(cut)}) {
      reader.feed(piece);
      // Drains every complete reply before the next piece is fed. An empty optional means more
      // bytes are needed, which is distinct from a parse error.
      for (;;) {
        auto next = reader.next();
        ASSERT_TRUE(next) << next.error();
        if (!*next) break;
        values.push_back(std::move(**next));
      }
    }
    // Only top-level replies count: the two-element array is one value, and its nested array is
    // reached through it.
    ASSERT_EQ(values.size(), 6u) << "split at " << cut;
    EXPECT_EQ(values[0].text, "OK");
    EXPECT_TRUE(values[1].is_error());
    EXPECT_EQ(values[2].integer, 42);
    EXPECT_EQ(values[3].type, RespValue::Type::null);
    ASSERT_EQ(values[4].elements.size(), 2u);
    // The payload's own newline is one of its 3 counted bytes, so a bulk string must be framed by
    // length, not by line.
    EXPECT_EQ(values[4].elements[0].text, "ab\n");
    EXPECT_EQ(values[4].elements[1].elements[0].integer, 7);
    // A zero length gives an empty bulk string, unlike the -1 above, which gives null.
    EXPECT_EQ(values[5].type, RespValue::Type::bulk);
  }
  RespReader bad;
  bad.feed("?what\r\n");
  EXPECT_FALSE(bad.next());
}

TEST(ValkeyClient, Urls) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: parses
    const char* host;
    int port;
    const char* socket;
    int db;
  } cases[] = {
      {"redis://127.0.0.1:6380/2", nullptr, "127.0.0.1", 6380, "", 2},
      {"valkey://localhost", nullptr, "localhost", 6379, "", 0},
      {"redis://user:p%40ss@[::1]:7000", nullptr, "::1", 7000, "", 0},
      {"unix:///tmp/redis.sock?db=3&pass=x", nullptr, "", 6379, "/tmp/redis.sock", 3},
      {"redis+unix:///run/v.sock", nullptr, "", 6379, "/run/v.sock", 0},
      {"not a url", "Redis URL did not parse", "", 0, "", 0},
      {"http://host", "URL provided is not a redis URL", "", 0, "", 0},
      {"redis://", "Missing hostname", "", 0, "", 0},
      {"redis://host/x", "Invalid database number", "", 0, "", 0},
      {"rediss://host", "can't connect with TLS, the feature is not enabled", "", 0, "", 0},
      {"valkeys://host", "can't connect with TLS, the feature is not enabled", "", 0, "", 0},
  };
  // The database comes from the path for TCP URLs and from the `db` query parameter for unix
  // sockets, where the port keeps its 6379 default.
  for (const auto& c : cases) {
    auto address = parse_valkey_url(c.url);
    if (c.error) {
      ASSERT_FALSE(address) << c.url;
      EXPECT_EQ(address.error(), c.error) << c.url;
      // A failed parse has no address to inspect, so the remaining columns of error rows are
      // unused.
      continue;
    }
    ASSERT_TRUE(address) << c.url << ": " << address.error();
    EXPECT_EQ(address->host, c.host) << c.url;
    EXPECT_EQ(address->port, c.port) << c.url;
    EXPECT_EQ(address->socket_path, c.socket) << c.url;
    EXPECT_EQ(address->database, c.db) << c.url;
  }
  auto with_user = parse_valkey_url("redis://user:p%40ss@h");
  EXPECT_EQ(with_user->user, "user");
  EXPECT_EQ(with_user->password, "p@ss");
}

}  // namespace
}  // namespace travik::valkey
