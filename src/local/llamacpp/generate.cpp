/*
 * Generates text from chat messages in one blocking run. The prompt is rendered, tokenized and
 * decoded as a single batch in a fresh context; then a loop samples a token, decodes its bytes to
 * text, hands that to a callback and feeds the token back to get the next logits. Both public
 * forms share this loop: generate gathers the pieces in a string, generate_streaming passes them
 * to a sink whose refusal ends the run early. Context, batch and sampler belong to the run and go
 * when it returns.
 */
#include "local/llamacpp/generate.h"

#include <llama.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "local/llamacpp/backend.h"

namespace travik::local::llamacpp {

std::string_view role_name(LlamaCppChatRole role) {
  switch (role) {
    case LlamaCppChatRole::System: return "system";
    case LlamaCppChatRole::User: return "user";
    case LlamaCppChatRole::Assistant: return "assistant";
    case LlamaCppChatRole::Tool: return "tool";
  }
  // Reached only by a value outside the enumerators, which is treated as a user message.
  return "user";
}

namespace {

constexpr float kTemperature = 0.8f;
constexpr float kTopP = 0.95f;
constexpr float kMinP = 0.05f;
// Each run builds its sampler from this same seed, so equal logits lead to the same draws.
constexpr std::uint32_t kSeed = 1234;

LlamaCppError inference(std::string text) { return LlamaCppError::inference(std::move(text)); }

std::string decode_error_text(std::int32_t status) {
  if (status == 1) return "Decode Error 1: NoKvCacheSlot";
  if (status == -1) return "Decode Error -1: n_tokens == 0";
  return fmt::format("Decode Error {}: unknown", status);
}

// Renders the chat through llama.cpp's template code. An empty result is not an error:
// render_prompt then uses render_chatml. The chat entries only point into `messages` and at the
// role names, so `messages` must stay unchanged until the template has been applied.
std::optional<std::string> apply_template(const llama_model* model, const std::vector<LlamaCppChatMessage>& messages) {
  std::vector<llama_chat_message> chat;
  chat.reserve(messages.size());
  for (const LlamaCppChatMessage& message : messages) {
    if (message.text.find('\0') != std::string::npos) return std::nullopt;  // not a C string: ChatML instead
    // data() serves as a C string here because role_name returns views of whole string literals,
    // which end in NUL.
    chat.push_back({role_name(message.role).data(), message.text.c_str()});
  }
  const char* tmpl = llama_model_chat_template(model, nullptr);
  if (tmpl == nullptr) tmpl = "chatml";
  std::size_t total = 0;
  for (const LlamaCppChatMessage& message : messages) total += message.text.size();
  // A first guess; the call reports the length it needs, and the second attempt uses exactly that.
  // With 100 bytes of text the buffer starts at 256; if the template yields 300, the first call
  // returns 300, the buffer grows to 300 and the second call fits.
  std::string buffer(std::max<std::size_t>(2 * total, 256), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The size is passed on as a signed 32-bit number, so a larger buffer could not be described
    // to llama.cpp.
    if (buffer.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    const std::int32_t n = llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, buffer.data(),
                                                     static_cast<std::int32_t>(buffer.size()));
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) <= buffer.size()) {
      // The returned length marks the end of the text; the rest of the buffer is still padding.
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.assign(static_cast<std::size_t>(n), '\0');
  }
  return std::nullopt;
}

LlamaCppResult<std::vector<llama_token>> tokenize(const llama_vocab* vocab, const std::string& prompt) {
  // A message with a NUL ends here: apply_template declines it, but render_chatml copies it into
  // the prompt. The position counts from the start of the rendered prompt, so for a single user
  // message "a" plus NUL it is 18, after the 17 bytes of "<|im_start|>user" and its newline.
  if (const auto nul = prompt.find('\0'); nul != std::string::npos) {
    return std::unexpected(
        inference(fmt::format("tokenization failed: nul byte found in provided data at position: {}", nul)));
  }
  if (prompt.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(inference("tokenization failed: prompt too long"));
  }
  const auto length = static_cast<std::int32_t>(prompt.size());
  // Guesses one token per two bytes, and at least 8: a 100-byte prompt gets room for 51. If that
  // is too small, llama.cpp returns the needed count negated, so -60 leads to a second call with
  // room for 60.
  std::vector<llama_token> tokens(std::max<std::size_t>(prompt.size() / 2 + 1, 8));
  // The last two arguments add the vocabulary's own special tokens and let template markers in the
  // text become single special tokens instead of plain characters.
  std::int32_t n =
      llama_tokenize(vocab, prompt.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()), true, true);
  // The smallest int32 has no positive counterpart, so negating it would overflow; it skips the
  // retry and is reported as a failure below.
  if (n < 0 && n != std::numeric_limits<std::int32_t>::min()) {
    tokens.resize(static_cast<std::size_t>(-n));
    n = llama_tokenize(vocab, prompt.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()), true,
                       true);
  }
  if (n < 0) return std::unexpected(inference(fmt::format("tokenization failed: llama.cpp returned {}", n)));
  tokens.resize(static_cast<std::size_t>(n));
  return tokens;
}

// The bytes of one token's piece, special tokens as text; nothing when llama.cpp cannot give it.
std::optional<std::string> token_piece(const llama_vocab* vocab, llama_token token) {
  // Eight bytes hold many pieces; for a longer one the call returns the needed size negated, and
  // the second call uses it.
  std::string piece(8, '\0');
  std::int32_t n = llama_token_to_piece(vocab, token, piece.data(), 8, 0, true);
  if (n < 0) {
    piece.assign(static_cast<std::size_t>(-n), '\0');
    n = llama_token_to_piece(vocab, token, piece.data(), static_cast<std::int32_t>(piece.size()), 0, true);
    if (n < 0) return std::nullopt;
  }
  piece.resize(static_cast<std::size_t>(n));
  return piece;
}

// Appends one token on sequence 0. n_tokens is both the count and the next free slot, and nothing
// here checks capacity, so the caller must keep it within the size given to llama_batch_init.
// `logits` asks for output at this token, which sampling from it requires.
void batch_add(llama_batch& batch, llama_token token, llama_pos pos, bool logits) {
  const std::int32_t i = batch.n_tokens;
  batch.token[i] = token;
  batch.pos[i] = pos;
  batch.n_seq_id[i] = 1;
  batch.seq_id[i][0] = 0;
  batch.logits[i] = logits ? 1 : 0;
  batch.n_tokens = i + 1;
}

// Figures of one run. completion_tokens and seconds are filled in only when the loop ends by
// itself; a run stopped by the reader leaves them at zero.
struct Run {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::string finish_reason;
  float seconds = 0.0f;
};

// What the loop does with each decoded piece; false stops the generation (the reader has gone).
using PieceFn = std::function<bool(std::string&& delta)>;

// The generation shared by both forms. `stopped` is set when on_piece asked to stop.
LlamaCppResult<Run> run(const LlamaCppEngine& engine, const std::vector<LlamaCppChatMessage>& messages,
                        std::optional<std::uint32_t> max_tokens, const PieceFn& on_piece,
                        const std::function<bool()>& reader_gone, bool& stopped) {
  llama_model* model = engine.model();
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const std::string prompt = render_prompt(engine, messages);
  auto tokens = tokenize(vocab, prompt);
  if (!tokens) return std::unexpected(std::move(tokens.error()));

  const std::uint32_t n_ctx = engine.n_ctx();
  llama_context_params context_params = llama_context_default_params();
  context_params.n_ctx = n_ctx;
  // The batch limit equals the context size so that a prompt of any length that fits the context
  // goes through one llama_decode call.
  context_params.n_batch = n_ctx;
  context_params.n_threads = worker_threads(context_params.n_threads);
  context_params.n_threads_batch = worker_threads(context_params.n_threads_batch);
  std::unique_ptr<llama_context, decltype(&llama_free)> context(llama_init_from_model(model, context_params),
                                                                &llama_free);
  if (!context) return std::unexpected(inference("failed to create context: null reference from llama.cpp"));

  struct BatchFree {
    // Frees the arrays inside the batch only; the struct itself is a local of run and must not be
    // deleted.
    void operator()(llama_batch* batch) const { llama_batch_free(*batch); }
  };
  // Room for n_ctx tokens; 0 selects token ids rather than embeddings, and 1 is the number of
  // sequence ids per token.
  llama_batch batch_storage = llama_batch_init(static_cast<std::int32_t>(n_ctx), 0, 1);
  std::unique_ptr<llama_batch, BatchFree> batch_owner(&batch_storage);
  llama_batch& batch = batch_storage;
  // Must come before the fill loop, since batch_add does not check for room. A prompt of exactly
  // n_ctx tokens passes; its budget is then 0 and the run ends with "length" and no output.
  if (tokens->size() > n_ctx) {
    return std::unexpected(inference(fmt::format("failed to add token to batch: Insufficient Space of {}", n_ctx)));
  }
  const auto n_prompt = static_cast<std::uint32_t>(tokens->size());
  for (std::uint32_t i = 0; i < n_prompt; ++i) {
    // Only the last prompt token needs logits, as the first sample continues from there: with 5
    // tokens, that is index 4.
    batch_add(batch, (*tokens)[i], static_cast<llama_pos>(i), i + 1 == n_prompt);
  }
  if (reader_gone && reader_gone()) {
    stopped = true;
    return Run{};
  }
  if (const std::int32_t status = llama_decode(context.get(), batch); status != 0) {
    return std::unexpected(inference("prompt decode failed: " + decode_error_text(status)));
  }

  llama_sampler_chain_params chain_params = llama_sampler_chain_default_params();
  chain_params.no_perf = false;
  std::unique_ptr<llama_sampler, decltype(&llama_sampler_free)> sampler(llama_sampler_chain_init(chain_params),
                                                                        &llama_sampler_free);
  // The samplers run in the order they are added. The temperature is applied first, top-p and
  // min-p then drop unlikely candidates but keep at least one, and dist has to come last because
  // it draws the token from what is left.
  llama_sampler_chain_add(sampler.get(), llama_sampler_init_temp(kTemperature));
  llama_sampler_chain_add(sampler.get(), llama_sampler_init_top_p(kTopP, 1));
  llama_sampler_chain_add(sampler.get(), llama_sampler_init_min_p(kMinP, 1));
  llama_sampler_chain_add(sampler.get(), llama_sampler_init_dist(kSeed));
  // Lives across the whole loop because one character's bytes can be split over several tokens.
  Utf8Decoder decoder;
  // Started after the prompt's decode, so the reported seconds cover the generation loop only.
  const auto started = std::chrono::steady_clock::now();

  Run result;
  result.prompt_tokens = n_prompt;
  result.finish_reason = "length";
  // With n_ctx 8192 and a prompt of 8000 tokens, 192 remain; a max_tokens of 50 lowers that to 50,
  // while 500 changes nothing. The subtraction cannot wrap, as longer prompts were refused above.
  std::uint32_t budget = n_ctx - n_prompt;
  if (max_tokens) budget = std::min(budget, *max_tokens);
  std::uint32_t i = 0;
  for (; i < budget; ++i) {
    // The index is that of the last token in the latest batch: n_prompt - 1 on the first pass, and
    // 0 afterwards, when the batch holds one token.
    const llama_token token = llama_sampler_sample(sampler.get(), context.get(), batch.n_tokens - 1);
    llama_sampler_accept(sampler.get(), token);
    // Tested before the piece is made, so the end token is neither sent nor counted.
    if (llama_vocab_is_eog(vocab, token)) {
      result.finish_reason = "stop";
      break;
    }
    std::string delta;
    // A token without a piece still reaches on_piece, with an empty delta.
    if (auto piece = token_piece(vocab, token)) decoder.decode(*piece, delta);
    if (!on_piece(std::move(delta))) {
      stopped = true;
      return result;
    }
    batch.n_tokens = 0;
    // Positions continue after the prompt: 5 prompt tokens take 0 to 4, so the first generated
    // token gets 5. The budget keeps the last one at n_ctx - 1 or below.
    batch_add(batch, token, static_cast<llama_pos>(n_prompt + i), true);
    if (const std::int32_t status = llama_decode(context.get(), batch); status != 0) {
      return std::unexpected(inference("decode failed during generation: " + decode_error_text(status)));
    }
  }
  // On a break, i is still the index of the end token, which equals the number of tokens handed
  // out before it.
  result.completion_tokens = i;
  result.seconds = std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
  return result;
}

}  // namespace

std::string render_chatml(const std::vector<LlamaCppChatMessage>& messages) {
  std::string out;
  for (const LlamaCppChatMessage& message : messages) {
    out += "<|im_start|>";
    out += role_name(message.role);
    out += '\n';
    out += message.text;
    out += "<|im_end|>\n";
  }
  // The assistant turn is left open so that the model continues with the reply.
  out += "<|im_start|>assistant\n";
  return out;
}

std::string render_prompt(const LlamaCppEngine& engine, const std::vector<LlamaCppChatMessage>& messages) {
  if (auto applied = apply_template(engine.model(), messages)) return std::move(*applied);
  return render_chatml(messages);
}

LlamaCppResult<LlamaCppInferenceResult> generate(const LlamaCppEngine& engine,
                                                 const std::vector<LlamaCppChatMessage>& messages,
                                                 std::optional<std::uint32_t> max_tokens) {
  std::string output;
  bool stopped = false;
  auto outcome = run(
      engine, messages, max_tokens,
      [&output](std::string&& delta) {
        // Always asks for more, and no reader check is passed, so `stopped` stays false in this
        // form.
        output += delta;
        return true;
      },
      nullptr, stopped);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  LlamaCppInferenceResult result;
  result.finish_reason = std::move(outcome->finish_reason);
  result.model = engine.model_id();
  // With no text generated, content is left as it was constructed instead of being set to an empty
  // string.
  if (!output.empty()) result.content = std::move(output);
  result.usage.prompt_tokens = outcome->prompt_tokens;
  result.usage.completion_tokens = outcome->completion_tokens;
  result.usage.total_tokens = outcome->prompt_tokens + outcome->completion_tokens;
  result.usage.total_time_sec = outcome->seconds;
  return result;
}

void generate_streaming(const LlamaCppEngine& engine, const std::vector<LlamaCppChatMessage>& messages,
                        std::optional<std::uint32_t> max_tokens, ChunkSink& sink) {
  bool stopped = false;
  auto outcome = run(
      engine, messages, max_tokens,
      [&sink](std::string&& delta) { return sink.send(LlamaCppInferenceChunk{std::move(delta), std::nullopt}); },
      [&sink] { return sink.reader_gone(); }, stopped);
  // Checked before the outcome: a stopped run returns a normal Run, and without this a final chunk
  // would go to a reader that has left.
  if (stopped) return;
  if (!outcome) {
    sink.send(std::unexpected(std::move(outcome.error())));
    return;
  }
  sink.send(LlamaCppInferenceChunk{std::nullopt, std::move(outcome->finish_reason)});
}

}  // namespace travik::local::llamacpp
