// DefaultHttpClient against a real HTTP server (and proxy) on 127.0.0.1.
#include "net/http/default_http_client.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "llm/error.h"
#include "net/http/http_wire_internal.h"
#include "support/mock_http.h"
#include "support/post_probe.h"
#include "support/run_task.h"
#include "base/json/fwd.h"

using namespace std::chrono_literals;
using json = travik::Json;
using travik::llm::TravikError;
using namespace travik::net::http;
using travik::testing::MockHttp;
using travik::testing::PostProbe;
using travik::testing::PostProbeLog;
using travik::testing::run;
using travik::testing::ScopedEnv;
using travik::testing::TestCertificates;

namespace {

// Drives the libcurl-backed client over real loopback sockets against a scripted server that
// records what it receives, so both ends of an exchange can be checked. A typical test registers
// routes, builds a client here, pushes a coroutine to its end with run() and inspects the reply or
// error; streamed bodies go through drain(), which separates the chunks from a closing error.
// Tests of concurrency, cancellation and completion drive an io_context themselves, since they
// need several requests, a signal or a special executor on it. The last tests need no server and
// check configuration text, encoding, head parsing and fixed streams.
std::shared_ptr<DefaultHttpClient> make_http_client(HttpClientConfig config = {}, TransportEnvironment env = {}) {
  auto client = DefaultHttpClient::with_config(std::move(config), std::move(env));
  EXPECT_TRUE(client.has_value());
  return *client;
}

// Members are filled by position: method, URL, headers, query, and no body.
HttpRequest get_request(std::string url) { return HttpRequest{HttpMethod::GET, std::move(url), {}, {}, std::nullopt}; }

// Keeps duplicates in arrival order. The comparison is exact, so callers pass lower-case names,
// which is how the client reports them: a header sent as X-Request-Id is found as x-request-id.
std::vector<std::string> header_values(const HeaderPairs& headers, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers)
    if (n == name) values.push_back(v);
  return values;
}

// Lowers each recorded name before comparing, so X-Dup and x-dup end up in one list. The name
// argument is not lowered and must already be in lower case.
std::vector<std::string> recorded_values(const json& request, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& pair : request["headers"]) {
    std::string n = pair[0];
    // Without the cast to unsigned char, a byte above 0x7F could reach tolower as a negative
    // number, for which its behaviour is undefined.
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == name) values.push_back(pair[1]);
  }
  return values;
}

// Header pairs as the mock server reads them: a list of [name, value] lists.
json pairs(const HeaderPairs& headers) {
  // Starts from an explicit array, so a call without headers still yields an empty list.
  json out = json::array();
  for (const auto& [name, value] : headers) out.push_back(json::array({name, value}));
  return out;
}

// Reads a whole stream: the chunks, and the error text when it ended in an error.
struct Drained {
  std::vector<std::string> chunks;
  std::optional<std::string> error;
  // Stays false for a stream that ended without an error, so it means something only when error is
  // set.
  bool ended_after_error = false;
};

// Borrows the stream: the caller's object must outlive the coroutine, and can be read again
// afterwards to check that it stays ended. An empty optional from next() ends the loop; an item is
// either a chunk or an error text.
asio::awaitable<Drained> drain(ByteStream& body) {
  Drained out;
  while (auto item = co_await body.next()) {
    if (!*item) {
      out.error = item->error();
      // Reads once more after the error, because an error has to be the last item. The result is
      // stored, not asserted, so that each test decides whether it matters.
      out.ended_after_error = !(co_await body.next()).has_value();
      break;
    }
    out.chunks.push_back(**item);
  }
  co_return out;
}

// Clears the proxy variables for the whole suite so a developer's own proxy settings do not interfere.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.clear_proxies(); }
  // A member and not a local of SetUp, so that it lives as long as the test body that depends on
  // it.
  ScopedEnv env_;
};

}  // namespace

TEST_F(HttpClientTest, AnyStatusIsAResponseWithItsBody) {
  MockHttp server;
  server.add_route({{"path", "/boom"},
                    {"status", 500},
                    {"body", "upstream broke"},
                    {"headers", pairs({{"X-Request-Id", "req_9"}})}});
  auto client = make_http_client();
  auto reply = run(client->send(get_request(server.url("/boom"))));
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "upstream broke");
  // The server sent the name in mixed case; finding it here also shows that the client lowers
  // response header names.
  EXPECT_EQ(header_values(reply->headers, "x-request-id"), std::vector<std::string>{"req_9"});

  // No route exists for this path, so the 404 is the server's own answer, and it too must arrive
  // as a value and not as an error.
  auto missing = run(client->send(get_request(server.url("/nothing-here"))));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);

  auto streamed = run(client->send_streaming(get_request(server.url("/boom"))));
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->status, 500);
  auto body = run(drain(streamed->body));
  // A body may be split at arbitrary points on its way, so the chunks are joined before the
  // comparison.
  std::string joined;
  for (auto& c : body.chunks) joined += c;
  EXPECT_EQ(joined, "upstream broke");
  EXPECT_FALSE(body.error);
}

TEST_F(HttpClientTest, RequestIsSentAsWritten) {
  MockHttp server;
  server.add_route({{"path", "/v1/items"}, {"body", "ok"}});
  auto client = make_http_client(HttpClientConfig{60s, 10s, "agent\twith tab"});
  HttpRequest request;
  request.method = HttpMethod::PATCH;
  request.url = server.url("/v1/items?x=1");
  // Two spellings of one name and an empty value: duplicates must be neither merged nor reordered,
  // and the empty header must not vanish. libcurl treats a header given as "Name:" with nothing
  // after it as a request to remove that header, so an empty value needs separate handling.
  request.headers = {{"X-Dup", "one"}, {"x-dup", "two"}, {"Empty", ""}};
  request.query = {{"a b", "c&d"}};
  // The length of 9 covers seven bytes of JSON, a NUL and 0xFF. Without it the string would end at
  // the NUL and the test would lose its binary part.
  request.body = std::string("{\"k\":1}\x00\xff", 9);
  auto reply = run(client->send(request));
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->status, 200);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "PATCH");
  // The URL's own x=1 stays as written and the pairs follow after "&". The ampersand inside the
  // value becomes %26, since a bare one would start a new parameter.
  EXPECT_EQ(seen[0]["query"], "x=1&a+b=c%26d");
  EXPECT_EQ(recorded_values(seen[0], "x-dup"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(recorded_values(seen[0], "empty"), std::vector<std::string>{""});
  EXPECT_EQ(recorded_values(seen[0], "user-agent"), std::vector<std::string>{"agent\twith tab"});
  // libcurl's own form content type and Expect header are not added to the caller's request.
  EXPECT_TRUE(recorded_values(seen[0], "content-type").empty());
  EXPECT_TRUE(recorded_values(seen[0], "expect").empty());
  // Base64 of the nine bytes sent. The last group, fQD/, decodes to 7D 00 FF: the closing brace,
  // the NUL and the 0xFF, so nothing was cut or re-encoded.
  EXPECT_EQ(seen[0]["body_b64"], "eyJrIjoxfQD/");

  // A request's own User-Agent replaces the default one; a query on a URL without one starts with "?".
  request = get_request(server.url("/v1/items"));
  request.headers = {{"User-Agent", "mine"}};
  request.query = {{"q", "1 2"}, {"r", "é"}};
  ASSERT_TRUE(run(client->send(request)).has_value());
  seen = server.requests();
  // Index 1, because the log still holds the first request of this test. A single value in the
  // list shows that the default agent was replaced and not sent alongside.
  EXPECT_EQ(recorded_values(seen[1], "user-agent"), std::vector<std::string>{"mine"});
  // The é is escaped byte by byte from its UTF-8 form, C3 A9.
  EXPECT_EQ(seen[1]["query"], "q=1+2&r=%C3%A9");
}

TEST_F(HttpClientTest, MalformedRequestsFailBeforeAnythingIsSent) {
  MockHttp server;
  struct Case {
    const char* label;
    HttpRequest request;
  };
  // Each entry breaks one rule and is otherwise well formed, so a refusal can be traced to it. The
  // NUL case passes a length of 3, because the string would otherwise be just "a" and valid.
  std::vector<Case> cases = {
      {"LF in header value", {HttpMethod::GET, server.url("/x"), {{"x-a", "a\nb"}}, {}, std::nullopt}},
      {"NUL in header value", {HttpMethod::GET, server.url("/x"), {{"x-a", std::string("a\0b", 3)}}, {}, {}}},
      {"DEL in header value", {HttpMethod::GET, server.url("/x"), {{"x-a", "a\x7f"}}, {}, std::nullopt}},
      {"space in header name", {HttpMethod::GET, server.url("/x"), {{"x a", "1"}}, {}, std::nullopt}},
      {"empty header name", {HttpMethod::GET, server.url("/x"), {{"", "1"}}, {}, std::nullopt}},
      {"relative URL", {HttpMethod::GET, "/x", {}, {}, std::nullopt}},
      {"not a URL", {HttpMethod::GET, "http://", {}, {}, std::nullopt}},
      {"unsupported scheme", {HttpMethod::GET, "ftp://127.0.0.1/x", {}, {}, std::nullopt}},
  };
  auto client = make_http_client();
  // Both entry points get the same request, so that neither can skip the checks the other makes.
  for (auto& c : cases) {
    auto reply = run(client->send(c.request));
    ASSERT_FALSE(reply.has_value()) << c.label;
    EXPECT_EQ(TravikError(reply.error()).kind(), TravikError::Kind::Request) << c.label;
    EXPECT_TRUE(reply.error().display().starts_with("request failed: ")) << c.label;
    EXPECT_FALSE(TravikError(reply.error()).is_retryable()) << c.label;  // sending it again cannot succeed
    auto streamed = run(client->send_streaming(c.request));
    ASSERT_FALSE(streamed.has_value()) << c.label;
    EXPECT_EQ(TravikError(streamed.error()).kind(), TravikError::Kind::Request) << c.label;
    EXPECT_FALSE(TravikError(streamed.error()).is_retryable()) << c.label;
  }
  // The header cases carry this server's address, so an empty log shows that they were refused
  // locally and not after a round trip.
  EXPECT_TRUE(server.requests().empty());
  // Values are never echoed: they may carry credentials.
  auto reply = run(client->send({HttpMethod::GET, server.url("/x"), {{"Authorization", "sk-secret\n"}}, {}, {}}));
  ASSERT_FALSE(reply.has_value());
  // Comparing the whole text pins down that the name may appear, in lower case, and that no part
  // of the value does.
  EXPECT_EQ(reply.error().display(), "request failed: invalid value for header \"authorization\"");
}

TEST_F(HttpClientTest, ResponseHeadersKeepOrderAndBlankNonPrintableValues) {
  MockHttp server;
  server.add_route({{"path", "/h"},
                    {"headers", pairs({{"X-Latin", "caf\u00e9"},
                                       {"X-Plain", "fine"},
                                       {"Set-Cookie", "a=1"},
                                       {"Set-Cookie", "b=2"},
                                       {"X-Tab", "a\tb"}})}});
  auto client = make_http_client();
  auto reply = run(client->send(get_request(server.url("/h"))));
  ASSERT_TRUE(reply.has_value());
  // The é makes the value non-printable for the client, which empties it but keeps the header in
  // the list. The tab in X-Tab below does not count as non-printable and passes unchanged.
  EXPECT_EQ(header_values(reply->headers, "x-latin"), std::vector<std::string>{""});
  EXPECT_EQ(header_values(reply->headers, "x-plain"), std::vector<std::string>{"fine"});
  // Cookies cannot be folded into one comma-separated value, because a cookie may itself contain
  // commas, so each one must remain its own pair.
  EXPECT_EQ(header_values(reply->headers, "set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(header_values(reply->headers, "x-tab"), std::vector<std::string>{"a\tb"});
}

TEST_F(HttpClientTest, StreamedChunksArriveInOrder) {
  MockHttp server;
  json chunks = json::array();
  std::string expected;
  // An event stream cut at awkward places, including inside a multi-byte character.
  std::vector<std::string> pieces = {"data: {\"a\"", ":1}\n", "\n", "data: \xC3", "\xA9\n\n", "data: [DONE]\n\n"};
  for (const auto& piece : pieces) {
    // The pieces travel as Base64 because "\xC3" and "\xA9" are not valid UTF-8 on their own and
    // could not stand in a JSON string. The delay of 50 ms keeps them from arriving in one read.
    chunks.push_back({{"data_b64", travik::base64_encode(piece)}, {"delay", 0.05}});
    expected += piece;
  }
  server.add_route({{"path", "/sse"}, {"chunks", chunks}, {"headers", pairs({{"Content-Type", "text/event-stream"}})}});
  auto client = make_http_client();
  auto reply = run(client->send_streaming(get_request(server.url("/sse"))));
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(header_values(reply->headers, "content-type"), std::vector<std::string>{"text/event-stream"});
  auto body = run(drain(reply->body));
  std::string joined;
  for (auto& chunk : body.chunks) joined += chunk;
  // The bytes must match exactly, but the cuts need not: TCP does not preserve the sender's write
  // boundaries, so the chunk count is only required to exceed one.
  EXPECT_EQ(joined, expected);
  EXPECT_GT(body.chunks.size(), 1u);  // handed on as they came, not buffered to the end
  EXPECT_FALSE(body.error);
  EXPECT_FALSE(run(reply->body.next()).has_value());  // stays ended
}

TEST_F(HttpClientTest, RequestTimeoutBoundsWholeAndStreamedBodies) {
  MockHttp server;
  server.add_route({{"path", "/slow"}, {"delay", 5}, {"body", "late"}});
  server.add_route({{"path", "/stall"}, {"chunks", {{{"data", "first"}}}}, {"hang", 5}});
  // The limit of 400 ms lies far below the 5 s that both routes wait. The connect limit of 10 s
  // cannot be what ends these requests.
  auto client = make_http_client(HttpClientConfig{400ms, 10s, std::nullopt});

  auto slow = run(client->send(get_request(server.url("/slow"))));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(TravikError(slow.error()).kind(), TravikError::Kind::Request);
  EXPECT_TRUE(slow.error().display().starts_with("request failed: ")) << slow.error().display();

  // Read whole, the chunk that did arrive is discarded: the caller gets an error and no partial
  // body.
  auto stalled_whole = run(client->send(get_request(server.url("/stall"))));
  ASSERT_FALSE(stalled_whole.has_value());
  EXPECT_EQ(TravikError(stalled_whole.error()).kind(), TravikError::Kind::Request);

  // Opening succeeds once the head is in, so here the stall shows up later, as an error item
  // behind the chunk that was received.
  auto stalled = run(client->send_streaming(get_request(server.url("/stall"))));
  ASSERT_TRUE(stalled.has_value()) << stalled.error().display();
  auto body = run(drain(stalled->body));
  EXPECT_EQ(body.chunks, std::vector<std::string>{"first"});
  ASSERT_TRUE(body.error.has_value());
  EXPECT_NE(body.error->find("timed out"), std::string::npos) << *body.error;
  EXPECT_TRUE(body.ended_after_error);
}

TEST_F(HttpClientTest, StreamedBodyIsBoundedByEachWaitNotByItsLength) {
  MockHttp server;
  json trickle = json::array();
  for (int i = 0; i < 16; ++i) trickle.push_back({{"data", "piece" + std::to_string(i) + ";"}, {"delay", 0.05}});
  server.add_route({{"path", "/trickle"}, {"chunks", trickle}});
  server.add_route({{"path", "/late-head"}, {"delay", 5}, {"body", "late"}});
  // Pieces 50 ms apart for 800 ms in all, against a limit of 300 ms per wait.
  auto client = make_http_client(HttpClientConfig{300ms, 10s, std::nullopt});

  auto streamed = run(client->send_streaming(get_request(server.url("/trickle"))));
  ASSERT_TRUE(streamed.has_value()) << streamed.error().display();
  auto body = run(drain(streamed->body));
  // The text after << is evaluated only when the check fails, so the optional is dereferenced only
  // when it holds an error.
  EXPECT_FALSE(body.error.has_value()) << *body.error;
  std::string joined;
  for (const auto& chunk : body.chunks) joined += chunk;
  // The sixteen pieces have at least 7 bytes each, and the six numbered 10 to 15 have one more:
  // 112 + 6 = 118.
  EXPECT_EQ(joined.size(), 16u * 7u + 6u);  // "piece0;" .. "piece15;"
  EXPECT_TRUE(joined.ends_with("piece15;"));

  // The same body read whole is bounded by the limit as a whole.
  auto whole = run(client->send(get_request(server.url("/trickle"))));
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(TravikError(whole.error()).kind(), TravikError::Kind::Request);

  // The wait for the head of a stream is bounded too: the opening fails.
  auto late = run(client->send_streaming(get_request(server.url("/late-head"))));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(TravikError(late.error()).kind(), TravikError::Kind::Request);
  EXPECT_NE(late.error().display().find("timed out"), std::string::npos) << late.error().display();
}

// Streams that share the engine's lanes keep their own clocks: with more streams than lanes, each lane holds a
// stream that keeps receiving and one that stalls, and the stalled ones time out while the others run whole.
TEST_F(HttpClientTest, StalledAndLivelyStreamsSideBySideEachKeepTheirOwnWait) {
  MockHttp server;
  json trickle = json::array();
  // Twelve pieces 50 ms apart take about 600 ms, twice the limit of 300 ms, so a lively stream
  // survives only if each arrival restarts its wait.
  for (int i = 0; i < 12; ++i) trickle.push_back({{"data", "piece" + std::to_string(i) + ";"}, {"delay", 0.05}});
  server.add_route({{"path", "/trickle"}, {"chunks", trickle}});
  server.add_route({{"path", "/stall"}, {"chunks", {{{"data", "first"}}}}, {"hang", 5}});
  auto client = make_http_client(HttpClientConfig{300ms, 10s, std::nullopt});
  // Lanes are picked least loaded first: all the lively streams, then all the stalled ones, pair up per lane.
  const std::size_t lanes = std::max(2u, std::thread::hardware_concurrency());
  std::vector<ByteStream> lively, stalled;
  for (const char* path : {"/trickle", "/stall"}) {
    for (std::size_t idx = 0; idx < lanes; ++idx) {
      auto opened = run(client->send_streaming(get_request(server.url(path))));
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      (std::string_view(path) == "/trickle" ? lively : stalled).push_back(std::move(opened->body));
    }
  }
  // The lively streams are drained first, one after another. Meanwhile a stalled one may pass its
  // limit with nobody reading, and must still hand over its chunk and then its error when its turn
  // comes.
  for (ByteStream& body : lively) {
    auto drained = run(drain(body));
    EXPECT_FALSE(drained.error.has_value()) << *drained.error;
    std::string joined;
    for (const auto& chunk : drained.chunks) joined += chunk;
    EXPECT_TRUE(joined.ends_with("piece11;")) << joined;
  }
  for (ByteStream& body : stalled) {
    auto drained = run(drain(body));
    EXPECT_EQ(drained.chunks, std::vector<std::string>{"first"});
    ASSERT_TRUE(drained.error.has_value());
    // The number in the text is the limit for a single wait, not the time since the stream was
    // opened.
    EXPECT_EQ(*drained.error, "Operation timed out after 300 milliseconds without receiving data");
  }
}

TEST_F(HttpClientTest, UnreachableHostsAreRequestErrors) {
  // A listener whose accept queue is full drops further connection attempts, so connecting times out.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 from the zero initialisation, so the kernel picks a free one at bind;
  // getsockname below reads back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  // Nothing calls accept, so with a backlog of 0 the first connections fill the queue, and three
  // leave a margin. The sockets are non-blocking because a connect that finds the queue full would
  // otherwise hold up the test here.
  for (int i = 0; i < 3; ++i) {
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  std::string full = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";

  // The connect limit is much shorter than the request limit of 5 s, so the full listener has to
  // fail on the former.
  auto client = make_http_client(HttpClientConfig{5s, 300ms, std::nullopt});
  struct Case {
    std::string url;
    std::vector<std::string_view> mentions;  // one of them
  };
  // Three ways to fail: the .invalid domain is reserved and does not resolve, the full listener
  // never completes a connection, and port 1 normally has no listener, so the connection is
  // refused.
  for (const auto& c : std::vector<Case>{{"http://host.invalid/x", {"host.invalid"}},
                                         {full, {"timeout", "timed out"}},
                                         {"http://127.0.0.1:1/x", {"127.0.0.1"}}}) {
    auto reply = run(client->send(get_request(c.url)));
    ASSERT_FALSE(reply.has_value()) << c.url;
    EXPECT_EQ(TravikError(reply.error()).kind(), TravikError::Kind::Request) << c.url;
    EXPECT_TRUE(reply.error().display().starts_with("request failed: ")) << reply.error().display();
    // libcurl words a connect time-out by where it noticed it and by release: "... Timeout was reached",
    // "Connection timeout after 300 ms" (a loaded machine gives the second) or, in newer releases, "Connection timed
    // out after 300 milliseconds".
    std::string lowered = reply.error().display();
    // Lowered once, so that "Timeout was reached" and "Connection timeout" both match the single
    // entry "timeout".
    std::ranges::transform(lowered, lowered.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_TRUE(std::ranges::any_of(c.mentions, [&](std::string_view m) { return lowered.contains(m); }))
        << reply.error().display();
  }
  // Closed only after the loop: while the cases run, these sockets are what keeps the queue full.
  for (int fd : fillers) close(fd);
  close(listener);
}

TEST_F(HttpClientTest, WholeBodyPastTheCapIsRefusedStreamedBodyIsNot) {
  MockHttp server;
  // Exactly the cap of 1024 bytes, which must still be accepted. The refused bodies are 1025 bytes
  // long: 1000 + 25 in chunks, or 1024 plus one "z".
  const std::string kAtCap(1024, 'a');
  const std::string kFirst(1000, 'b');
  server.add_route(
      {{"path", "/at-cap"}, {"chunks", {{{"data", kAtCap.substr(0, 1000)}}, {{"data", kAtCap.substr(1000)}}}}});
  server.add_route({{"path", "/at-cap-sized"}, {"body", kAtCap}});
  // The first piece alone fits under the cap, so only a running total over both pieces can catch
  // this body.
  server.add_route({{"path", "/over"}, {"chunks", {{{"data", kFirst}}, {{"data", std::string(25, 'c')}}}}});
  server.add_route({{"path", "/over-sized"}, {"body", kAtCap + "z"}});
  HttpClientConfig config;
  config.max_body_bytes = 1024;
  auto client = make_http_client(config);

  for (const char* path : {"/at-cap", "/at-cap-sized"}) {
    auto reply = run(client->send(get_request(server.url(path))));
    ASSERT_TRUE(reply.has_value()) << path << ": " << reply.error().display();
    EXPECT_EQ(reply->body, kAtCap) << path;
  }
  for (const char* path : {"/over", "/over-sized"}) {
    auto reply = run(client->send(get_request(server.url(path))));
    ASSERT_FALSE(reply.has_value()) << path;
    EXPECT_EQ(TravikError(reply.error()).kind(), TravikError::Kind::Request) << path;
    EXPECT_EQ(reply.error().display(), "request failed: response body exceeds the limit of 1024 bytes") << path;
  }

  // Same client, same cap, same route: the limit applies to bodies that send() collects in memory,
  // while a stream hands its chunks on and leaves their total to the reader.
  auto streamed = run(client->send_streaming(get_request(server.url("/over"))));
  ASSERT_TRUE(streamed.has_value()) << streamed.error().display();
  auto body = run(drain(streamed->body));
  std::string joined;
  for (auto& chunk : body.chunks) joined += chunk;
  EXPECT_EQ(joined, kFirst + std::string(25, 'c'));
  EXPECT_FALSE(body.error);

  // A refused body leaves the client usable.
  auto again = run(client->send(get_request(server.url("/at-cap"))));
  ASSERT_TRUE(again.has_value()) << again.error().display();
}

TEST_F(HttpClientTest, AnnouncedLengthPastTheCapIsRefusedBeforeTheBody) {
  // The server announces more than it sends and then closes: a client that waited for the body would
  // report the short transfer instead of the cap.
  MockHttp server;
  constexpr std::uint64_t kDefaultCap = HttpClientConfig::kDefaultMaxBodyBytes;
  // The default cap is 2^28 bytes and the reply announces one more while sending a single byte, so
  // the limit is tested without moving 256 MiB.
  server.add_route({{"path", "/huge"}, {"content_length", kDefaultCap + 1}, {"body", "x"}});
  server.add_route({{"path", "/small"}, {"content_length", 1025}, {"body", "x"}});
  server.add_route({{"path", "/at-cap"}, {"content_length", 1024}, {"body", "x"}});
  struct Case {
    const char* path;
    std::uint64_t cap;
    std::string expected;
  };
  const Case cases[] = {
      {"/huge", kDefaultCap, "request failed: response body exceeds the limit of 268435456 bytes"},
      {"/small", 1024, "request failed: response body exceeds the limit of 1024 bytes"},
  };
  for (const auto& c : cases) {
    HttpClientConfig config;
    config.max_body_bytes = c.cap;
    // The client is a temporary, but it lives until the end of the full expression and so until
    // run() has returned.
    auto reply = run(make_http_client(config)->send(get_request(server.url(c.path))));
    ASSERT_FALSE(reply.has_value()) << c.path;
    EXPECT_EQ(TravikError(reply.error()).kind(), TravikError::Kind::Request) << c.path;
    EXPECT_EQ(reply.error().display(), c.expected) << c.path;
  }
  // An announced length within the cap is read, and here found short.
  HttpClientConfig config;
  config.max_body_bytes = 1024;
  auto short_body = run(make_http_client(config)->send(get_request(server.url("/at-cap"))));
  ASSERT_FALSE(short_body.has_value());
  // An announced 1024 equals the cap and does not pass it, so the failure must have a different
  // cause: one byte came where 1024 were promised.
  EXPECT_EQ(short_body.error().display().find("exceeds the limit"), std::string::npos) << short_body.error().display();
}

TEST_F(HttpClientTest, ProxyFromEitherCaseOfTheVariables) {
  MockHttp server;
  // The options go by position: no certificates, so plain HTTP, and the flag that makes this
  // server act as a proxy.
  MockHttp proxy(MockHttp::Options{nullptr, true});
  server.add_route({{"path", "/via"}, {"body", "through"}});
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    SCOPED_TRACE(name);
    // Empties the log of the previous round; the check for exactly one request below depends on
    // it.
    proxy.reset();
    ScopedEnv env;
    env.set(name, proxy.origin().c_str());
    // The variables are read in from_process(), so they have to be set before this line.
    auto client = make_http_client({}, TransportEnvironment::from_process());
    auto reply = run(client->send(get_request(server.url("/via"))));
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_EQ(reply->body, "through");
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    // A client talking to an HTTP proxy puts the absolute URL in the request line instead of the
    // path, and that is what the proxy must have seen.
    EXPECT_EQ(seen[0]["target"], server.url("/via"));
  }
  // NO_PROXY exempts a host.
  proxy.reset();
  ScopedEnv env;
  env.set("HTTP_PROXY", proxy.origin().c_str()).set("NO_PROXY", "127.0.0.1");
  auto client = make_http_client({}, TransportEnvironment::from_process());
  ASSERT_TRUE(run(client->send(get_request(server.url("/via")))).has_value());
  EXPECT_TRUE(proxy.requests().empty());
  // A proxy that cannot be reached is a Request error.
  ScopedEnv dead;
  // The exemption set above is still in force here, since env has not gone out of scope. Unless
  // NO_PROXY is unset, the request would bypass the dead proxy and succeed.
  dead.set("NO_PROXY", nullptr).set("HTTP_PROXY", "http://127.0.0.1:1");
  auto unreachable =
      run(make_http_client({}, TransportEnvironment::from_process())->send(get_request(server.url("/via"))));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(TravikError(unreachable.error()).kind(), TravikError::Kind::Request);
}

TEST_F(HttpClientTest, TlsVerifiedAgainstSslCertFile) {
  TestCertificates certs;
  MockHttp server(MockHttp::Options{&certs, false});
  server.add_route({{"path", "/secure"}, {"body", "secret"}});
  // Uses a host name and not the numeric address, because TLS verification compares the
  // certificate with the host in the URL.
  std::string url = "https://localhost:" + std::to_string(server.port()) + "/secure";
  {
    ScopedEnv env;
    env.set("SSL_CERT_FILE", certs.ca().c_str()).set("SSL_CERT_DIR", nullptr);
    auto reply = run(make_http_client({}, TransportEnvironment::from_process())->send(get_request(url)));
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_EQ(reply->body, "secret");
  }
  {
    // The system store does not know the test CA.
    ScopedEnv env;
    // Server and URL are the same as above, so the failure can only come from the missing CA file.
    env.set("SSL_CERT_FILE", nullptr).set("SSL_CERT_DIR", nullptr);
    auto reply = run(make_http_client({}, TransportEnvironment::from_process())->send(get_request(url)));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(TravikError(reply.error()).kind(), TravikError::Kind::Request);
  }
  {
    // Through a CONNECT proxy, still verified end to end.
    MockHttp proxy(MockHttp::Options{nullptr, true});
    ScopedEnv env;
    // A CONNECT proxy merely relays bytes: the TLS session still runs between client and server,
    // so the CA file is needed here as well.
    env.set("SSL_CERT_FILE", certs.ca().c_str()).set("HTTPS_PROXY", proxy.origin().c_str());
    auto reply = run(make_http_client({}, TransportEnvironment::from_process())->send(get_request(url)));
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_EQ(reply->body, "secret");
    auto seen = proxy.requests();
    // One entry only: the request for /secure travels inside the tunnel and must not show up in
    // the proxy's log.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "CONNECT");
  }
}

TEST_F(HttpClientTest, ConcurrentRequestsReuseConnections) {
  MockHttp server;
  server.add_route({{"path", "/c"}, {"body", "ok"}});
  auto client = make_http_client();
  constexpr int kRounds = 3;
  constexpr int kParallel = 4;
  for (int round = 0; round < kRounds; ++round) {
    // A new context per round: connections can be reused across rounds only if the client keeps
    // them, not the caller's context.
    asio::io_context io;
    int done = 0;
    for (int i = 0; i < kParallel; ++i) {
      asio::co_spawn(io, client->send(get_request(server.url("/c"))),
                     [&](std::exception_ptr, HttpResult<HttpResponse> r) {
                       EXPECT_TRUE(r.has_value() && r->status == 200);
                       ++done;
                     });
    }
    // Returns when the four coroutines have finished. Their handlers run on this thread, so the
    // counter they hold by reference needs no lock and is still alive.
    io.run();
    EXPECT_EQ(done, kParallel);
  }
  std::set<int> connections;
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRounds * kParallel));
  for (const auto& r : seen) connections.insert(r["connection"].get<int>());
  // Without reuse the 12 requests would open 12 connections. A round starts only after the
  // previous one is complete, so the four connections of the first can serve the rest.
  EXPECT_LE(connections.size(), static_cast<std::size_t>(kParallel));
}

TEST_F(HttpClientTest, CancellationEndsTheRequest) {
  MockHttp server;
  server.add_route({{"path", "/slow"}, {"delay", 10}, {"body", "late"}});
  server.add_route({{"path", "/stall"}, {"chunks", {{{"data", "first"}}}}, {"hang", 10}});
  // With no time limits set, only the cancellation can end the waits of 10 s early.
  auto client = make_http_client(HttpClientConfig::unlimited());

  auto cancel_after = [](asio::io_context& io, asio::cancellation_signal& signal) {
    // The handler holds a copy of the shared pointer, which keeps the timer alive after this
    // lambda returns. The signal is held by reference, so it must outlive io.run().
    auto timer = std::make_shared<asio::steady_timer>(io, 200ms);
    // Coroutines started with co_spawn react only to terminal cancellation by default, hence this
    // type.
    timer->async_wait([timer, &signal](std::error_code) { signal.emit(asio::cancellation_type::terminal); });
  };

  {
    asio::io_context io;
    asio::cancellation_signal signal;
    std::optional<HttpResult<HttpResponse>> out;
    // The slot travels with the completion handler: co_spawn takes it from there and passes a
    // signal on to the running coroutine.
    asio::co_spawn(io, client->send(get_request(server.url("/slow"))),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, HttpResult<HttpResponse> r) {
                     out.emplace(std::move(r));
                   }));
    cancel_after(io, signal);
    io.run();
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->has_value());
    EXPECT_EQ(out->error().display(), "request failed: request cancelled");
  }
  {
    // Cancelling a read in the middle of a streamed body ends the stream with an error item.
    auto opened = run(client->send_streaming(get_request(server.url("/stall"))));
    ASSERT_TRUE(opened.has_value());
    ByteStream body = std::move(opened->body);
    // Taking the first chunk here ensures that the read cancelled below is one that is waiting in
    // the server's hang.
    auto first = run(body.next());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "first");
    asio::io_context io;
    asio::cancellation_signal signal;
    // The layers answer three questions: whether the handler ran, whether the stream gave an item,
    // and whether that item is a chunk or an error.
    std::optional<std::optional<ChunkResult>> out;
    asio::co_spawn(io, body.next(),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, std::optional<ChunkResult> r) {
                     out.emplace(std::move(r));
                   }));
    cancel_after(io, signal);
    io.run();
    ASSERT_TRUE(out && *out && !**out);
    EXPECT_EQ((**out).error(), "request cancelled");
    // After the error the stream is over: another read reports the end and does not resume the
    // transfer.
    EXPECT_FALSE(run(body.next()).has_value());
  }
  {
    // Dropping an unfinished stream aborts its transfer; the client stays usable.
    auto opened = run(client->send_streaming(get_request(server.url("/stall"))));
    ASSERT_TRUE(opened.has_value());
    // Assigning an empty stream destroys the open one while its server is still hanging, so the
    // transfer is dropped in mid-body.
    opened.value().body = ByteStream();
    server.add_route({{"path", "/after"}, {"body", "fine"}});
    auto after = run(client->send(get_request(server.url("/after"))));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->body, "fine");
  }
}

TEST_F(HttpClientTest, StreamOutlivesItsClient) {
  MockHttp server;
  server.add_route({{"path", "/s"}, {"chunks", {{{"data", "a"}}, {{"data", "b"}, {"delay", 0.2}}}}});
  auto client = make_http_client();
  auto opened = run(client->send_streaming(get_request(server.url("/s"))));
  ASSERT_TRUE(opened.has_value());
  // Gives up the test's only reference while the second chunk is still held back by 200 ms, so
  // whatever the transfer needs must be kept alive by the stream itself.
  client.reset();
  auto body = run(drain(opened->body));
  std::string joined;
  for (auto& c : body.chunks) joined += c;
  EXPECT_EQ(joined, "ab");
  EXPECT_FALSE(body.error);
}

// The engine hands each completion to the caller's context and must keep that context's work until
// its post has returned: handing the work over with the completion lets a context that runs out of work end,
// and be destroyed, while the completing thread is still waking it.
TEST_F(HttpClientTest, CompletionKeepsItsContextBusyUntilItsPostReturns) {
  MockHttp server;
  server.add_route({{"path", "/a"}, {"body", "ok"}});
  auto client = make_http_client();
  asio::io_context io;
  auto log = std::make_shared<PostProbeLog>();
  std::optional<HttpResult<HttpResponse>> out;
  // Spawning on the probe instead of on io sends the coroutine's completion through it, so that
  // the post and the release of work are both logged.
  asio::co_spawn(PostProbe(io, log), client->send(get_request(server.url("/a"))),
                 [&](std::exception_ptr, HttpResult<HttpResponse> r) { out.emplace(std::move(r)); });
  io.run();
  ASSERT_TRUE(out && out->has_value());
  EXPECT_EQ((*out)->body, "ok");
  // The order is the point of this check: the same two events reversed would mean that the context
  // could run out of work during the post.
  EXPECT_EQ(log->events(), (std::vector<std::string>{"post returned", "work released"}));
}

TEST(HttpClientConfig, DebugFormAndRefusedUserAgent) {
  EXPECT_EQ(HttpClientConfig{}.debug_string(),
            "HttpClientConfig { request_timeout: Some(60s), connect_timeout: Some(10s), user_agent: None }");
  EXPECT_EQ(HttpClientConfig::unlimited().debug_string(),
            "HttpClientConfig { request_timeout: None, connect_timeout: None, user_agent: None }");
  // 1500 ms prints as 1.5s but 500 ms stays in milliseconds, and the quote and the tab in the
  // agent are escaped.
  EXPECT_EQ((HttpClientConfig{1500ms, 500ms, "a\"b\tc"}).debug_string(),
            "HttpClientConfig { request_timeout: Some(1.5s), connect_timeout: Some(500ms), "
            "user_agent: Some(\"a\\\"b\\tc\") }");

  // A line feed in the agent is refused when the client is built, as a Validation error, not as a
  // Request error at the first send. A tab is accepted, as the case above shows.
  auto refused = DefaultHttpClient::with_config(HttpClientConfig{60s, 10s, "bad\nagent"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(TravikError(refused.error()).kind(), TravikError::Kind::Validation);
  EXPECT_EQ(refused.error().display(), "invalid input: user agent is not a valid HTTP header value");

  auto client = DefaultHttpClient::with_config(HttpClientConfig{});
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->config(), HttpClientConfig{});
  // Only the start and the end are compared, because the text after "libcurl/" depends on the
  // library in use.
  EXPECT_TRUE((*client)->debug_string().starts_with("DefaultHttpClient { client: Client { backend: \"libcurl/"));
  EXPECT_TRUE((*client)->debug_string().ends_with(
      "config: HttpClientConfig { request_timeout: Some(60s), connect_timeout: Some(10s), user_agent: None } }"));
}

TEST(HttpWire, FormUrlencoding) {
  struct Case {
    std::string in, out;
  };
  // Form encoding differs from plain percent-encoding: a space becomes "+", so a literal "+" must
  // become %2B, and "~" is escaped while "*" is not.
  for (const auto& c : std::vector<Case>{{"a b", "a+b"},
                                         {"c&d", "c%26d"},
                                         {"*-._~", "*-._%7E"},
                                         {"=+/?", "%3D%2B%2F%3F"},
                                         {"\xC3\xA9", "%C3%A9"},
                                         {"", ""}}) {
    EXPECT_EQ(form_urlencode(c.in), c.out) << c.in;
  }
}

TEST(HttpWire, ResponseHeadSkipsInterimHeadsAndTrailers) {
  ResponseHeadReader reader;
  // The blank line after the 100 head must not complete the reader, and the 201 head takes its
  // place. The line " c" begins with a space and so continues X-Fold, giving "b c"; X-Trailer
  // comes after the final blank line and must not join the headers.
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "X-One:  a \r\n",
                           "X-Fold: b\r\n", " c\r\n", "\r\n", "X-Trailer: t\r\n"})
    reader.feed_line(line);
  ASSERT_TRUE(reader.complete());
  EXPECT_EQ(reader.status(), 201);
  EXPECT_EQ(reader.take_headers(), (HeaderPairs{{"x-one", "a"}, {"x-fold", "b c"}}));
}

TEST(ByteStream, FixedItemsEndAfterAnError) {
  // The third item is there to be withheld: the read after "cut" must report the end although an
  // item is left.
  auto stream = ByteStream::from_items(
      {ChunkResult("a"), ChunkResult(std::unexpected(std::string("cut"))), ChunkResult("never")});
  auto body = run(drain(stream));
  EXPECT_EQ(body.chunks, std::vector<std::string>{"a"});
  EXPECT_EQ(body.error, "cut");
  EXPECT_TRUE(body.ended_after_error);
  // A default-constructed stream counts as ended from the start, which is why assigning one is
  // enough to drop an open stream.
  ByteStream empty;
  EXPECT_FALSE(run(empty.next()).has_value());
}
