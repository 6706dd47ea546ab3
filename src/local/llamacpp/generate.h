#pragma once
// One llama.cpp generation from chat messages: the prompt from the model's chat template (else ChatML), a
// fresh context, the fixed sampler chain, until an end-of-generation token, the token budget or the end of the
// context. Blocking: run on the blocking pool. Nothing is kept between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local/llamacpp/engine.h"
#include "local/llamacpp/llamacpp_error.h"
#include "local/llamacpp/records.h"

namespace travik::local::llamacpp {

// Where a streamed generation puts its items. send() blocks while the reader is behind and answers false once
// the reader has gone; the generation then stops without sending more.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual bool send(LlamaCppResult<LlamaCppInferenceChunk> item) = 0;
  // True once the reader has gone: checked before the prompt's evaluation too, so a dropped stream frees the
  // engine without evaluating a prompt nobody will read.
  virtual bool reader_gone() const = 0;
};

// "<|im_start|>{role}\n{text}<|im_end|>\n" per message, then "<|im_start|>assistant\n".
std::string render_chatml(const std::vector<LlamaCppChatMessage>& messages);

// The model's own template, else llama.cpp's "chatml"; any failure falls back to render_chatml.
std::string render_prompt(const LlamaCppEngine& engine, const std::vector<LlamaCppChatMessage>& messages);

// `max_tokens` bounds the generated tokens besides the context (reaching it finishes with "length").
LlamaCppResult<LlamaCppInferenceResult> generate(const LlamaCppEngine& engine,
                                                 const std::vector<LlamaCppChatMessage>& messages,
                                                 std::optional<std::uint32_t> max_tokens);

// The same run, each piece sent as a chunk (an empty delta when the decoder held its bytes back), then a last
// chunk with the finish reason; an error is sent as the last item.
void generate_streaming(const LlamaCppEngine& engine, const std::vector<LlamaCppChatMessage>& messages,
                        std::optional<std::uint32_t> max_tokens, ChunkSink& sink);

}  // namespace travik::local::llamacpp
