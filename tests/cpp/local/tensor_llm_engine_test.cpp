// The tensor-library LLM engine over a scripted model: prompt format, file candidates, stop tokens, the
// context fit, the token budget ("length"), the seeded sampler, streaming pieces and a consumer that goes.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local/tensor_llm/engine.h"
#include "local/tensor_llm/prompt.h"
#include "local/tensor_llm/provider.h"
#include "local/tensor_llm/sampler.h"
#include "local/tensor_llm_fixture.h"
#include "support/diag_capture.h"

namespace travik::local::tensor_llm {
namespace {

using Lines = std::vector<std::string>;

constexpr std::uint32_t kEnd = 256;  // "<|end|>" in the default tokenizer below

// passes is the list the model records into, shared so that a test can read what the model was fed
// although the engine owns the model.
struct Rig {
  CandleLlmEngine engine;
  std::shared_ptr<std::vector<ScriptedLlama::Pass>> passes;
};

// The model yields the scripted tokens, one per pass, and a script of one token goes on yielding
// it. Bytes are ids 0 to 255 and the specials follow in order, hence a vocabulary of 256 plus
// their number.
Rig rig(std::vector<std::uint32_t> script, std::size_t context = 4096,
        std::vector<std::string> specials = {"<|end|>", "<|user|>", "<|assistant|>", "<|system|>"}) {
  auto tokenizer = byte_tokenizer(specials);
  auto model = std::make_unique<ScriptedLlama>(256 + specials.size(), std::move(script));
  // Must be copied before the model is moved into the engine, after which model is null.
  auto passes = model->passes;
  return Rig{CandleLlmEngine{std::move(model), std::move(tokenizer), context}, passes};
}

std::vector<std::uint32_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(TensorLlmPrompt, FormatsEveryRole) {
  struct Case {
    std::vector<CandleChatTurn> turns;
    std::string prompt;
  };
  // An open assistant line ends each prompt for the model to continue. A tool turn is written as a
  // user turn, and empty content still keeps its line.
  const std::vector<Case> cases = {
      {{}, "<|assistant|>\n"},
      {{{"system", "Be brief."}, {"user", "Hi"}},
       "<|system|>\nBe brief.\n<|end|>\n<|user|>\nHi\n<|end|>\n<|assistant|>\n"},
      {{{"tool", "42"}, {"assistant", "ok"}}, "<|user|>\n42\n<|end|>\n<|assistant|>\nok\n<|end|>\n<|assistant|>\n"},
      {{{"user", ""}}, "<|user|>\n\n<|end|>\n<|assistant|>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_prompt(c.turns), c.prompt);
}

// Order is part of the result. The model- name alone lowers the case of the argument, and
// model.gguf, which does not depend on it, comes last.
TEST(TensorLlmProvider, GgufCandidates) {
  EXPECT_EQ(gguf_candidates("Q4_K_M"),
            (std::vector<std::string>{"unsloth.Q4_K_M.gguf", "model-q4_k_m.gguf", "Q4_K_M.gguf", "model.gguf"}));
  EXPECT_EQ(gguf_candidates("q8_0"),
            (std::vector<std::string>{"unsloth.q8_0.gguf", "model-q8_0.gguf", "q8_0.gguf", "model.gguf"}));
  EXPECT_EQ(gguf_candidates(""), (std::vector<std::string>{"unsloth..gguf", "model-.gguf", ".gguf", "model.gguf"}));
}

// The order is the engine's own, not that of the ids: in the first case 257 wins over 256, in the
// third 256 wins over 257.
TEST(TensorLlmEngine, StopTokenIsTheFirstKnownInOrder) {
  EXPECT_EQ(find_stop_token(byte_tokenizer({"<|im_end|>", "</s>"})), 257U);
  EXPECT_EQ(find_stop_token(byte_tokenizer({"<|endoftext|>", "<|im_end|>"})), 256U);
  EXPECT_EQ(find_stop_token(byte_tokenizer({"<|end|>", "</s>"})), 256U);
  EXPECT_EQ(find_stop_token(byte_tokenizer({"<pad>"})), std::nullopt);
}

// The prompt pass yields h, feeding h yields i, and feeding i yields the stop token: three passes
// for two kept tokens, and x is not reached. Positions count on from the prompt's N tokens, so h
// runs at N and i at N + 1.
TEST(TensorLlmEngine, StopsAtTheStopTokenAndRunsEveryPassAtItsPosition) {
  auto [engine, passes] = rig({'h', 'i', kEnd, 'x'});
  const std::string prompt = format_prompt({{"user", "ab"}});
  auto generated = engine.generate(prompt, {0.0, std::nullopt, 10});
  ASSERT_TRUE(generated) << generated.error().display();
  EXPECT_EQ(generated->text, "hi");
  EXPECT_EQ(generated->completion_tokens, 2U);
  EXPECT_FALSE(generated->reached_budget);
  auto encoded = engine.tokenizer.encode(prompt, true);
  EXPECT_EQ(generated->prompt_tokens, encoded->ids.size());
  ASSERT_EQ(passes->size(), 3U);
  EXPECT_EQ((*passes)[0].tokens, encoded->ids);
  EXPECT_EQ((*passes)[0].start, 0U);
  EXPECT_EQ((*passes)[1].tokens, bytes("h"));
  EXPECT_EQ((*passes)[1].start, encoded->ids.size());
  EXPECT_EQ((*passes)[2].start, encoded->ids.size() + 1);
}

// Each kept token is fed back before the budget ends the run, so a budget of n takes n + 1 passes:
// for 3, the prompt and three tokens, with the fourth sample dropped.
TEST(TensorLlmEngine, TheBudgetEndsAGenerationAsLength) {
  struct Case {
    std::size_t max_tokens;
    std::string text;
    std::size_t passes;
  };
  // 0: the prompt still runs, nothing is kept. The token sampled after the budget is dropped unseen.
  for (const Case& c : {Case{0, "", 1}, Case{1, "a", 2}, Case{3, "aaa", 4}}) {
    auto [engine, passes] = rig({'a'});
    auto generated = engine.generate("x", {0.0, std::nullopt, c.max_tokens});
    ASSERT_TRUE(generated);
    EXPECT_EQ(generated->text, c.text);
    EXPECT_EQ(generated->completion_tokens, c.max_tokens);
    EXPECT_TRUE(generated->reached_budget);
    EXPECT_EQ(passes->size(), c.passes);
  }
  // This model yields the stop token at once. A budget of 0 is already used up by then, so the run
  // ends as length; with 5 it ends as a stop with nothing kept.
  auto [engine, passes] = rig({kEnd});
  auto first_is_stop = engine.generate("x", {0.0, std::nullopt, 0});
  EXPECT_TRUE(first_is_stop->reached_budget);  // the budget is checked before the stop token
  auto stopped = engine.generate("x", {0.0, std::nullopt, 5});
  EXPECT_EQ(stopped->text, "");
  EXPECT_EQ(stopped->completion_tokens, 0U);
  EXPECT_FALSE(stopped->reached_budget);
}

// A context of 16 less 4 tokens for the answer leaves 12 for the prompt. Of its 23 tokens the last
// 12 stay, nine p and END, so the next pass starts at 12.
TEST(TensorLlmEngine, ALongPromptKeepsItsEndAndWarnsOnceOutsideStreams) {
  const std::string prompt(20, 'p');
  auto [engine, passes] = rig({'a', kEnd}, 16);
  testing::DiagCapture capture(diag::Level::warn);
  auto generated = engine.generate(prompt + "END", {0.0, std::nullopt, 4});
  ASSERT_TRUE(generated);
  EXPECT_EQ(generated->prompt_tokens, 23U);  // before the cut
  EXPECT_EQ((*passes)[0].tokens, bytes(std::string(9, 'p') + "END"));
  EXPECT_EQ((*passes)[1].start, 12U);
  EXPECT_EQ(capture.take(), (Lines{"WARN travik_llm_candle::provider::engine: truncating prompt to fit context "
                                   "window prompt_len=23 max_prompt=12"}));
  // These 20 tokens are over the limit of 12 as well, but a streaming run logs no warning. The
  // earlier take() emptied the capture, so the next one shows this run alone.
  auto streamed = engine.generate_streaming(prompt, {0.0, std::nullopt, 4}, [](std::string) { return true; });
  ASSERT_TRUE(streamed);
  EXPECT_EQ(capture.take(), Lines{});
}

// A max_tokens equal to the context already leaves 0 tokens for the prompt, and with 17 an
// unsigned 16 - 17 would wrap to a huge room. The refusal comes before any model pass.
TEST(TensorLlmEngine, NoRoomForThePromptIsAnError) {
  for (std::size_t max_tokens : {16U, 17U, 100U}) {
    auto [engine, passes] = rig({'a'}, 16);
    auto generated = engine.generate("x", {0.0, std::nullopt, max_tokens});
    ASSERT_FALSE(generated);
    EXPECT_EQ(generated.error().display(), "candle LLM inference failed: max_tokens " + std::to_string(max_tokens) +
                                               " leaves no room for the prompt in a context of 16 tokens");
    EXPECT_TRUE(passes->empty());
  }
}

TEST(TensorLlmEngine, StreamsPiecesAndStopsWhenTheConsumerGoes) {
  auto [engine, passes] = rig({'a', 'b', kEnd});
  std::vector<std::string> pieces;
  auto streamed = engine.generate_streaming("x", {0.0, std::nullopt, 10}, [&](std::string piece) {
    pieces.push_back(std::move(piece));
    return true;
  });
  ASSERT_TRUE(streamed);
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b"}));

  auto [quitting, quit_passes] = rig({'a'});
  int sends = 0;
  // The callback refuses the third piece. The prompt pass gives the first piece and two more
  // passes the others, hence three passes. A consumer that leaves is a normal end, not an error.
  auto stopped = quitting.generate_streaming("x", {0.0, std::nullopt, 1000}, [&](std::string) { return ++sends < 3; });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(sends, 3);
  EXPECT_EQ(quit_passes->size(), 3U);  // no pass after the refused piece
}

TEST(TensorLlmSampler, GreedySeededAndNucleus) {
  const std::vector<float> logits = {1.0F, 3.0F, 2.0F, 2.9F};
  // A temperature of 1e-8 must act like 0: the highest logit, 3.0 at index 1, is taken each time.
  for (double temperature : {0.0, 1e-8}) {
    Sampler greedy(temperature, 0.5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(*greedy.sample(logits), 1U);
  }
  // A new sampler for each call restarts the random sequence, so equal settings give equal draws.
  auto draws = [&](std::optional<double> temperature, std::optional<double> top_p) {
    Sampler sampler(temperature, top_p);
    std::vector<std::uint32_t> out;
    for (int i = 0; i < 64; ++i) out.push_back(*sampler.sample(logits));
    return out;
  };
  EXPECT_EQ(draws(std::nullopt, std::nullopt), draws(0.7, std::nullopt));  // 0.7 by default, seed 42 each time
  auto whole = draws(5.0, std::nullopt);
  EXPECT_GT(std::count(whole.begin(), whole.end(), 0U), 0);  // the whole distribution takes part
  // At temperature 5 the logits become 0.2, 0.6, 0.4 and 0.58, with shares of about 0.19, 0.29,
  // 0.24 and 0.28. Id 1 alone stays under 0.3, so id 3 joins it, and ids 0 and 2 fall outside.
  auto nucleus = draws(5.0, 0.3);
  for (std::uint32_t id : nucleus) EXPECT_TRUE(id == 1U || id == 3U) << id;
  // With no logits, or with NaN throughout, sample returns no token, so a caller must check the
  // result before reading it.
  EXPECT_FALSE(Sampler(0.7, std::nullopt).sample(std::vector<float>{}));
  EXPECT_FALSE(Sampler(0.7, std::nullopt).sample(std::vector<float>{NAN, NAN}));
}

}  // namespace
}  // namespace travik::local::tensor_llm
