// The llama.cpp engine's pure parts: prompt rendering, model_path checks, option checks, message and result
// conversion. Generation on real models is covered by the Python tests over generated GGUF files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/chat_message.h"
#include "llm/content_part.h"
#include "local/llamacpp/completion_adapter.h"
#include "local/llamacpp/engine.h"
#include "local/llamacpp/generate.h"
#include "local/llamacpp/llamacpp_error.h"
#include "local/llamacpp/model_path.h"
#include "support/chat_provider.h"
#include "support/stream_bursts.h"

namespace {

namespace ll = travik::local::llamacpp;
namespace llm = travik::llm;

TEST(LlamaCppRender, ChatmlBlocksThenTheAssistantPrefix) {
  // Even without messages the prompt ends with an open assistant block, which the model's reply
  // continues.
  EXPECT_EQ(ll::render_chatml({}), "<|im_start|>assistant\n");
  // A message with empty text still gets its block: the role line is followed directly by the end
  // marker.
  std::vector<ll::LlamaCppChatMessage> messages = {
      {ll::LlamaCppChatRole::System, "be brief"}, {ll::LlamaCppChatRole::User, "hi"}, {ll::LlamaCppChatRole::Tool, ""}};
  EXPECT_EQ(ll::render_chatml(messages),
            "<|im_start|>system\nbe brief<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n<|im_start|>tool\n<|im_end|>\n"
            "<|im_start|>assistant\n");
}

TEST(LlamaCppErrors, DisplayTexts) {
  EXPECT_EQ(ll::LlamaCppError::invalid_options("x").display(), "llama.cpp invalid options: x");
  EXPECT_EQ(ll::LlamaCppError::model_load("x").display(), "llama.cpp model load failed: x");
  EXPECT_EQ(ll::LlamaCppError::inference("x").display(), "llama.cpp inference failed: x");
}

TEST(LlamaCppModelPath, HubReferences) {
  struct Case {
    const char* path;
    const char* repo;  // nullptr: refused
    const char* file;
  };
  // The last segment is the file and those before it form the repository, which must have at least
  // two: "org/model.gguf" would leave only "org". Leading slashes, empty segments, segments that
  // begin with a dot, spaces and backslashes are refused, so a local path isn't mistaken for a
  // reference. Underscores, hyphens and dots inside a segment are allowed.
  const Case cases[] = {
      {"org/repo/model.gguf", "org/repo", "model.gguf"},
      {"a/b/c/model.gguf", "a/b/c", "model.gguf"},
      {"Org_1/re.po-2/m_Q4.gguf", "Org_1/re.po-2", "m_Q4.gguf"},
      {"model.gguf", nullptr, nullptr},
      {"org/model.gguf", nullptr, nullptr},
      {"/models/x/missing.gguf", nullptr, nullptr},
      {"./a/b/c.gguf", nullptr, nullptr},
      {"../a/b/c.gguf", nullptr, nullptr},
      {"a/../b/c.gguf", nullptr, nullptr},
      {"a/b/..", nullptr, nullptr},
      {"a//c.gguf", nullptr, nullptr},
      {"a/b/", nullptr, nullptr},
      {"a/.b/c.gguf", nullptr, nullptr},
      {"a/b/c d.gguf", nullptr, nullptr},
      {"a/b\\c/d.gguf", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto parsed = ll::parse_hub_reference(c.path);
    if (c.repo == nullptr) {
      EXPECT_FALSE(parsed) << c.path;
      // A refused row has no repository or file to compare, and the parsed result must not be
      // dereferenced.
      continue;
    }
    ASSERT_TRUE(parsed) << c.path << ": " << parsed.error().display();
    EXPECT_EQ(parsed->repo_id, c.repo);
    EXPECT_EQ(parsed->filename, c.file);
  }
  // An absolute path is reported as a local file that wasn't found, not as a malformed reference,
  // because that is what the caller most likely meant.
  EXPECT_EQ(ll::parse_hub_reference("/m/x.gguf").error().display(),
            "llama.cpp model load failed: model file not found: /m/x.gguf");
}

TEST(LlamaCppOptionsCheck, ContextLength) {
  EXPECT_TRUE(ll::check_context_length(std::nullopt));
  EXPECT_TRUE(ll::check_context_length(1));
  // The upper limit is 2^31 - 1, the largest signed 32-bit value, and is itself accepted.
  EXPECT_TRUE(ll::check_context_length(2147483647));
  // The bad values are the neighbours of both limits plus 2^32, which would become 0 if it were
  // cut to 32 bits before the check. The message must show the value as given.
  for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{2147483648}, std::uint64_t{1} << 32}) {
    auto checked = ll::check_context_length(bad);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(),
              "llama.cpp invalid options: context_length must be between 1 and "
              "2147483647 tokens, got " +
                  std::to_string(bad));
  }
  // The id is what follows the last slash. For "dir/" nothing does, so the fixed name "llamacpp"
  // stands in.
  EXPECT_EQ(ll::engine_model_id("org/repo/model.gguf"), "model.gguf");
  EXPECT_EQ(ll::engine_model_id("dir/"), "llamacpp");
}

TEST(LlamaCppProviderOptions, ConstructionChecks) {
  travik::local::LlamaCppOptions both;
  both.model_path = "";
  both.device = "";
  // With both fields empty the model path is reported, so it is checked before the device.
  EXPECT_EQ(ll::LlamaCppProvider::from_options(both).error().display(),
            "llama.cpp invalid options: model_path must not be empty when specified");
  travik::local::LlamaCppOptions device;
  device.device = "";
  EXPECT_EQ(ll::LlamaCppProvider::from_options(device).error().display(),
            "llama.cpp invalid options: device must not be empty when specified");
  auto bare = ll::LlamaCppProvider::from_options({});
  ASSERT_TRUE(bare);
  // Without a model path there is no file name to take, and the same fallback name is used.
  EXPECT_EQ(bare->model_id(), "llamacpp");
}

TEST(LlamaCppAdapter, MessagesKeepRoleAndText) {
  llm::ImageContent image;
  std::vector<llm::ChatMessage> messages(4);
  messages[0] = llm::ChatMessage::system("s");
  messages[1].role = llm::Role::User;
  // Text parts are joined with a newline and the image between them is dropped, so this message
  // becomes "a\nb" without an empty line for the image.
  messages[1].content = llm::MessageContent::parts(
      {llm::ContentPart::text("a"), llm::ContentPart::image(image), llm::ContentPart::text("b")});
  messages[2].role = llm::Role::Assistant;
  // A message with nothing but an image is kept with empty text instead of being removed, so the
  // converted list keeps its length and the order of roles.
  messages[2].content = llm::MessageContent::parts({llm::ContentPart::image(image)});
  messages[3] = llm::ChatMessage::tool("t");
  auto converted = ll::to_engine_messages(messages);
  ASSERT_EQ(converted.size(), 4u);
  EXPECT_EQ(converted[0].role, ll::LlamaCppChatRole::System);
  EXPECT_EQ(converted[1].text, "a\nb");
  EXPECT_EQ(converted[2].role, ll::LlamaCppChatRole::Assistant);
  EXPECT_EQ(converted[2].text, "");
  EXPECT_EQ(converted[3].role, ll::LlamaCppChatRole::Tool);
}

TEST(LlamaCppAdapter, ResponseFromResult) {
  // The last number is a time in seconds: 1.5 becomes 1500 milliseconds. With no queue time known,
  // the total equals the execution time.
  ll::LlamaCppInferenceResult result{"stop", "m.gguf", std::nullopt, {3, 2, 5, 1.5f}};
  llm::CompletionResponse response = ll::to_completion_response(result);
  EXPECT_EQ(response.model, "m.gguf");
  EXPECT_EQ(response.finish_reason, "stop");
  EXPECT_FALSE(response.content);
  ASSERT_TRUE(response.usage);
  EXPECT_EQ(response.usage->total_tokens, 5u);
  EXPECT_EQ(response.usage->reasoning_tokens, 0u);
  ASSERT_TRUE(response.timing);
  EXPECT_FALSE(response.timing->queue_ms);
  EXPECT_EQ(response.timing->execution_ms, 1500u);
  EXPECT_EQ(response.timing->total_ms, 1500u);
  EXPECT_FALSE(response.cost);
}

// An engine that cannot load sends its error as the stream's one item: once queued it is taken without waiting,
// mapped as next() maps it, and the stream then ends.
TEST(LlamaCppAdapter, AQueuedErrorIsTakenWithoutWaitingAndEndsTheStream) {
  // Built without a model path, so loading fails and each stream opened on it carries one error.
  ll::LlamaCppModel model(*ll::LlamaCppProvider::from_options({}));
  auto waited = travik::testing::open_stream(model);
  ASSERT_TRUE(waited);
  // The first stream is read by waiting, and its error is the reference for the second one, which
  // is read with take_at_hand. Both ways must give the same text and kind.
  auto expected = travik::testing::drain(std::move(*waited));
  ASSERT_EQ(expected.size(), 1u);
  ASSERT_FALSE(expected[0]);
  auto opened = travik::testing::open_stream(model);
  ASSERT_TRUE(opened);
  auto taken = travik::testing::take_at_hand(*opened, 1);
  ASSERT_EQ(taken.size(), 1u);
  ASSERT_FALSE(taken[0]);
  EXPECT_EQ(taken[0].error().display(), expected[0].error().display());
  EXPECT_EQ(taken[0].error().kind(), expected[0].error().kind());
  EXPECT_FALSE(opened->try_next());
  // Drains last because it moves the stream away. An empty result shows that the error isn't
  // delivered a second time.
  EXPECT_TRUE(travik::testing::drain(std::move(*opened)).empty());
}

}  // namespace
