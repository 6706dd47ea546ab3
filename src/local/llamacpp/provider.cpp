/*
 * Serves chat generations, whole or streamed, from one lazily loaded engine. A call takes its
 * queue ticket at once, then its coroutine gets a share of the engine, waits for the ticket's turn
 * and runs the generation on the blocking pool. A streamed generation writes into a bounded pipe
 * from which the caller's stream reads, and either end can stop the other: an end mark or error
 * item finishes the reader, and dropping the reader abandons the pipe. The slot shared by the
 * provider's copies holds the engine, its lock and the turn queue.
 */
#include "local/llamacpp/provider.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "base/diag/diagnostics.h"
#include "base/runtime/describe.h"
#include "base/runtime/runtime.h"
#include "base/runtime/rw_lock.h"
#include "local/llamacpp/generate.h"
#include "local/llamacpp/model_path.h"
#include "base/runtime/stream_pipe.h"

namespace travik::local::llamacpp {

namespace {

constexpr std::string_view kTarget = "travik_llm_llamacpp::provider";

using StreamItem = LlamaCppResult<LlamaCppInferenceChunk>;
// An empty optional marks the end of the stream.
using StreamQueue = runtime::StreamPipe<std::optional<StreamItem>>;

// Load and generation crashes share this text; the caller picks the error kind, model_load or
// inference.
std::string panic_text(std::exception_ptr error) {
  return fmt::format("blocking task panicked: {}", runtime::describe(error, "unknown error"));
}

// The generation's end of the queue: blocks while it is full, fails once the reader has gone.
class PipeSink final : public ChunkSink {
 public:
  explicit PipeSink(std::shared_ptr<StreamQueue> pipe) : pipe_(std::move(pipe)) {}

  // Runs on the blocking pool's thread, so a full queue pauses the generation and not the
  // coroutines. The item is wrapped in a filled optional, which keeps it distinct from the empty
  // end mark.
  bool send(StreamItem item) override { return pipe_->send(std::optional<StreamItem>(std::move(item))); }
  bool reader_gone() const override { return pipe_->abandoned(); }

 private:
  std::shared_ptr<StreamQueue> pipe_;
};

// The reader's end: the items in order, ending after the end mark or an error item. Dropping it abandons the
// queue, which fails the generation's pending and later sends.
class PipeSource final : public LlamaCppEngineStream::Source {
 public:
  explicit PipeSource(std::shared_ptr<StreamQueue> pipe) : pipe_(std::move(pipe)) {}
  ~PipeSource() override { pipe_->abandon(); }

  // After the end mark or an error item, ended_ answers further calls without touching the pipe.
  // This matters after an error, since the end mark that stream_task sends behind it is never
  // read.
  asio::awaitable<std::optional<StreamItem>> next() override {
    if (ended_) co_return std::nullopt;
    auto [ec, item] = co_await pipe_->receive();
    if (ec || !item) {
      ended_ = true;
      co_return std::nullopt;
    }
    // An error item is still handed out; only the call after it reports the end.
    if (!*item) ended_ = true;
    co_return std::move(*item);
  }

  // Items the generation has already queued pass at once. Taking the end mark here only notes it: next() gives
  // the end.
  std::optional<StreamItem> try_next() override {
    if (ended_) return std::nullopt;
    // Three layers: an empty outer optional means nothing is queued now, an empty inner one is the
    // end mark, and the innermost value is a chunk or an error. Both empty cases return nullopt,
    // so a caller must use next() to tell a pause from the end.
    std::optional<std::optional<StreamItem>> queued = pipe_->try_receive();
    if (!queued) return std::nullopt;
    if (!*queued || !**queued) ended_ = true;
    return std::move(*queued);
  }

 private:
  std::shared_ptr<StreamQueue> pipe_;
  bool ended_ = false;
};

// Takes the provider by value, because ensure_loaded reads its options and slot across suspensions
// and the caller's copy may be gone by then.
asio::awaitable<void> stream_task(LlamaCppProvider provider, std::vector<LlamaCppChatMessage> messages,
                                  std::optional<std::uint32_t> max_tokens, std::shared_ptr<StreamQueue> pipe,
                                  runtime::TurnQueue::Ticket ticket) {
  {
    // The engine's share is taken before the wait for the turn. An unload() while this call is
    // queued therefore doesn't fail it: it runs on the engine it already holds.
    auto engine = co_await provider.ensure_loaded();
    if (!engine) {
      // A load failure travels through the pipe as an ordinary error item, since stream() has long
      // returned.
      std::optional<StreamItem> failure(std::unexpected(engine.error()));
      co_await pipe->async_send(std::move(failure));
    } else if (!pipe->abandoned()) {
      auto turn = co_await runtime::TurnQueue::wait(std::move(ticket));
      // Named, not a temporary inside the co_await expression (g++ 12 can destroy such a lambda twice).
      auto job = [&] {
        PipeSink sink(pipe);
        generate_streaming(**engine, messages, max_tokens, sink);
      };
      try {
        // A reader that left while the stream waited for its turn finds the generation skipped at once.
        co_await runtime::run_blocking(job);
      } catch (...) {
        // A crash ends the stream without an error item.
      }
    }
  }  // the engine's share goes before the reader sees the end
  std::optional<StreamItem> end_mark;
  co_await pipe->async_send(std::move(end_mark));
}

// Same order as stream_task: load first, then wait for the turn. The turn stays held until the
// coroutine ends, which keeps the next generation out while this one runs.
asio::awaitable<LlamaCppResult<LlamaCppInferenceResult>> complete_in_turn(LlamaCppProvider provider,
                                                                          std::vector<LlamaCppChatMessage> messages,
                                                                          std::optional<std::uint32_t> max_tokens,
                                                                          runtime::TurnQueue::Ticket ticket) {
  auto engine = co_await provider.ensure_loaded();
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto turn = co_await runtime::TurnQueue::wait(std::move(ticket));
  std::optional<LlamaCppResult<LlamaCppInferenceResult>> result;
  std::exception_ptr crash;
  auto job = [&] { return generate(**engine, messages, max_tokens); };
  try {
    result.emplace(co_await runtime::run_blocking(job));
  } catch (...) {
    crash = std::current_exception();
  }
  // Only a thrown exception becomes an inference error here; an error that generate returns passes
  // through unchanged.
  if (crash) co_return std::unexpected(LlamaCppError::inference(panic_text(crash)));
  co_return std::move(*result);
}

}  // namespace

// Held by shared_ptr, so it outlives the provider copies for as long as a running call still needs
// it.
struct LlamaCppProvider::Slot {
  runtime::RwLock lock;
  std::shared_ptr<LlamaCppEngine> engine;  // under `lock`
  runtime::TurnQueue turns;                // the generations on the model, one at a time, in call order
};

// Only given but empty values are refused. An absent model_path is accepted here and fails later,
// in ensure_loaded.
LlamaCppResult<LlamaCppProvider> LlamaCppProvider::from_options(local::LlamaCppOptions options) {
  if (options.model_path && options.model_path->empty()) {
    return std::unexpected(LlamaCppError::invalid_options("model_path must not be empty when specified"));
  }
  if (options.device && options.device->empty()) {
    return std::unexpected(LlamaCppError::invalid_options("device must not be empty when specified"));
  }
  return LlamaCppProvider(std::move(options), std::make_shared<Slot>());
}

std::string LlamaCppProvider::model_id() const { return options_.model_path.value_or("llamacpp"); }

asio::awaitable<LlamaCppResult<std::shared_ptr<LlamaCppEngine>>> LlamaCppProvider::ensure_loaded() const {
  // The local share is declared before the lock guards, so it is destroyed after them and the lock
  // outlives its guards.
  const std::shared_ptr<Slot> slot = slot_;
  {
    auto read = co_await slot->lock.read();
    if (slot->engine) co_return slot->engine;
  }
  auto write = co_await slot->lock.write();
  // Checked again because another caller may have loaded the engine between the release of the
  // read lock and the grant of the write lock.
  if (slot->engine) co_return slot->engine;

  if (!options_.model_path) {
    co_return std::unexpected(LlamaCppError::invalid_options("model_path is required for llama.cpp inference"));
  }
  if (auto checked = check_context_length(options_.context_length); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // The write lock stays held through download and load, so other first callers, is_loaded() and
  // unload() wait for the outcome. A failure leaves the slot empty, and the next call tries again.
  auto path = co_await resolve_model_path(options_);
  if (!path) co_return std::unexpected(std::move(path.error()));
  TRAVIK_INFO(kTarget, "loading llama.cpp model", diag::field("model_path", path->string()));

  std::optional<LlamaCppResult<std::shared_ptr<LlamaCppEngine>>> loaded;
  std::exception_ptr crash;
  // The job owns copies of its inputs and reads neither this frame nor the provider.
  auto job = [path = *path, context_length = options_.context_length, n_gpu_layers = options_.n_gpu_layers] {
    return load_model_blocking(path, context_length, n_gpu_layers);
  };
  try {
    loaded.emplace(co_await runtime::run_blocking(job));
  } catch (...) {
    crash = std::current_exception();
  }
  if (crash) co_return std::unexpected(LlamaCppError::model_load(panic_text(crash)));
  if (!*loaded) co_return std::unexpected(std::move(loaded->error()));
  slot->engine = std::move(**loaded);
  co_return slot->engine;
}

asio::awaitable<bool> LlamaCppProvider::is_loaded() const {
  const std::shared_ptr<Slot> slot = slot_;
  auto read = co_await slot->lock.read();
  co_return slot->engine != nullptr;
}

asio::awaitable<void> LlamaCppProvider::unload() const {
  const std::shared_ptr<Slot> slot = slot_;
  // Declared outside the locked block so that, if this is the last share, the model is freed after
  // the write lock is released.
  std::shared_ptr<LlamaCppEngine> dropped;
  {
    auto write = co_await slot->lock.write();
    dropped = std::move(slot->engine);
    slot->engine.reset();
  }
}

runtime::TurnQueue::Ticket LlamaCppProvider::take_turn() const { return slot_->turns.take(); }

// Not a coroutine, so the ticket is taken at the call and not at the first co_await. Of two calls
// made in order, the first keeps its place even if the second is awaited first.
asio::awaitable<LlamaCppResult<LlamaCppInferenceResult>> LlamaCppProvider::complete(
    std::vector<LlamaCppChatMessage> messages, std::optional<std::uint32_t> max_tokens) const {
  return complete(std::move(messages), max_tokens, take_turn());
}

asio::awaitable<LlamaCppResult<LlamaCppInferenceResult>> LlamaCppProvider::complete(
    std::vector<LlamaCppChatMessage> messages, std::optional<std::uint32_t> max_tokens,
    runtime::TurnQueue::Ticket ticket) const {
  return complete_in_turn(*this, std::move(messages), max_tokens, std::move(ticket));
}

LlamaCppEngineStream LlamaCppProvider::stream(std::vector<LlamaCppChatMessage> messages,
                                              std::optional<std::uint32_t> max_tokens) const {
  return stream(std::move(messages), max_tokens, take_turn());
}

LlamaCppEngineStream LlamaCppProvider::stream(std::vector<LlamaCppChatMessage> messages,
                                              std::optional<std::uint32_t> max_tokens,
                                              runtime::TurnQueue::Ticket ticket) const {
  auto pipe = std::make_shared<StreamQueue>(kStreamQueueCapacity);
  // The task's outcome is ignored because results and errors reach the reader through the pipe.
  runtime::spawn(stream_task(*this, std::move(messages), max_tokens, pipe, std::move(ticket)),
                 [](runtime::Outcome<void>) {});
  return LlamaCppEngineStream(std::make_unique<PipeSource>(std::move(pipe)));
}

}  // namespace travik::local::llamacpp
