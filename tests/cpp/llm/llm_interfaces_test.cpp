// The model, embedding, compute and local-engine interfaces: their defaults (no retry policy and no
// HTTP client unless a model has its own, run() as submit then wait, no memory estimate) and the owned
// stream type. The interfaces are exercised over small stand-in records.

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/retry/retry_config.h"
#include "compute/compute_provider.h"
#include "compute/local_transcription_refusals.h"
#include "compute/transcription.h"
#include "llm/async_stream.h"
#include "llm/completion_model.h"
#include "llm/embedding_model.h"
#include "llm/local_model.h"
#include "net/http/http_client.h"
#include "support/run_task.h"

namespace travik::llm {
namespace {

// The library's own instantiations are complete interfaces even while their records are only declared.
static_assert(std::is_abstract_v<CompletionModel>);
static_assert(std::is_abstract_v<EmbeddingModel>);
static_assert(std::is_abstract_v<compute::ComputeProvider>);
// is_base_of needs the derived class to be complete, so this also shows that the header alone
// defines Transcription. Any transcription can thus be handed to code that knows only compute
// providers.
static_assert(std::is_base_of_v<compute::ComputeProvider, compute::Transcription>);
static_assert(std::is_abstract_v<LocalModel>);

using testing::run;

// --- Stand-in records and models ---------------------------------------------------------------------

struct Request {
  std::string prompt;
};
struct Response {
  std::string text;
};
struct Chunk {
  std::string delta;
};
struct Embeddings {
  std::vector<std::vector<float>> vectors;
};

using Model = BasicCompletionModel<Request, Response, Chunk>;
using Embedder = BasicEmbeddingModel<Embeddings>;

// Both ways of sending fail at once with a transport error, so nothing here can reach a network.
// The tests only ask whether a model has a client and recognise this one by its debug string.
class StubHttpClient final : public net::http::HttpClient {
 public:
  std::string debug_string() const override { return "StubHttpClient"; }
  asio::awaitable<net::http::HttpResult<net::http::HttpResponse>> send(net::http::HttpRequest) override {
    co_return std::unexpected(net::http::HttpError::transport("offline"));
  }
  asio::awaitable<net::http::HttpResult<net::http::HttpStreamingResponse>> send_streaming(
      net::http::HttpRequest) override {
    co_return std::unexpected(net::http::HttpError::transport("offline"));
  }
  const net::http::HttpClientConfig& config() const override { return config_; }

 private:
  // Kept as a member because config() returns a reference, which must stay valid after the call.
  net::http::HttpClientConfig config_;
};

// A remote-provider stand-in: it carries its own retry policy and client.
class EchoProvider final : public Model {
 public:
  std::string model_id() const override { return "echo-1"; }
  asio::awaitable<LlmResult<Response>> complete(Request request) override {
    co_return Response{"echo: " + request.prompt};
  }
  // Prepares the whole stream up front: a chunk, an error, then another chunk. The item after the
  // error is there to show that an error does not end the stream.
  asio::awaitable<LlmResult<Stream>> stream(Request request) override {
    std::vector<LlmResult<Chunk>> items;
    items.push_back(Chunk{request.prompt});
    items.push_back(std::unexpected(TravikError::completion(CompletionErrorKind::stream("cut off"))));
    items.push_back(Chunk{"after"});
    co_return Stream::from_items(std::move(items));
  }
  // Hands out the same shared policy on each call, so callers share one object and cannot change
  // it through the const pointer.
  std::shared_ptr<const retry::RetryConfig> retry_config() const override { return retry_; }
  std::shared_ptr<net::http::HttpClient> http_client() const override { return client_; }

 private:
  // Seven is not among the defaults checked further down, so a test that sees it knows the policy
  // came from this provider.
  std::shared_ptr<const retry::RetryConfig> retry_ =
      std::make_shared<retry::RetryConfig>(retry::RetryConfig{.max_retries = 7});
  std::shared_ptr<net::http::HttpClient> client_ = std::make_shared<StubHttpClient>();
};

// A decorator: forwards the calls and keeps the defaults of everything else.
class Upper final : public Model {
 public:
  // Shares ownership of the wrapped model, so the decorator stays usable after the caller has let
  // go of the provider.
  explicit Upper(std::shared_ptr<Model> inner) : inner_(std::move(inner)) {}
  std::string model_id() const override { return inner_->model_id(); }
  asio::awaitable<LlmResult<Response>> complete(Request request) override {
    // An error from the inner model is returned unchanged; only the text of a successful answer is
    // altered.
    auto response = co_await inner_->complete(std::move(request));
    if (response) {
      // The cast to unsigned char is needed because toupper is undefined for negative values other
      // than EOF, and char may be signed.
      for (char& c : response->text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    co_return response;
  }
  // Chunks pass through as they are, so a stream opened through this decorator keeps its
  // lower-case text, as the stream test expects.
  asio::awaitable<LlmResult<Stream>> stream(Request request) override {
    co_return co_await inner_->stream(std::move(request));
  }

 private:
  std::shared_ptr<Model> inner_;
};

// Gives each text the vector of its byte length and 1, so "abc" becomes {3, 1}. The results are
// predictable, depend on the input order, and match the two dimensions it reports.
class FixedEmbedder final : public Embedder {
 public:
  std::string model_id() const override { return "fixed"; }
  std::size_t dimensions() const override { return 2; }
  asio::awaitable<LlmResult<Embeddings>> embed(std::vector<std::string> texts) override {
    Embeddings out;
    for (const auto& text : texts) out.vectors.push_back({static_cast<float>(text.size()), 1.0f});
    co_return out;
  }
  // Builds a new policy on each call, unlike EchoProvider, so two calls return different pointers
  // with equal contents.
  std::shared_ptr<const retry::RetryConfig> retry_config() const override {
    return std::make_shared<retry::RetryConfig>();
  }
  std::shared_ptr<net::http::HttpClient> http_client() const override { return std::make_shared<StubHttpClient>(); }
};

// Forwards the model's work but does not override retry_config() or http_client(). The interface
// defaults therefore answer null, even when the wrapped embedder has both.
class EmbedderWrapper final : public Embedder {
 public:
  explicit EmbedderWrapper(std::shared_ptr<Embedder> inner) : inner_(std::move(inner)) {}
  std::string model_id() const override { return inner_->model_id(); }
  std::size_t dimensions() const override { return inner_->dimensions(); }
  asio::awaitable<LlmResult<Embeddings>> embed(std::vector<std::string> texts) override {
    co_return co_await inner_->embed(std::move(texts));
  }

 private:
  std::shared_ptr<Embedder> inner_;
};

// Flattens the two layers of a pulled item into one string. No item at all means the end of the
// stream, while an item that is present may still hold an error, so the outer optional has to be
// tested first.
std::string item_text(const std::optional<LlmResult<Chunk>>& item) {
  if (!item) return "<end>";
  return *item ? (*item)->delta : "error: " + item->error().display();
}

// --- Completion and embedding models -----------------------------------------------------------------

TEST(ModelInterfaces, DecoratorsHaveNoRetryPolicyOrClientOfTheirOwn) {
  // First shows that the provider itself has a policy and a client. Without this, the null answers
  // of the decorator below would prove nothing.
  auto provider = std::make_shared<EchoProvider>();
  ASSERT_NE(provider->retry_config(), nullptr);
  EXPECT_EQ(provider->retry_config()->max_retries, 7u);
  ASSERT_NE(provider->http_client(), nullptr);
  EXPECT_EQ(provider->http_client()->debug_string(), "StubHttpClient");

  // Held as the interface type, so the calls go through virtual dispatch as they would in code
  // that does not know it has a decorator.
  std::shared_ptr<Model> decorated = std::make_shared<Upper>(provider);
  // A caller that asks a decorator for its policy gets null, not the policy of the model inside.
  // Code that needs the inner one must ask the provider directly.
  EXPECT_EQ(decorated->retry_config(), nullptr);
  EXPECT_EQ(decorated->http_client(), nullptr);
  EXPECT_EQ(decorated->model_id(), "echo-1");
  // The request "hi" becomes "echo: hi" in the provider and "ECHO: HI" in the decorator, so the
  // call has passed through both layers.
  EXPECT_EQ(run(decorated->complete(Request{"hi"}))->text, "ECHO: HI");

  auto embedder = std::make_shared<FixedEmbedder>();
  ASSERT_NE(embedder->retry_config(), nullptr);
  ASSERT_NE(embedder->http_client(), nullptr);
  std::shared_ptr<Embedder> wrapped = std::make_shared<EmbedderWrapper>(embedder);
  EXPECT_EQ(wrapped->retry_config(), nullptr);
  EXPECT_EQ(wrapped->http_client(), nullptr);
  EXPECT_EQ(wrapped->dimensions(), 2u);
  auto embedded = run(wrapped->embed({"abc", ""}));
  ASSERT_TRUE(embedded);
  EXPECT_EQ(embedded->vectors, (std::vector<std::vector<float>>{{3.0f, 1.0f}, {0.0f, 1.0f}}));
}

// Unnamed braces fill the fields in declaration order, so this fixes the order of the fields as
// well as their default values. A field inserted in the middle would shift the values after it.
TEST(ModelInterfaces, RetryConfigDefaults) {
  EXPECT_EQ(retry::RetryConfig{}, (retry::RetryConfig{3, 1000, 30000, true, true}));
}

TEST(AsyncStream, YieldsEveryItemInOrderThenEndsForGood) {
  // The stream is opened through the decorator, so the test also covers forwarding a stream from
  // one model to another.
  std::shared_ptr<Model> model = std::make_shared<Upper>(std::make_shared<EchoProvider>());
  auto opened = run(model->stream(Request{"one"}));
  ASSERT_TRUE(opened);
  // The stream is moved out of the result and then owned by the test, which pulls from it after
  // the call that opened it has finished.
  Model::Stream stream = std::move(*opened);
  std::vector<std::string> seen;
  // Pulls five times from a stream of three items. The two extra pulls must both report the end,
  // so asking again after the end does no harm.
  for (int i = 0; i < 5; ++i) seen.push_back(item_text(run(stream.next())));
  // Error items are the producer's to place; the stream passes them through in order.
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "error: completion error: stream error: cut off", "after", "<end>",
                                            "<end>"}));

  // A default-constructed stream has no items and reports the end at once.
  Model::Stream ended;
  EXPECT_EQ(item_text(run(ended.next())), "<end>");
}

// Items "a" and "b" are at hand; "c" and then the end come only by waiting.
class HalfReadySource final : public AsyncStream<std::string>::Source {
 public:
  // Keeps a reference to the caller's counter, which must therefore outlive the source and the
  // stream that owns it.
  explicit HalfReadySource(int& waits) : waits_(waits) {}
  // Returns "a" and then "b". After that an empty result means only that nothing is at hand now,
  // not that the stream is over; the end can be learned only from next().
  std::optional<std::string> try_next() override {
    if (at_hand_ == 2) return std::nullopt;
    return std::string(1, static_cast<char>('a' + at_hand_++));
  }
  asio::awaitable<std::optional<std::string>> next() override {
    // Counts each call, including one that could have been answered from the items at hand, so
    // that needless waits become visible.
    ++waits_;
    if (auto ready = try_next()) co_return ready;
    // The first wait with nothing at hand gives "c", and the next one gives the end.
    if (waited_++ == 0) co_return std::string("c");
    co_return std::nullopt;
  }

 private:
  int& waits_;  // calls of next(), kept by the test: the stream drops its source at the end
  int at_hand_ = 0;
  int waited_ = 0;
};

// The first two pulls are served by try_next(). The third finds nothing at hand and waits for "c",
// and the fourth waits for the end.
TEST(AsyncStream, TakesItemsAtHandWithoutWaitingOnTheSource) {
  int waits = 0;
  AsyncStream<std::string> stream(std::make_unique<HalfReadySource>(waits));
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(run(stream.next()).value_or("<end>"));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "<end>"}));
  // This count is the real check. A stream that called next() for each pull would give the same
  // four strings but count 4 waits, not 2.
  EXPECT_EQ(waits, 2);
}

// --- Compute providers -------------------------------------------------------------------------------

struct ComputeRequest {
  std::string model;
};
struct Job {
  std::string id;
};
enum class Status { Queued, Completed };
struct ComputeResult {
  std::string job_id;
  std::string output;
};
struct TranscribeRequest {
  std::string audio_url;
};
struct TranscribeResult {
  std::string text;
};
// Bundles the record types under the names the compute templates look up, so one template
// parameter replaces six. Job and Status are written with llm:: because an alias naming itself
// would change the meaning of the name inside the struct.
struct Records {
  using Request = ComputeRequest;
  using Job = llm::Job;
  using Status = llm::Status;
  using Result = ComputeResult;
  using TranscriptionRequest = TranscribeRequest;
  using TranscriptionResult = TranscribeResult;
};

// A queue-backed provider whose submit and wait outcomes the test chooses; it keeps the default run().
class QueueProvider final : public compute::BasicComputeProvider<Records> {
 public:
  // When one of these two is set, the matching step fails with a copy of it; when unset, the step
  // succeeds.
  std::optional<TravikError> submit_error;
  std::optional<TravikError> wait_error;
  // The steps in the order they were called, which is how a test sees whether run() went on after
  // a failure.
  std::vector<std::string> calls;

  std::string provider_id() const override { return "queue"; }
  asio::awaitable<LlmResult<Job>> submit(ComputeRequest request) override {
    // Logged before the error is checked, so a submit that fails still shows up in the list.
    calls.push_back("submit " + request.model);
    if (submit_error) co_return std::unexpected(*submit_error);
    co_return Job{"job-" + request.model};
  }
  asio::awaitable<LlmResult<Status>> status(const Job&) override { co_return Status::Queued; }
  // The job's id goes into both the log and the result, which shows that the job returned by
  // submit is the one being waited for.
  asio::awaitable<LlmResult<ComputeResult>> await_completion(Job job) override {
    calls.push_back("await " + job.id);
    if (wait_error) co_return std::unexpected(*wait_error);
    co_return ComputeResult{job.id, "done"};
  }
  asio::awaitable<LlmResult<void>> cancel(const Job&) override { co_return LlmResult<void>(); }
};

// Model "m" gives job "job-m" and the outcome "job-m: done". A failed submit must leave "submit m"
// as the only call, since there is no job to wait for, and either error must reach the caller with
// its text unchanged.
TEST(ComputeProvider, DefaultRunSubmitsThenWaitsAndStopsAtAFailedSubmit) {
  struct Case {
    const char* name;
    std::optional<TravikError> submit_error;
    std::optional<TravikError> wait_error;
    std::vector<std::string> calls;
    std::string outcome;
  };
  const Case cases[] = {
      {"both succeed", std::nullopt, std::nullopt, {"submit m", "await job-m"}, "job-m: done"},
      {"submit fails", TravikError::rate_limit(1500), std::nullopt, {"submit m"}, "rate limited: retry after 1500ms"},
      {"wait fails",
       std::nullopt,
       TravikError::compute(ComputeErrorKind::cancelled()),
       {"submit m", "await job-m"},
       TravikError::compute(ComputeErrorKind::cancelled()).display()},
  };
  for (const Case& c : cases) {
    // A new provider for each row, so that neither the call list nor an error carries over from
    // the row before.
    QueueProvider provider;
    provider.submit_error = c.submit_error;
    provider.wait_error = c.wait_error;
    auto result = run(provider.run(ComputeRequest{"m"}));
    EXPECT_EQ(provider.calls, c.calls) << c.name;
    std::string outcome = result ? result->job_id + ": " + result->output : result.error().display();
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

// The text of an Unsupported error; empty for any other kind.
std::string unsupported_text(const TravikError& error) {
  // get_if gives null for any other kind, so an error of the wrong kind shows up as a text
  // mismatch, not as a null pointer being read.
  const auto* unsupported = error.get_if<TravikError::Unsupported>();
  return unsupported ? unsupported->message : std::string();
}

// A synchronous, in-process transcriber: it refuses the job operations and relies on the default run().
class LocalTranscriber final : public compute::BasicTranscription<Records> {
 public:
  std::string provider_id() const override { return "whispercpp"; }
  // The four job operations all refuse, which leaves transcribe() as the one that does work.
  // Because run() is not overridden, it meets this refusal first.
  asio::awaitable<LlmResult<Job>> submit(ComputeRequest) override { co_return refuse(compute::kWhisperSubmitRefusal); }
  asio::awaitable<LlmResult<Status>> status(const Job&) override { co_return refuse(compute::kWhisperNoJobQueue); }
  asio::awaitable<LlmResult<ComputeResult>> await_completion(Job) override {
    co_return refuse(compute::kWhisperNoJobQueue);
  }
  asio::awaitable<LlmResult<void>> cancel(const Job&) override { co_return refuse(compute::kWhisperCancelRefusal); }
  asio::awaitable<LlmResult<TranscribeResult>> transcribe(TranscribeRequest request) override {
    co_return TranscribeResult{"heard " + request.audio_url};
  }

 private:
  // Returns only the error half of a result, which converts to LlmResult of any type. One helper
  // can therefore serve operations that would return a job, a status, a result or nothing.
  static std::unexpected<TravikError> refuse(std::string_view text) {
    return std::unexpected(TravikError::unsupported(std::string(text)));
  }
};

TEST(ComputeProvider, LocalTranscriberRefusesJobsAndRunFailsWithTheSubmitText) {
  LocalTranscriber transcriber;
  // Uses the transcriber through the general provider interface, as a caller that only knows about
  // jobs would.
  compute::BasicComputeProvider<Records>& provider = transcriber;
  // The default run() stops at the refused submit, so the error carries the submit text that
  // points to transcribe, and not the one about the missing job queue.
  auto result = run(provider.run(ComputeRequest{"base.en"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), TravikError::Kind::Unsupported);
  // The text is spelled out here instead of taken from the shared constant, so a change to the
  // wording has to be made in both places.
  EXPECT_EQ(unsupported_text(result.error()),
            "whisper.cpp runs locally and does not use the ComputeRequest job API; call `Transcription::transcribe` "
            "directly instead");
  EXPECT_EQ(unsupported_text(run(provider.status(Job{"x"})).error()),
            "whisper.cpp does not expose a job queue -- transcription is synchronous");
  EXPECT_EQ(unsupported_text(run(provider.cancel(Job{"x"})).error()),
            "whisper.cpp transcription is synchronous and cannot be cancelled");
  // The direct call works without any job having been submitted.
  EXPECT_EQ(run(transcriber.transcribe(TranscribeRequest{"a.wav"}))->text, "heard a.wav");
}

// --- Local engines -----------------------------------------------------------------------------------

class ToyEngine final : public LocalModel {
 public:
  // Load and unload only flip a flag. vram_bytes() is not overridden, so the test below sees the
  // interface default.
  asio::awaitable<LlmResult<void>> load() override {
    loaded_ = true;
    co_return LlmResult<void>();
  }
  asio::awaitable<LlmResult<void>> unload() override {
    loaded_ = false;
    co_return LlmResult<void>();
  }
  asio::awaitable<bool> is_loaded() override { co_return loaded_; }

 private:
  bool loaded_ = false;
};

TEST(LocalModel, DefaultMemoryEstimateIsNoneAndCompletesOnTheFirstPoll) {
  ToyEngine engine;
  // Drives the coroutine by hand, because the test has to tell whether it finishes without
  // waiting.
  asio::io_context io;
  // Two layers of optional: the outer one says whether the coroutine has finished, the inner one
  // is the estimate it returned. With one layer, "not finished" and "no estimate" would look the
  // same.
  std::optional<std::optional<std::uint64_t>> estimate;
  // Only schedules the coroutine on the context. The completion handler then stores the value, so
  // estimate stays unset until poll() has run it to the end.
  asio::co_spawn(io, engine.vram_bytes(),
                 [&](std::exception_ptr, std::optional<std::uint64_t> value) { estimate.emplace(value); });
  io.poll();  // runs only what is ready: the default never waits on anything
  ASSERT_TRUE(estimate.has_value());
  EXPECT_EQ(*estimate, std::nullopt);

  // The engine starts out unloaded, and each change must show in the next answer: false, then true
  // after load, then false again after unload.
  EXPECT_FALSE(run(engine.is_loaded()));
  ASSERT_TRUE(run(engine.load()));
  EXPECT_TRUE(run(engine.is_loaded()));
  ASSERT_TRUE(run(engine.unload()));
  EXPECT_FALSE(run(engine.is_loaded()));
}

}  // namespace
}  // namespace travik::llm
