// The Upstash backend against the mock server: request bodies and headers, reply reading and error texts.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/runtime/runtime.h"
#include "memory/valkey/upstash_backend.h"
#include "support/mock_http.h"
#include "base/json/fwd.h"

namespace travik::memory::valkey {
namespace {

using runtime::block_on;

// Drives the Upstash backend over HTTP against a local mock server and checks both directions: the
// command arrays and headers it sends, and how it turns replies into values or error texts. Single
// commands go to /db and batches to /db/pipeline, so a test must set up the matching route before
// the call that uses it. The fixture clears proxy settings so that requests reach the mock
// directly. The conversion and URL tests call the functions without any request.
class MemoryUpstash : public ::testing::Test {
 protected:
  std::shared_ptr<UpstashBackend> backend(const std::string& suffix = "") {
    // The suffix lets a test add trailing slashes to the base address. The check below is an
    // EXPECT because ASSERT macros return void and cannot be used in a function that returns a
    // value.
    auto made = UpstashBackend::create(mock_.url("/db") + suffix, "secret-token");
    EXPECT_TRUE(made) << made.error();
    return *made;
  }
  // One scripted reply to single commands.
  void reply(const std::string& body, int status = 200) {
    // The body travels as base64 so that a reply can hold bytes that are not valid UTF-8, which a
    // JSON route could not carry. Each reply serves one request, so a test that needs two queues
    // them in call order.
    mock_.add_route(
        {{"method", "POST"}, {"path", "/db"}, {"status", status}, {"body_b64", base64_encode(body)}, {"times", 1}});
  }
  MemoryUpstash() { env_.clear_proxies(); }
  testing::ScopedEnv env_;
  testing::MockHttp mock_;
};

TEST_F(MemoryUpstash, RequestBodiesAndHeaders) {
  mock_.add_route({{"method", "POST"}, {"path", "/db"}, {"upstash", "u"}});
  // Both routes carry the same "u", and the search below finds through /db what the put wrote
  // through /db/pipeline.
  mock_.add_route({{"method", "POST"}, {"path", "/db/pipeline"}, {"upstash", "u"}});
  auto upstash = backend("//");  // trailing slashes are dropped
  const StoredEntry entry{"id\"1", "text", std::nullopt, std::nullopt, 4, {"b0", "b1"}, Json()};
  ASSERT_TRUE(block_on(upstash->put(entry)));
  // A put is one batch: the entry's value, its id in the ids set, then its id in one set per band.
  // The quote in the id checks that keys and members are escaped as JSON.
  EXPECT_EQ(mock_.request_body("/db/pipeline"),
            travik::Json::array({{"SET", "travik:memory:entry:id\"1", entry.to_json()},
                                 {"SADD", "travik:memory:ids", "id\"1"},
                                 {"SADD", "travik:memory:bands:b0", "id\"1"},
                                 {"SADD", "travik:memory:bands:b1", "id\"1"}})
                .dump());
  const auto headers = mock_.request_headers("/db/pipeline");
  auto authorization = std::find_if(headers.begin(), headers.end(), [](auto& h) { return h.first == "authorization"; });
  auto content_type = std::find_if(headers.begin(), headers.end(), [](auto& h) { return h.first == "content-type"; });
  ASSERT_NE(authorization, headers.end());
  EXPECT_EQ(authorization->second, "Bearer secret-token");
  ASSERT_NE(content_type, headers.end());
  EXPECT_EQ(content_type->second, "application/json");
  EXPECT_LT(authorization - headers.begin(), content_type - headers.begin());

  // The search first unites the band sets, then fetches the values of the ids found. "zz" has no
  // members and adds nothing. The negative indexes count from the latest request, so -2 is the
  // SUNION and -1 the MGET.
  ASSERT_TRUE(block_on(upstash->search_by_bands({"b1", "zz"}, 1)));
  EXPECT_EQ(mock_.request_body("/db", -2), R"(["SUNION","travik:memory:bands:b1","travik:memory:bands:zz"])");
  EXPECT_EQ(mock_.request_body("/db", -1), R"(["MGET","travik:memory:entry:id\"1"])");

  // Only the id is passed, yet both bands are cleaned up, so remove has to read the stored entry
  // before it can build this batch.
  ASSERT_TRUE(*block_on(upstash->remove("id\"1")));
  EXPECT_EQ(mock_.request_body("/db/pipeline", -1),
            R"([["DEL","travik:memory:entry:id\"1"],["SREM","travik:memory:ids","id\"1"],)"
            R"(["SREM","travik:memory:bands:b0","id\"1"],["SREM","travik:memory:bands:b1","id\"1"]])");
  const auto before = mock_.requests().size();
  EXPECT_TRUE(block_on(upstash->search_by_bands({}, 3))->empty());
  EXPECT_EQ(mock_.requests().size(), before);  // no request for no bands
}

TEST_F(MemoryUpstash, ReplyReading) {
  auto upstash = backend();
  reply(R"({"result":null})");
  EXPECT_FALSE(block_on(upstash->get("a"))->has_value());
  reply(R"({})");
  EXPECT_TRUE(block_on(upstash->list())->empty());  // no result member: null, an empty list
  // A null error member does not count as a failure, so the reply is judged by its result, and 5
  // is neither a string nor null.
  reply(R"({"result":5,"error":null})");
  auto odd = block_on(upstash->get("a"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().display(), "backend error: Upstash: expected string|null, got 5");

  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({})", 200, "backend error: Upstash: expected number, got null"},
      {R"({"result":"3"})", 200, "backend error: Upstash: expected number, got \"3\""},
      {R"({"result":-1})", 200, "backend error: Upstash: number -1 is not a valid u64"},
      {R"({"result":1.5})", 200, "backend error: Upstash: number 1.5 is not a valid u64"},
      {R"({"error":"ERR wrong"})", 200, "backend error: Upstash command error: ERR wrong"},
      {"Unauthorized \xff", 401, "backend error: Upstash 401 error: Unauthorized \xef\xbf\xbd"},
      {"bad token secret-token", 401, "backend error: Upstash 401 error: bad token [REDACTED]"},
      {R"({"result":1} x)", 200, "serialization error: trailing characters at line 1 column 14"},
  };
  // A missing result counts as null, a numeric string is not converted, and -1 and 1.5 are numbers
  // that do not fit a u64. In error bodies an invalid byte becomes the replacement character and
  // the token is masked. In the last case the object takes 12 columns and the space one, so the x
  // is at column 14.
  for (const auto& c : cases) {
    reply(c.body, c.status);
    auto len = block_on(upstash->len());
    ASSERT_FALSE(len) << c.body;
    EXPECT_EQ(len.error().display(), c.error) << c.body;
  }
  // The earlier failures leave the backend usable: the same object reads the next good reply.
  reply(R"({"result":7})");
  EXPECT_EQ(*block_on(upstash->len()), 7u);
}

TEST_F(MemoryUpstash, ResultConversions) {
  EXPECT_EQ(result_to_strings(Json::parse(R"(null)"))->size(), 0u);
  EXPECT_EQ(result_to_strings(Json::parse(R"([null])")).error().display(),
            "backend error: Upstash: unexpected null in string array");
  EXPECT_EQ(result_to_strings(Json::parse(R"(["a",1])")).error().display(),
            "backend error: Upstash: expected string in array, got 1");
  EXPECT_EQ(result_to_strings(Json::parse(R"({"a":1})")).error().display(),
            "backend error: Upstash: expected array, got {\"a\":1}");
  // MGET answers null for a key that does not exist, so this variant keeps nulls in place where
  // result_to_strings refuses them.
  auto optional = result_to_optional_strings(Json::parse(R"(["a",null])"));
  ASSERT_TRUE(optional);
  EXPECT_EQ(*optional, (std::vector<std::optional<std::string>>{"a", std::nullopt}));
  EXPECT_EQ(result_to_optional_strings(Json::parse(R"([true])")).error().display(),
            "backend error: Upstash: expected string|null in mget array, got true");
}

TEST_F(MemoryUpstash, PipelineErrorsAndUnreadableValues) {
  mock_.add_route({{"method", "POST"}, {"path", "/db/pipeline"}, {"upstash", "p"}, {"fail", "OOM full"}});
  auto upstash = backend();
  auto put = block_on(upstash->put(StoredEntry{"a", "t", std::nullopt, std::nullopt, 0, {}, Json()}));
  ASSERT_FALSE(put);
  // An error reported by a command inside the batch must fail the whole put.
  EXPECT_EQ(put.error().display(), "backend error: Upstash pipeline error: OOM full");

  // Listing takes two requests, so the ids are queued first and the values second. The values hold
  // one readable entry, one broken text and one null.
  reply(R"({"result":["good","bad"]})");
  reply(R"({"result":[")" +
        std::string(R"({\"id\":\"good\",\"text\":\"t\",\"text_simhash\":0,\"bands\":[],\"metadata\":null})") +
        R"(","{broken",null]})");
  auto listed = block_on(upstash->list());
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);  // the unreadable value is skipped, the missing one too
  EXPECT_EQ(listed->front().id, "good");
}

// Plain http is accepted only for a loopback host, since each request carries the token in a
// header; other hosts need https.
TEST(MemoryUpstashUrl, PlainHttpOnlyToLoopback) {
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://eu1-example.upstash.io", true},
      {"HTTPS://x.upstash.io/", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:1/", true},
      {"http://[::1]:9/", true},
      {"http://example.upstash.io", false},
      {"http://127.0.0.1.evil.com", false},
      {"ftp://example.com", false},
      {"example.upstash.io", false},
  };
  // The scheme is compared without regard to case and must be present. The host is compared as a
  // whole, so a name that merely begins with the loopback address is refused.
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(UpstashBackend::create(c.url, "t")), c.accepted) << c.url;
  }
  auto refused = UpstashBackend::create("http://example.upstash.io", "t");
  EXPECT_EQ(refused.error().find("secret"), std::string::npos);
  EXPECT_EQ((*UpstashBackend::create("https://x.io///", "t"))->rest_url(), "https://x.io");
}

}  // namespace
}  // namespace travik::memory::valkey
