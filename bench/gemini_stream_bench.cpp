// Client CPU per streamed chunk, Gemini beside OpenAI in the same run: a recorded-style body of 256 text
// events (plus the usage, finish and [DONE] events each service sends) read through each dialect's stream
// reader, fed in 1,400-byte pieces as a socket delivers them. No network: the reader's own cost.

#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "llm/providers/gemini/gemini_stream.h"
#include "llm/providers/openai/sse.h"
#include "net/http/http_types.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on asio coroutine frames

namespace {

using namespace travik;
using namespace travik::llm;

constexpr int kEvents = 256;
constexpr std::size_t kPiece = 1400;

std::string openai_body() {
  std::string body;
  for (int i = 0; i < kEvents; ++i) {
    body += fmt::format(
        R"(data: {{"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-4.1",)"
        R"("choices":[{{"index":0,"delta":{{"content":"token {} é "}},"logprobs":null,"finish_reason":null}}]}})"
        "\n\n",
        i);
  }
  body += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-4.1",)"
          R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
          "\n\ndata: [DONE]\n\n";
  return body;
}

std::string gemini_body() {
  std::string body;
  for (int i = 0; i < kEvents; ++i) {
    body += fmt::format(
        R"(data: {{"candidates":[{{"content":{{"parts":[{{"text":"token {} é "}}],"role":"model"}},"index":0}}],)"
        R"("usageMetadata":{{"promptTokenCount":12,"totalTokenCount":12}},"modelVersion":"gemini-2.5-flash",)"
        R"("responseId":"mOZhaN6cLrGpz7IPt9KqgQg"}})"
        "\r\n\r\n",
        i);
  }
  body += R"(data: {"candidates":[{"content":{"parts":[{"text":""}],"role":"model"},"finishReason":"STOP"}],)"
          R"("usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":256,"totalTokenCount":268}})"
          "\r\n\r\n";
  return body;
}

net::http::ByteStream pieces_of(const std::string& body) {
  std::vector<net::http::ChunkResult> items;
  for (std::size_t at = 0; at < body.size(); at += kPiece) items.emplace_back(body.substr(at, kPiece));
  return net::http::ByteStream::from_items(std::move(items));
}

// Reads the whole stream on a fresh io_context; returns the number of chunks.
template <class Open>
std::size_t drain(const std::string& body, Open open) {
  asio::io_context io;
  std::size_t chunks = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto stream = open(pieces_of(body));
        while (auto item = co_await stream.next()) chunks += item->has_value() ? 1 : 0;
      },
      asio::detached);
  io.run();
  return chunks;
}

template <class Open>
void run(benchmark::State& state, const std::string& body, Open open) {
  std::size_t chunks = 0;
  for (auto _ : state) chunks = drain(body, open);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * chunks));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_StreamChunks_OpenAi(benchmark::State& state) {
  static const std::string body = openai_body();
  run(state, body, [](net::http::ByteStream bytes) { return providers::sse::SseChunkStream::open(std::move(bytes)); });
}
BENCHMARK(BM_StreamChunks_OpenAi);

void BM_StreamChunks_Gemini(benchmark::State& state) {
  static const std::string body = gemini_body();
  run(state, body,
      [](net::http::ByteStream bytes) { return providers::gemini::GeminiChunkStream::open(std::move(bytes)); });
}
BENCHMARK(BM_StreamChunks_Gemini);

}  // namespace
