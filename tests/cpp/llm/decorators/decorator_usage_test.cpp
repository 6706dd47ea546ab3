// The usage-recording decorators: one event per successful call with the table's fields, none on failure, one
// per stream with the usage it reported, and the embedding column.
#include "llm/decorators/usage_recording.h"

#include <gtest/gtest.h>

#include <memory>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "llm/embedding_response.h"
#include "support/chat_provider.h"
#include "support/run_task.h"
#include "support/scripted_model.h"

namespace travik::llm::decorators {
namespace {

using testing::complete;
using testing::ScriptedModel;

// Each test puts a usage-recording decorator around a fake model, makes a call and reads the
// events that this emitter collected. A completion or embedding has emitted its event by the time
// the call returns, and a stream read to its end has done so when draining finishes, so those
// tests read the list directly. A stream that is dropped early emits from a separate task, so that
// test has to poll under the mutex. Results are expected to pass through the decorators unchanged.
class RecordingEmitter final : public UsageEmitter {
 public:
  asio::awaitable<void> emit(events::UsageEvent event) override {
    // The lock is held only over the push, with no suspension in between, so the coroutine cannot
    // be parked or resumed on another thread while it owns the mutex.
    std::lock_guard lock(mutex_);
    events.push_back(std::move(event));
    co_return;
  }
  // Public so that a test can take the same lock while a detached task may still be emitting.
  std::mutex mutex_;
  std::vector<events::UsageEvent> events;
};

// Gives the same stored result for every call and ignores the texts, so one instance stands for
// either a success or a failure.
class FixedEmbedder final : public EmbeddingModel {
 public:
  explicit FixedEmbedder(LlmResult<EmbeddingResponse> answer) : answer_(std::move(answer)) {}
  std::string model_id() const override { return "embedder"; }
  std::size_t dimensions() const override { return 3; }
  asio::awaitable<LlmResult<EmbeddingResponse>> embed(std::vector<std::string>) override { co_return answer_; }

 private:
  LlmResult<EmbeddingResponse> answer_;
};

TEST(DecoratorUsage, ACompletionEmitsItsCountsCostAndLabels) {
  auto response = ScriptedModel::ok_response("reported-by-provider");
  // All seven counts are different and none is zero, so a field that is dropped or swapped on the
  // way to the event breaks the comparison.
  response.usage = TokenUsage{10, 5, 15, 2, 3, 4, 1};
  response.cost = 0.0004;
  auto inner = std::make_shared<ScriptedModel>("wrapped", std::vector<ScriptedModel::Outcome>{response});
  auto emitter = std::make_shared<RecordingEmitter>();
  const auto run_id = Uuid::new_v4();
  UsageRecordingCompletionModel model(inner, emitter, "openai", run_id);
  auto request = testing::hello();
  // A third name beside the wrapped id and the response's own, so the check on the event's model
  // can tell the three apart.
  request.model = "requested-model";

  auto answer = complete(model, request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, response);
  ASSERT_EQ(emitter->events.size(), 1u);
  const auto& event = emitter->events[0];
  EXPECT_EQ(event.provider, "openai");
  EXPECT_EQ(event.model, "wrapped");  // the wrapped model's id, not the request's or the response's
  EXPECT_EQ(event.modality, events::Modality(events::Modality::Kind::Llm));
  EXPECT_EQ(event.tokens, (TokenUsage{10, 5, 15, 2, 3, 4, 1}));
  // Exact comparison works because the cost is passed on as it is, not computed. An event without
  // a cost would fail here too, as cost_usd is optional.
  EXPECT_EQ(event.cost_usd, 0.0004);
  EXPECT_EQ(event.image_count, 0u);
  EXPECT_EQ(event.audio_seconds, 0.0);
  EXPECT_EQ(event.video_seconds, 0.0);
  // The latency is really measured, so only a generous upper bound can be checked.
  EXPECT_LT(event.latency_ms, 5000u);
  EXPECT_EQ(event.run_id, run_id);
  EXPECT_EQ(model.model_id(), "wrapped");
}

TEST(DecoratorUsage, NoUsageMeansZeroCountersNoCostAndNoRunIdIsNil) {
  auto emitter = std::make_shared<RecordingEmitter>();
  UsageRecordingCompletionModel model(std::make_shared<ScriptedModel>("wrapped"), emitter, "label");
  ASSERT_TRUE(complete(model));
  ASSERT_EQ(emitter->events.size(), 1u);
  EXPECT_EQ(emitter->events[0].tokens, TokenUsage{});
  // A missing cost stays empty instead of becoming 0, which keeps an unknown price apart from a
  // free call.
  EXPECT_FALSE(emitter->events[0].cost_usd);
  EXPECT_TRUE(emitter->events[0].run_id.is_nil());
}

TEST(DecoratorUsage, FailuresEmitNothingAndPassThrough) {
  // Two errors are needed because complete and stream draw from the same script: the first is used
  // by the completion, the second by opening the stream. With only one, the stream would open.
  auto inner = std::make_shared<ScriptedModel>(
      "wrapped", std::vector<ScriptedModel::Outcome>{std::unexpected(TravikError::rate_limit(5)),
                                                     std::unexpected(TravikError::rate_limit(5))});
  auto emitter = std::make_shared<RecordingEmitter>();
  UsageRecordingCompletionModel model(inner, emitter, "label");
  auto answer = complete(model);
  ASSERT_FALSE(answer);
  EXPECT_EQ(testing::summary(answer.error()), testing::summary(TravikError::rate_limit(5)));
  EXPECT_FALSE(testing::open_stream(model));
  EXPECT_TRUE(emitter->events.empty());
}

// Streams the chunks it was given.
class ChunkModel final : public CompletionModel {
 public:
  explicit ChunkModel(std::vector<LlmResult<StreamChunk>> chunks) : chunks_(std::move(chunks)) {}
  std::string model_id() const override { return "wrapped"; }
  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest) override {
    co_return ScriptedModel::ok_response("wrapped");
  }
  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest) override {
    // The chunks are copied for each stream, so the model can be opened more than once.
    co_return CompletionStream::from_items(chunks_);
  }

 private:
  std::vector<LlmResult<StreamChunk>> chunks_;
};

TEST(DecoratorUsage, AStreamEmitsOnceWhenItEndsWithTheUsageItReported) {
  StreamChunk text{.delta = "Hel"};
  StreamChunk last{.finish_reason = "stop"};
  // Only this final chunk carries usage, so an event with these counts must have been sent after
  // it was read.
  last.usage = TokenUsage{10, 5, 15, 2, 0, 0, 0};
  last.cost = 0.0004;
  struct Case {
    const char* label;
    std::vector<LlmResult<StreamChunk>> chunks;
    TokenUsage tokens;
    std::optional<double> cost;
  };
  const std::vector<Case> cases = {
      {"no usage reported", {text, StreamChunk{.finish_reason = "stop"}}, TokenUsage{}, std::nullopt},
      {"usage on the last chunk", {text, last}, TokenUsage{10, 5, 15, 2, 0, 0, 0}, 0.0004},
      {"an error item on the way",
       {text, std::unexpected(TravikError::completion(CompletionErrorKind::stream("bad line"))), last},
       TokenUsage{10, 5, 15, 2, 0, 0, 0},
       0.0004},
  };
  // The third case shows that an error item does not end the accounting: the stream goes on, and
  // the usage on the chunk after the error still reaches the single event.
  for (const auto& c : cases) {
    auto emitter = std::make_shared<RecordingEmitter>();
    UsageRecordingCompletionModel model(std::make_shared<ChunkModel>(c.chunks), emitter, "label");
    auto stream = testing::open_stream(model);
    ASSERT_TRUE(stream) << c.label;
    EXPECT_TRUE(emitter->events.empty()) << c.label;  // the tokens are not known yet
    // Draining reads past the last item to the end, which is what triggers the event. Error items
    // count as well, so the third case yields three.
    EXPECT_EQ(testing::drain(std::move(*stream)).size(), c.chunks.size()) << c.label;
    ASSERT_EQ(emitter->events.size(), 1u) << c.label;
    EXPECT_EQ(emitter->events[0].tokens, c.tokens) << c.label;
    EXPECT_EQ(emitter->events[0].cost_usd, c.cost) << c.label;
    EXPECT_EQ(emitter->events[0].model, "wrapped") << c.label;
    EXPECT_EQ(emitter->events[0].provider, "label") << c.label;
  }
}

// A consumer that takes every chunk at hand per hand-over gets them through the decorator without waiting, and
// the usage of a chunk taken so still makes the event.
TEST(DecoratorUsage, ChunksAtHandPassThroughAtOnceAndTheirUsageCounts) {
  StreamChunk last{.finish_reason = "stop"};
  last.usage = TokenUsage{10, 5, 15, 2, 0, 0, 0};
  last.cost = 0.0004;
  auto emitter = std::make_shared<RecordingEmitter>();
  UsageRecordingCompletionModel model(
      std::make_shared<ChunkModel>(std::vector<LlmResult<StreamChunk>>{StreamChunk{.delta = "a"}, last}), emitter,
      "label");
  auto stream = testing::open_stream(model);
  ASSERT_TRUE(stream);
  auto first = stream->try_next();
  // Two layers are checked: the outer one says that something was at hand, the inner one that it
  // was a chunk and not an error.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->delta, "a");
  auto second = stream->try_next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, last);
  EXPECT_FALSE(stream->try_next());  // the end is never at hand
  EXPECT_TRUE(emitter->events.empty());
  // Nothing is left to read, but draining reaches the end of the stream and so releases the event.
  // Its usage was seen by try_next, so the decorator must inspect chunks on that path too.
  EXPECT_TRUE(testing::drain(std::move(*stream)).empty());
  ASSERT_EQ(emitter->events.size(), 1u);
  EXPECT_EQ(emitter->events[0].tokens, *last.usage);
  EXPECT_EQ(emitter->events[0].cost_usd, last.cost);
}

// Takes the stream by reference, so the caller must keep it alive until the coroutine finishes;
// run() returns only after that.
asio::awaitable<bool> read_one(CompletionStream& stream) { co_return (co_await stream.next()).has_value(); }

TEST(DecoratorUsage, AStreamDroppedBeforeItsEndStillEmitsOnce) {
  StreamChunk last{.finish_reason = "stop"};
  last.usage = TokenUsage{1, 2, 3, 0, 0, 0, 0};
  auto emitter = std::make_shared<RecordingEmitter>();
  UsageRecordingCompletionModel model(std::make_shared<ChunkModel>(std::vector<LlmResult<StreamChunk>>{
                                          StreamChunk{.delta = "a"}, StreamChunk{.delta = "b"}, last}),
                                      emitter, "label");
  {
    auto stream = testing::open_stream(model);
    ASSERT_TRUE(stream);
    // Reads the first of three chunks. The stream is then destroyed at the end of the block, with
    // the chunk that holds the usage still unread.
    EXPECT_TRUE(testing::run(read_one(*stream)));
  }
  // The event is emitted from a task of its own; wait for it without a deadline of any meaning.
  for (int i = 0; i < 5000; ++i) {
    {
      // Held only for the check and released before the sleep, since emit needs the same lock to
      // add the event.
      std::lock_guard lock(emitter->mutex_);
      if (!emitter->events.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard lock(emitter->mutex_);
  ASSERT_EQ(emitter->events.size(), 1u);
  EXPECT_EQ(emitter->events[0].tokens, TokenUsage{});  // the usage had not arrived
}

TEST(DecoratorUsage, AnEmbeddingEmitsTheEmbeddingColumn) {
  EmbeddingResponse response;
  response.model = "embedder";
  // Every count is set, so the expected {8, 0, 8, 0, 2, 0, 0} shows which ones an embedding event
  // keeps: the first, third and fifth pass through and the others become 0.
  response.usage = TokenUsage{8, 4, 8, 1, 2, 3, 4};
  response.cost = 0.00001;
  auto emitter = std::make_shared<RecordingEmitter>();
  UsageRecordingEmbeddingModel model(std::make_shared<FixedEmbedder>(response), emitter, "openai");
  auto answer = testing::run(model.embed({"a", "b"}));
  ASSERT_TRUE(answer);
  ASSERT_EQ(emitter->events.size(), 1u);
  const auto& event = emitter->events[0];
  EXPECT_EQ(event.modality, events::Modality(events::Modality::Kind::Embedding));
  EXPECT_EQ(event.tokens, (TokenUsage{8, 0, 8, 0, 2, 0, 0}));
  EXPECT_EQ(event.cost_usd, 0.00001);
  EXPECT_EQ(event.model, "embedder");
  EXPECT_EQ(model.dimensions(), 3u);

  UsageRecordingEmbeddingModel failing(std::make_shared<FixedEmbedder>(std::unexpected(TravikError::timeout(1))),
                                       emitter, "openai");
  EXPECT_FALSE(testing::run(failing.embed({"a"})));
  // The emitter is shared with the successful call above, so a count still at one means that the
  // failure added nothing.
  EXPECT_EQ(emitter->events.size(), 1u);
}

TEST(DecoratorUsage, LatencyIsWholeMilliseconds) {
  using namespace std::chrono;
  // Fractions are cut, not rounded: 1999 microseconds give 1 ms, and 3250.5 ms give 3250. A
  // slightly negative duration gives 0 and not a huge unsigned number.
  EXPECT_EQ(latency_ms(microseconds(1999)), 1u);
  EXPECT_EQ(latency_ms(seconds(3) + microseconds(250500)), 3250u);
  EXPECT_EQ(latency_ms(nanoseconds(-5)), 0u);
}

}  // namespace
}  // namespace travik::llm::decorators
