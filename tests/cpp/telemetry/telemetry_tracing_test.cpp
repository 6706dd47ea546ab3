// The tracing decorator and the completion spans of the providers: which spans a call makes, what they
// carry, and that a traced provider call stays one span.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/completion.h"
#include "llm/providers/anthropic/anthropic_provider.h"
#include "llm/providers/gemini/gemini_provider.h"
#include "llm/providers/openai/openai_provider.h"
#include "llm/stream_chunk.h"
#include "support/anthropic_wire.h"
#include "support/chat_provider.h"
#include "support/diag_capture.h"
#include "support/gemini_wire.h"
#include "support/mock_http.h"
#include "support/openai_wire.h"
#include "support/span_collector.h"
#include "telemetry/tracing_model.h"

namespace travik::telemetry {
namespace {

namespace wire = testing::openai_wire;
using testing::ClosedSpan;
using testing::SpanCollector;

// Each test makes calls on a completion model, either a real provider pointed at a local mock
// server or an in-process scripted model, and compares the spans that closed meanwhile with what
// the answer said. The usual order is subscriber, then model, then SpanCollector, then the call,
// then take(), which hands over the closed spans and leaves the collector empty for the next step.
// Providers are called both bare and inside TracingCompletionModel, because the name, target and
// number of spans must differ between the two in a fixed way.
const std::string kChat = "/v1/chat/completions";

// Builds an OpenAI provider whose base URL ends in /v1, so that its calls land on the kChat route
// of the mock server. A failed creation throws, since gtest's ASSERT macros need a function that
// returns void.
std::shared_ptr<llm::CompletionModel> openai_for(testing::MockHttp& server) {
  auto provider =
      llm::providers::OpenAiProvider::create({.api_key = "sk-x", .model = "gpt-4o", .base_url = server.url("/v1")});
  if (!provider) throw std::runtime_error(provider.error().display());
  return *provider;
}

// An in-process model with a scripted answer.
class ScriptedModel final : public llm::CompletionModel {
 public:
  explicit ScriptedModel(llm::LlmResult<llm::CompletionResponse> answer) : answer_(std::move(answer)) {}
  std::string model_id() const override { return "scripted-1"; }
  asio::awaitable<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest) override {
    // Returns a copy of the stored answer, so the same model could be asked again and answer
    // alike.
    co_return answer_;
  }
  asio::awaitable<llm::LlmResult<llm::CompletionStream>> stream(llm::CompletionRequest) override {
    co_return llm::CompletionStream::from_items({});
  }

 private:
  llm::LlmResult<llm::CompletionResponse> answer_;
};

// Checks that the duration is there and then drops it, because its value changes from run to run
// while the other fields can be compared exactly. The map is taken by value, so the collected span
// keeps its own entry.
std::map<std::string, std::string> without_duration(std::map<std::string, std::string> fields) {
  EXPECT_TRUE(fields.contains("duration_ms"));
  fields.erase("duration_ms");
  return fields;
}

TEST(TelemetryTracing, ProviderSpanCarriesUsageAndFinishReason) {
  testing::test_default_subscriber();
  testing::MockHttp server;
  // The usage names no total, yet the span must show 99, which is 82 + 17.
  server.add_route(wire::chat_completion(
      kChat, {{"content", "hello"}, {"usage", {{"prompt_tokens", 82}, {"completion_tokens", 17}}}}));
  SpanCollector spans;
  // The temporary pointer keeps the provider alive until the end of this statement, which is
  // enough because complete returns the finished reply.
  auto reply = testing::complete(*openai_for(server));
  ASSERT_TRUE(reply) << reply.error().display();
  auto closed = spans.take();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].name, "llm.complete");
  EXPECT_EQ(closed[0].target, "travik_llm::providers::openai");
  EXPECT_EQ(without_duration(closed[0].fields), (std::map<std::string, std::string>{{"provider", "openai"},
                                                                                    {"model", "gpt-4o"},
                                                                                    {"prompt_tokens", "82"},
                                                                                    {"completion_tokens", "17"},
                                                                                    {"total_tokens", "99"},
                                                                                    {"finish_reason", "stop"}}));
}

// The Anthropic and Gemini spans carry what their answers say, under their own targets.
TEST(TelemetryTracing, AnthropicAndGeminiSpansCarryTheAnswer) {
  testing::test_default_subscriber();
  testing::MockHttp server;
  server.add_route(testing::anthropic_wire::message("/v1/messages"));
  server.add_route(testing::gemini_wire::generate_content(
      "/v1beta/models/gemini-2.5-flash:generateContent",
      {{"usage_metadata", {{"promptTokenCount", 4}, {"candidatesTokenCount", 5}, {"totalTokenCount", 9}}}}));
  auto anthropic = *llm::providers::AnthropicProvider::create(
      {.api_key = "k", .model = std::nullopt, .base_url = server.url("/v1")});
  // No model is given, so the call reaches the route above only if the provider's default model is
  // gemini-2.5-flash.
  auto gemini = *llm::providers::GeminiProvider::create(
      {.api_key = "k", .model = std::nullopt, .base_url = server.url("/v1beta")});
  // The table holds raw pointers; the owners, anthropic and gemini, stay in scope for the whole
  // loop.
  const std::pair<llm::CompletionModel*, std::string> cases[] = {{anthropic.get(), "travik_llm::providers::anthropic"},
                                                                 {gemini.get(), "travik_llm::providers::gemini"}};
  for (const auto& [model, target] : cases) {
    SCOPED_TRACE(target);
    // A new collector for each case keeps the count below to the one call made in this round.
    SpanCollector spans;
    auto reply = testing::complete(*model);
    ASSERT_TRUE(reply) << reply.error().display();
    // Both optionals must be set before the comparisons below read through them.
    ASSERT_TRUE(reply->usage && reply->finish_reason);
    auto closed = spans.take();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].target, target);
    // A non-const copy, because operator[] is used on it. A missing field then reads as empty text
    // and fails its comparison.
    auto fields = without_duration(closed[0].fields);
    // The expected numbers come from the parsed reply, so the test ties the span to what the
    // caller received, not to the mock's literals.
    EXPECT_EQ(fields["prompt_tokens"], std::to_string(reply->usage->prompt_tokens));
    EXPECT_EQ(fields["completion_tokens"], std::to_string(reply->usage->completion_tokens));
    EXPECT_EQ(fields["total_tokens"], std::to_string(reply->usage->total_tokens));
    EXPECT_EQ(fields["finish_reason"], *reply->finish_reason);
    EXPECT_EQ(fields["model"], model->model_id());
  }
}

// A span only a layer wants never shows in the console's context of events inside it.
TEST(TelemetryTracing, LayerOnlySpansStayOutOfConsoleLines) {
  auto& log = testing::capture_log();
  SpanCollector spans;
  {
    // The inner block closes both spans at its end, which has to happen before the collector is
    // read.
    diag::Span wanted(diag::Level::info, "t", "outer", {diag::field("a", 1)});
    // At debug level this span reaches the collector but must leave no trace in the console line,
    // even though the event is logged inside it.
    diag::Span layer_only(diag::Level::debug, "t", "hidden");
    TRAVIK_INFO("t", "inside");
  }
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  // Only "outer" stands before the target. The exact comparison, time included, works because the
  // captured log runs on a fixed clock.
  EXPECT_EQ(lines[0], "2024-05-01T12:34:56.012345Z  INFO outer{a=1}: t: inside\n");
  // Both spans were still collected, so "hidden" was left out of the line and not dropped
  // altogether.
  EXPECT_EQ(spans.take().size(), 2u);
}

// Wrapping a provider that opens its own completion span gives one span per call, the decorator's,
// with the usage counted once.
TEST(TelemetryTracing, TracedProviderCallIsOneSpan) {
  testing::test_default_subscriber();
  testing::MockHttp server;
  server.add_route(wire::chat_completion(
      kChat, {{"content", "hello"}, {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}}}}));
  // The name given here must replace "openai" in the provider field of the span.
  TracingCompletionModel traced(openai_for(server), "my-openai");
  // The model id is that of the wrapped provider, while the two accessors after it give null even
  // though the wrapped model speaks HTTP.
  EXPECT_EQ(traced.model_id(), "gpt-4o");
  EXPECT_EQ(traced.retry_config(), nullptr);
  EXPECT_EQ(traced.http_client(), nullptr);
  SpanCollector spans;
  // A second call shows that nothing is left over from the first: each call must again end in
  // exactly one span.
  for (int i = 0; i < 2; ++i) {
    auto reply = testing::complete(traced);
    ASSERT_TRUE(reply) << reply.error().display();
  }
  auto closed = spans.take();
  ASSERT_EQ(closed.size(), 2u);
  for (const auto& span : closed) {
    EXPECT_EQ(span.name, "llm.complete");
    // The decorator's target, not the provider's, shows which of the two spans survived.
    EXPECT_EQ(span.target, "travik_telemetry::spans");
    EXPECT_EQ(span.parent, "");
    // The usage is the provider's answer, 3 + 4 = 7, recorded on the decorator's span next to its
    // own provider name.
    EXPECT_EQ(without_duration(span.fields), (std::map<std::string, std::string>{{"provider", "my-openai"},
                                                                                 {"model", "gpt-4o"},
                                                                                 {"prompt_tokens", "3"},
                                                                                 {"completion_tokens", "4"},
                                                                                 {"total_tokens", "7"},
                                                                                 {"finish_reason", "stop"}}));
  }

  // The stream span: provider, model and the time to open only.
  auto stream = testing::open_stream(traced);
  ASSERT_TRUE(stream);
  // The earlier take emptied the collector, so this sees the stream call alone. The span has
  // closed while `stream` is still held, so it covers the opening and not the reading.
  closed = spans.take();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].name, "llm.stream");
  EXPECT_EQ(without_duration(closed[0].fields),
            (std::map<std::string, std::string>{{"provider", "my-openai"}, {"model", "gpt-4o"}}));
}

TEST(TelemetryTracing, DecoratorRecordsWhatTheAnswerCarries) {
  testing::test_default_subscriber();
  SpanCollector spans;
  // One scripted answer and the exact fields its span must end with, duration aside.
  struct Row {
    llm::LlmResult<llm::CompletionResponse> answer;
    std::map<std::string, std::string> fields;
  };
  // Usage and finish reason stay unset, so the span must not carry those fields at all, not even
  // as zeros.
  llm::CompletionResponse bare;
  llm::CompletionResponse full;
  // The optional needs a value before its members can be set.
  full.usage = events::TokenUsage{};
  full.usage->prompt_tokens = 1;
  full.usage->completion_tokens = 2;
  full.usage->total_tokens = 3;
  full.finish_reason = "length";
  const Row rows[] = {
      {bare, {{"provider", "p"}, {"model", "scripted-1"}}},
      {full,
       {{"provider", "p"},
        {"model", "scripted-1"},
        {"prompt_tokens", "1"},
        {"completion_tokens", "2"},
        {"total_tokens", "3"},
        {"finish_reason", "length"}}},
      // A failure reaches the caller unchanged and marks nothing on the span.
      {std::unexpected(llm::TravikError::auth("no")), {{"provider", "p"}, {"model", "scripted-1"}}},
  };
  // All rows share one collector; the take at the end of each round keeps the next count at one.
  for (const auto& row : rows) {
    TracingCompletionModel traced(std::make_shared<ScriptedModel>(row.answer), "p");
    auto got = testing::complete(traced);
    ASSERT_EQ(got.has_value(), row.answer.has_value());
    // Answers are compared whole, errors by their display text.
    if (got) EXPECT_TRUE(*got == *row.answer);
    else EXPECT_EQ(got.error().display(), row.answer.error().display());
    auto closed = spans.take();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(without_duration(closed[0].fields), row.fields);
  }
}

// A decorator whose inner model opens no span of its own leaves no claim behind: a later bare provider
// call still gets its own span.
TEST(TelemetryTracing, UnclaimedDecoratorSpanIsNotJoinedLater) {
  testing::test_default_subscriber();
  testing::MockHttp server;
  server.add_route(wire::chat_completion(kChat, {{"content", "hello"}}));
  SpanCollector spans;
  {
    // The block destroys the decorator before the bare call, so anything it left waiting for an
    // inner provider would be stale by then.
    TracingCompletionModel traced(std::make_shared<ScriptedModel>(llm::CompletionResponse{}), "p");
    ASSERT_TRUE(testing::complete(traced));
  }
  ASSERT_TRUE(testing::complete(*openai_for(server)));
  auto closed = spans.take();
  // Had the second call joined a leftover claim, it would have opened no span and the count would
  // be one.
  ASSERT_EQ(closed.size(), 2u);
  // Spans are listed in the order they closed, so index 1 is the bare provider call.
  EXPECT_EQ(closed[1].target, "travik_llm::providers::openai");
}

TEST(TelemetryTracing, SpanRecordReplacesAndAddsFields) {
  testing::test_default_subscriber();
  SpanCollector spans;
  {
    diag::Span span(diag::Level::debug, "t", "s", {diag::field("a", 1), diag::field("b", "x")});
    // "a" is already there and goes from 1 to 2, "c" is added, and "b", which is not named, must
    // keep its value.
    span.record({diag::field("a", 2), diag::field("c", true)});
  }
  // The span had to close at the end of the block before it could be taken.
  auto closed = spans.take();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].fields, (std::map<std::string, std::string>{{"a", "2"}, {"b", "x"}, {"c", "true"}}));
  // Recording on a span nobody wants does nothing.
  diag::Span none(diag::Level::trace, "t", "s");
}

}  // namespace
}  // namespace travik::telemetry
