// The C++ side of the shared OpenAI-wire mock: routes scripted through support/openai_wire.h reach the server
// intact, and the request log gives back raw bodies and header lines. Plain libcurl, not the client under test.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/mock_http.h"
#include "support/openai_wire.h"
#include "base/json/fwd.h"

using json = travik::Json;
using travik::testing::MockHttp;
namespace wire = travik::testing::openai_wire;

namespace {

// With no answer at all, status stays 0 and complete stays false. A body may be partly filled
// while complete is false, as when the connection is cut.
struct Reply {
  long status = 0;
  std::string head;
  std::string body;  // still chunk-framed when fetched raw
  bool complete = false;
};

// Serves both headers and body. libcurl takes any return value other than the number of bytes it
// handed over as a failure and stops the transfer.
std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A body that is not empty makes this a POST, otherwise it is a GET. Transfer failures are
// reported through `complete`, since a cut connection is what one test expects.
Reply fetch(const std::string& url, const std::string& body = "", const std::vector<std::string>& headers = {},
            bool raw = false) {
  CURL* easy = curl_easy_init();
  Reply reply;
  curl_slist* list = nullptr;
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  // With decoding off, the size lines stay in the body, which is the form chunk_frames() reads.
  curl_easy_setopt(easy, CURLOPT_HTTP_TRANSFER_DECODING, raw ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &append);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reply.head);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply.body);
  if (!body.empty()) {
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes at once. Without it
    // libcurl would measure the body with strlen and stop at a zero byte.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.data());
  }
  reply.complete = curl_easy_perform(easy) == CURLE_OK;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(easy);
  // libcurl does not copy the header list, so it may be freed only after the transfer is over.
  curl_slist_free_all(list);
  return reply;
}

// The chunks of a chunk-framed body, and whether its zero-size terminator came.
std::pair<std::vector<std::string>, bool> chunk_frames(std::string body) {
  // Works by eating the body from the front, hence the copy taken as parameter.
  std::vector<std::string> frames;
  while (!body.empty()) {
    auto line_end = body.find("\r\n");
    // Chunk sizes are hexadecimal: "1a" means 26 bytes.
    auto size = std::stoul(body.substr(0, line_end), nullptr, 16);
    if (size == 0) return {frames, true};
    frames.push_back(body.substr(line_end + 2, size));
    // Removes the size line, its CRLF, the data and the CRLF after it: for "5\r\nhello\r\n" that
    // is 1 + 2 + 5 + 2 = 10 bytes.
    body.erase(0, line_end + 2 + size + 2);
  }
  return {frames, false};
}

}  // namespace

TEST(MockOpenAiWire, SseSegmentsArriveAsSeparateChunksThenTheConnectionIsCut) {
  MockHttp server;
  server.add_route(wire::sse("/v1/chat/completions",
                             {{"events", {wire::comment("hi"), wire::data({{"a", "é"}}), wire::line(""), wire::done()}},
                              {"line_end", "\r\n"},
                              {"cuts", {"é", 26}},
                              {"abort", true}}));
  auto reply = fetch(server.url("/v1/chat/completions"), "", {}, true);
  EXPECT_NE(reply.head.find("Content-Type: text/event-stream; charset=utf-8\r\n"), std::string::npos);
  auto [frames, ended] = chunk_frames(reply.body);
  // The first cut halves "é" after 19 bytes. The number 26 is an offset in the whole body: 19
  // bytes plus the 7 of the second frame, so the third starts at the empty line.
  EXPECT_EQ(frames,
            (std::vector<std::string>{": hi\r\ndata: {\"a\":\"\xc3", "\xa9\"}\r\n\r\n", "\r\ndata: [DONE]\r\n\r\n"}));
  // The aborted body has neither the zero-size chunk nor a clean end for libcurl.
  EXPECT_FALSE(ended);
  EXPECT_FALSE(reply.complete);
}

TEST(MockOpenAiWire, RetryAfterThenACompletionOnOnePath) {
  MockHttp server;
  // This route is added first and answers one request (times = 1); the next request on the same
  // path falls through to the completion.
  server.add_route(wire::error("/v1/chat/completions", {{"status", 429}, {"retry_after", "2"}, {"times", 1}}));
  server.add_route(
      wire::chat_completion("/v1/chat/completions", {{"content", "Hi é"}, {"usage", {{"reasoning_tokens", 3}}}}));
  auto busy = fetch(server.url("/v1/chat/completions"), "{}");
  EXPECT_EQ(busy.status, 429);
  EXPECT_NE(busy.head.find("Retry-After: 2\r\n"), std::string::npos);
  EXPECT_EQ(json::parse(busy.body)["error"]["code"], "rate_limit_exceeded");
  auto done = fetch(server.url("/v1/chat/completions"), "{}");
  EXPECT_EQ(done.status, 200);
  auto completion = json::parse(done.body);
  EXPECT_EQ(completion["choices"][0]["message"]["content"], "Hi é");
  EXPECT_EQ(completion["usage"]["completion_tokens_details"]["reasoning_tokens"], 3);
}

TEST(MockOpenAiWire, SpeechBytesArriveUnchanged) {
  std::string audio;
  // Covers each byte value, zero and line ends among them, so any text handling on the way would
  // show. At 100 bytes a piece, the cuts fall at 100 and 200.
  for (int byte = 0; byte < 256; ++byte) audio.push_back(static_cast<char>(byte));
  MockHttp server;
  server.add_route(wire::speech("/v1/audio/speech", audio, {{"content_type", "audio/wav"}, {"every", 100}}));
  auto reply = fetch(server.url("/v1/audio/speech"), "{}");
  EXPECT_EQ(reply.body, audio);
  EXPECT_NE(reply.head.find("Content-Type: audio/wav\r\n"), std::string::npos);
}

TEST(MockOpenAiWire, RequestLogGivesRawBodiesAndHeaderLinesPerPath) {
  MockHttp server;
  server.add_route(wire::chat_completion("/v1/chat/completions"));
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after "{". The 0xff makes it invalid UTF-8 too.
  const std::string binary("{\0\xff}", 4);
  fetch(server.url("/v1/chat/completions"), binary, {"X-B: 2", "x-a: 1"});
  fetch(server.url("/other"), "x");
  fetch(server.url("/v1/chat/completions?q=1"), "second");
  EXPECT_EQ(server.request_body("/v1/chat/completions"), binary);
  // A negative index counts from the end. The request with "?q=1" is logged under the path without
  // its query.
  EXPECT_EQ(server.request_body("/v1/chat/completions", -1), "second");
  auto headers = server.request_headers("/v1/chat/completions");
  // The pair is searched for because libcurl sends headers of its own as well. Finding "x-a" right
  // behind shows that order and letter case are kept.
  auto b = std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>("X-B", "2"));
  ASSERT_NE(b, headers.end());
  EXPECT_EQ(*std::next(b), (std::pair<std::string, std::string>("x-a", "1")));
  // This path has entries 0 and 1; the request to "/other" does not count here.
  EXPECT_THROW(server.request_body("/v1/chat/completions", 2), std::out_of_range);
}

TEST(MockOpenAiWire, ARouteTheServerCannotBuildIsRefusedAtOnce) {
  MockHttp server;
  // The exception comes from add_route() itself, before a request is made.
  EXPECT_THROW(server.add_route(wire::sse("/x", {{"no_such_argument", 1}})), std::runtime_error);
}
