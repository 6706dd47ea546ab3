// CPU per streamed chunk of the Anthropic event reader, beside the OpenAI-format reader on a transcript of the
// same text: both readers get the whole body at once, so only line splitting, event reading and chunk
// assembly are measured.
#include <benchmark/benchmark.h>

#include <string>

#include "llm/providers/anthropic/anthropic_stream.h"
#include "llm/providers/openai/sse.h"

namespace {

// Both transcripts repeat their text event this many times with the same six-byte piece, so each
// reader assembles 512 * 6 = 3,072 bytes of text, whatever the framing around it.
constexpr int kPieces = 512;

std::string anthropic_transcript() {
  std::string body =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"model\":\"claude\","
      "\"usage\":{\"input_tokens\":25,\"output_tokens\":1}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  // Each delta names index 0, the block opened just above and stopped right after the loop.
  for (int i = 0; i < kPieces; ++i) {
    body +=
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"text_delta\",\"text\":\"token \"}}\n\n";
  }
  body +=
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
      "\"usage\":{\"output_tokens\":512}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return body;
}

std::string openai_transcript() {
  std::string body;
  for (int i = 0; i < kPieces; ++i) {
    body +=
        "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"gpt\","
        "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"token \"},\"finish_reason\":null}]}\n\n";
  }
  // The finish reason comes in a chunk of its own with an empty delta, ahead of the [DONE] line
  // that ends the stream.
  body += "data: {\"id\":\"chatcmpl-1\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
  body += "data: [DONE]\n\n";
  return body;
}

// The two readers name their pull method differently, so the caller passes it in as next. Items
// are counted as the reader yields them, not as events in the body.
template <class Reader, class Next>
void read_transcript(benchmark::State& state, const std::string& body, Next next) {
  std::int64_t items = 0;
  for (auto _ : state) {
    // A new reader for each pass keeps state from the finished transcript out of the next one; its
    // construction and the append are part of the measured time.
    Reader reader;
    reader.append(body);
    while (auto item = next(reader)) {
      benchmark::DoNotOptimize(*item);
      ++items;
    }
  }
  state.SetItemsProcessed(items);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_StreamChunks_OpenAi(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the transcript is built once, outside the timed loop.
  static const std::string body = openai_transcript();
  read_transcript<travik::llm::providers::sse::ChunkReader>(state, body, [](auto& r) { return r.next_chunk(); });
}
BENCHMARK(BM_StreamChunks_OpenAi);

void BM_StreamChunks_Anthropic(benchmark::State& state) {
  static const std::string body = anthropic_transcript();
  read_transcript<travik::llm::providers::anthropic::StreamEventReader>(state, body,
                                                                        [](auto& r) { return r.next_stream_event(); });
}
BENCHMARK(BM_StreamChunks_Anthropic);

}  // namespace
