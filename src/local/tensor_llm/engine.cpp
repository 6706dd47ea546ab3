// The generation core shared by the whole-text and the streaming runs.
#include "local/tensor_llm/engine.h"

#include <fmt/format.h>

#include <vector>

#include "base/diag/diagnostics.h"
#include "local/tensor_llm/sampler.h"

namespace travik::local::tensor_llm {
namespace {

constexpr std::string_view kStopTokens[] = {"<|end|>", "</s>", "<|endoftext|>", "<|im_end|>"};

// The flag prompt_pass changes only the LastRow text, telling a failure on the prompt from one on
// a generated token.
CandleLlmError forward_error(const QuantizedLlama::Failure& failure, bool prompt_pass) {
  switch (failure.step) {
    case QuantizedLlama::Step::TensorCreation:
      return CandleLlmError::inference(fmt::format("tensor creation failed: {}", failure.text));
    case QuantizedLlama::Step::Forward:
      return CandleLlmError::inference(fmt::format("forward pass failed: {}", failure.text));
    case QuantizedLlama::Step::LastRow:
      return CandleLlmError::inference(
          fmt::format("{}: {}", prompt_pass ? "get last logits failed" : "get logits failed", failure.text));
  }
  return CandleLlmError::inference(failure.text);
}

// Runs the model; `keep(token)` takes each kept token and answers false to stop early.
CandleResult<Generated> run(CandleLlmEngine& engine, std::string_view prompt, const GenerationParams& params,
                            bool warn_on_cut, const std::function<bool(std::uint32_t)>& keep) {
  auto encoded = engine.tokenizer.encode(prompt, true);
  if (!encoded)
    return fail(CandleLlmError::inference(fmt::format("tokenization failed: {}", encoded.error().display())));
  std::vector<std::uint32_t> tokens = std::move(encoded->ids);
  Generated generated;
  // Recorded before the cut below, so the count reflects the prompt as given, not what the model
  // saw.
  generated.prompt_tokens = tokens.size();

  // Room left for the prompt once the reply is reserved: a context of 4096 and max_tokens 512 give
  // 3584. The comparison comes first because the subtraction is unsigned and would wrap if
  // max_tokens were larger.
  const std::size_t budget = params.max_tokens < engine.context_length ? engine.context_length - params.max_tokens : 0;
  if (budget == 0) {
    // Nothing of the prompt would reach the model: refuse rather than run it on no input.
    return fail(
        CandleLlmError::inference(fmt::format("max_tokens {} leaves no room for the prompt in a context of {} tokens",
                                              params.max_tokens, engine.context_length)));
  }
  if (tokens.size() > budget) {
    if (warn_on_cut) {
      TRAVIK_WARN(kEngineTarget, "truncating prompt to fit context window",
                  diag::field("prompt_len", static_cast<unsigned long long>(tokens.size())),
                  diag::field("max_prompt", static_cast<unsigned long long>(budget)));
    }
    // Drops tokens from the front, so the latest part of the prompt survives: 4000 tokens with a
    // budget of 3584 lose the first 416.
    tokens.erase(tokens.begin(), tokens.end() - static_cast<std::ptrdiff_t>(budget));
  }
  // The budget is at least 1 here, so the cut cannot empty the list; only a prompt that encoded to
  // nothing gets this far empty.
  if (tokens.empty()) return fail(CandleLlmError::inference("tensor creation failed: the prompt has no tokens"));

  const std::optional<std::uint32_t> stop = find_stop_token(engine.tokenizer);
  Sampler sampler(params.temperature, params.top_p);

  auto logits = engine.model->forward(tokens, 0);
  if (!logits) return fail(forward_error(logits.error(), true));
  auto sampled = sampler.sample(*logits);
  if (!sampled) return fail(CandleLlmError::inference(fmt::format("sampling failed: {}", sampled.error())));
  std::uint32_t current = *sampled;

  // Taken after the cut, since it is the position of the first generated token. Token i runs at
  // prompt_len + i; with 3584 prompt tokens and max_tokens 512 the last position is 3584 + 511 =
  // 4095, still inside a context of 4096.
  const std::size_t prompt_len = tokens.size();
  for (std::size_t i = 0;; ++i) {
    // Tested before the stop token, so a stop token sampled just after the budget is used up still
    // reports reached_budget. With max_tokens 0 the prompt pass runs and no token is kept.
    if (i >= params.max_tokens) {
      generated.reached_budget = true;  // the token sampled last is dropped unseen
      break;
    }
    if (stop && current == *stop) break;
    // Counted before keep is asked, so a token on which keep stops the run is included.
    ++generated.completion_tokens;
    if (!keep(current)) break;
    const std::uint32_t one[] = {current};
    logits = engine.model->forward(one, prompt_len + i);
    if (!logits) return fail(forward_error(logits.error(), false));
    sampled = sampler.sample(*logits);
    if (!sampled) return fail(CandleLlmError::inference(fmt::format("sampling failed: {}", sampled.error())));
    current = *sampled;
  }
  return generated;
}

}  // namespace

std::optional<std::uint32_t> find_stop_token(const tokenizers::Tokenizer& tokenizer) {
  for (std::string_view token : kStopTokens) {
    // The order of kStopTokens is a priority: the first one in the vocabulary is the only id that
    // ends generation. A tokenizer knowing both "</s>" and "<|im_end|>" stops on "</s>" alone.
    if (auto id = tokenizer.token_to_id(token)) return id;
  }
  return std::nullopt;
}

CandleResult<Generated> CandleLlmEngine::generate(std::string_view prompt, const GenerationParams& params) {
  std::vector<std::uint32_t> kept;
  auto generated = run(*this, prompt, params, true, [&kept](std::uint32_t token) {
    kept.push_back(token);
    return true;
  });
  if (!generated) return generated;
  // Decoding all ids together lets characters whose bytes are spread over several tokens come out
  // whole.
  auto text = tokenizer.decode(kept, true);
  if (!text) return fail(CandleLlmError::inference(fmt::format("detokenization failed: {}", text.error().display())));
  generated->text = std::move(*text);
  return generated;
}

CandleResult<Generated> CandleLlmEngine::generate_streaming(std::string_view prompt, const GenerationParams& params,
                                                            const std::function<bool(std::string)>& send) {
  // The callback can only answer true or false, so a decoding failure is carried out of the run
  // through this variable.
  std::optional<CandleLlmError> decode_error;
  auto generated = run(*this, prompt, params, false, [&](std::uint32_t token) {
    const std::uint32_t one[] = {token};
    auto piece = tokenizer.decode(one, true);
    if (!piece) {
      decode_error = CandleLlmError::inference(fmt::format("detokenization failed: {}", piece.error().display()));
      return false;
    }
    // A token with no visible text is not sent, but generation goes on and the token stays in
    // completion_tokens.
    if (piece->empty()) return true;
    return send(std::move(*piece));
  });
  // Must be looked at before the result: run treats an early stop as success and would otherwise
  // hide the failure. A stop because send answered false does return success, with reached_budget
  // false.
  if (decode_error) return fail(*decode_error);
  return generated;
}

}  // namespace travik::local::tensor_llm
