// CandleLlmProvider: options, the load under the slot's lock (downloads, tokenizer, blocking model build),
// the whole and streamed generations, and the local-model operations.
#include "local/tensor_llm/provider.h"

#include <fmt/format.h>

#include <future>
#include <utility>

#include "base/diag/diagnostics.h"
#include "base/runtime/describe.h"
#include "base/unicode_case.h"
#include "net/http/default_http_client.h"
#include "local/hub_reference.h"
#include "local/tensor_llm/gguf_model.h"
#include "models/hub_client.h"
#include "models/hub_paths.h"

namespace travik::local::tensor_llm {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxContextLength = 2147483647;  // llama.cpp counts positions in 32-bit signed ints

// What one load needs for its downloads: the client plus the repository and revision each request
// uses. It is held by shared_ptr so that a fetch coroutine keeps it alive while suspended.
struct Hub {
  models::HubClient client;
  std::string repo;
  std::string revision;
};

// Failures of the environment settings and of the HTTP client setup both come back as ModelLoad
// errors with the same prefix, before any download is tried.
CandleResult<std::shared_ptr<Hub>> make_hub(std::string repo, std::string revision) {
  auto settings = models::HubSettings::from_environment();
  if (!settings) return fail(CandleLlmError::model_load(fmt::format("HF API error: {}", settings.error().display())));
  net::http::HttpClientConfig config;
  config.request_timeout = std::chrono::minutes(10);  // one range of 10 MB
  auto http = net::http::DefaultHttpClient::with_config(config);
  if (!http) return fail(CandleLlmError::model_load(fmt::format("HF API error: {}", http.error().display())));
  return std::make_shared<Hub>(
      Hub{models::HubClient(std::move(*settings), std::move(*http)), std::move(repo), std::move(revision)});
}

// The parameters are taken by value because a coroutine can outlive its caller's references. The
// progress adapter lives in the coroutine frame, so it lasts as long as the download.
asio::awaitable<Result<fs::path, std::string>> fetch(std::shared_ptr<Hub> hub, std::string filename) {
  models::ProgressAdapter progress(nullptr);
  co_return co_await hub->client.download(hub->repo, std::move(filename), progress, hub->revision);
}

asio::awaitable<CandleResult<tokenizers::Tokenizer>> fetch_tokenizer(std::shared_ptr<Hub> hub) {
  auto path = co_await fetch(hub, "tokenizer.json");
  if (!path) co_return fail(CandleLlmError::model_load(fmt::format("tokenizer download failed: {}", path.error())));
  // Reading and parsing the tokenizer blocks, so it runs on the blocking pool; the job holds its
  // own copy of the path.
  auto read_job = [file = *path] { return tokenizers::Tokenizer::from_file(file); };
  auto tokenizer = co_await runtime::run_blocking(std::move(read_job));
  if (!tokenizer) {
    co_return fail(
        CandleLlmError::model_load(fmt::format("failed to load tokenizer: {}", tokenizer.error().display())));
  }
  co_return std::move(*tokenizer);
}

// Tries the candidate names one after another and returns the first that downloads. A failed
// download of any kind just moves on to the next name, so its reason is not kept; the final error
// carries only the repository and the names.
asio::awaitable<CandleResult<fs::path>> fetch_gguf(std::shared_ptr<Hub> hub, std::string quantization) {
  const std::vector<std::string> candidates = gguf_candidates(quantization);
  for (const std::string& candidate : candidates) {
    // A name that could leave the repository (built from an outside quantization text) is never requested:
    // only one plain path component is ("unsloth..gguf" and ".gguf", from an empty quantization, are).
    if (!models::is_plain_file_name(candidate)) continue;
    auto path = co_await fetch(hub, candidate);
    if (!path) continue;
    TRAVIK_INFO(kEngineTarget, "downloaded GGUF model", diag::field("file", candidate), diag::field("repo", hub->repo));
    co_return *path;
  }
  std::string tried;
  for (const std::string& candidate : candidates) tried += (tried.empty() ? "" : ", ") + candidate;
  co_return fail(
      CandleLlmError::model_load(fmt::format("no GGUF file found in repo '{}'; tried: {}", hub->repo, tried)));
}

// The streamed generation: runs on the blocking pool, owns the turn and the guard until it returns.
void stream_job(runtime::TurnQueue::Turn turn, CandleLlmProvider::Guard guard, std::shared_ptr<StreamPipe> channel,
                std::vector<CandleChatTurn> turns, GenerationParams params) {
  // The engine pointer stays valid for the whole job because the guard, a parameter of this
  // function, holds both the slot and its lock.
  CandleLlmEngine* engine = guard.engine();
  if (engine == nullptr) {
    channel->send(CandleLlmError::inference("engine slot empty under the mutex after successful load"));
    return;
  }
  // A result must hold something from the start; this placeholder is replaced by the generation's
  // result or by the catch branch.
  CandleResult<Generated> generated = fail(CandleLlmError::inference("generation did not run"));
  try {
    // What send returns goes back to the engine as the piece callback's answer, which is how a
    // reader that has abandoned the pipe stops the generation.
    generated = engine->generate_streaming(format_prompt(turns), params,
                                           [&channel](std::string piece) { return channel->send(std::move(piece)); });
  } catch (...) {
    // The exception is turned into an error item here because the spawned task's outcome is
    // ignored; without this the reader would not learn the cause.
    generated = fail(CandleLlmError::inference(
        fmt::format("blocking task failed: {}", runtime::describe(std::current_exception()))));
  }
  // The last item sent is either the error or a StreamEnd, never a string. CandleStream relies on
  // this: any item that is not a string closes the stream.
  if (!generated) channel->send(generated.error());
  else channel->send(StreamEnd{generated->reached_budget});
}

}  // namespace

// For "Q4_K_M" this gives "unsloth.Q4_K_M.gguf", "model-q4_k_m.gguf", "Q4_K_M.gguf" and
// "model.gguf"; only the second is lowercased. The last name ignores the quantization, so it
// serves as a fallback whatever was asked for.
std::vector<std::string> gguf_candidates(std::string_view quantization) {
  return {fmt::format("unsloth.{}.gguf", quantization), fmt::format("model-{}.gguf", to_lower_unicode(quantization)),
          fmt::format("{}.gguf", quantization), "model.gguf"};
}

llm::TravikError to_travik_error(const CandleLlmError& error) {
  return llm::TravikError::provider(std::string(kProviderId), error.display());
}

// The channel is null after a move from this stream or once its last item was delivered, and then
// there is nothing to abandon.
CandleStream::~CandleStream() {
  if (channel_) channel_->abandon();
}

// Gives text pieces, then one StreamEnd or error, then nothing on each later call.
asio::awaitable<std::optional<StreamItem>> CandleStream::next() {
  if (!channel_) co_return std::nullopt;
  auto [ec, item] = co_await channel_->receive();
  if (ec) {
    // Cancelled while waiting: the reader is going away, so the generation must stop too.
    channel_->abandon();
    channel_.reset();
    co_return std::nullopt;
  }
  // The final item is already in hand, so letting go of the channel loses nothing. The reset makes
  // later calls return at once instead of waiting on a finished generation.
  if (!std::holds_alternative<std::string>(item)) {
    channel_->abandon();
    channel_.reset();
  }
  co_return std::move(item);
}

// Closes the stream on the final item just as next does, but never suspends. An empty result can
// mean either nothing queued yet or a stream already closed.
std::optional<StreamItem> CandleStream::try_next() {
  if (!channel_) return std::nullopt;
  std::optional<StreamItem> item = channel_->try_receive();
  if (item && !std::holds_alternative<std::string>(*item)) {
    channel_->abandon();
    channel_.reset();
  }
  return item;
}

// model_id_ is copied from options_, not from the parameter, which has been moved from by then.
// This depends on options_ being declared before model_id_ in the class.
CandleLlmProvider::CandleLlmProvider(local::CandleLlmOptions options, ModelLoader loader)
    : options_(std::move(options)),
      model_id_(options_.model_id),
      slot_(std::make_shared<Slot>()),
      loader_(std::move(loader)) {}

// Rejects only values that are present but empty. A missing model_id or a device other than "cpu"
// passes here and is reported by ensure_loaded when a load is attempted.
CandleResult<CandleLlmProvider> CandleLlmProvider::from_options(local::CandleLlmOptions options) {
  if (options.model_id && options.model_id->empty()) {
    return fail(CandleLlmError::invalid_options("model_id must not be empty when specified"));
  }
  if (options.device && options.device->empty()) {
    return fail(CandleLlmError::invalid_options("device must not be empty when specified"));
  }
  return CandleLlmProvider(std::move(options), load_gguf_model);
}

// Returns with the lock held and the engine in place. Callers that arrive during a load wait for
// the lock and then find the engine ready, so it is loaded once. If a step fails, the permit is
// dropped and the slot stays empty, so the next call starts the load again. The coroutine reads
// options_ and loader_ after suspending, so the provider must outlive it; the generation paths
// ensure this with their own copy.
asio::awaitable<CandleResult<CandleLlmProvider::Guard>> CandleLlmProvider::ensure_loaded() const {
  std::shared_ptr<Slot> slot = slot_;
  auto permit = co_await slot->lock.acquire();
  // With an engine in the slot, the options are not checked again and nothing is downloaded.
  if (slot->engine) co_return Guard(std::move(permit), std::move(slot));

  if (!options_.model_id) co_return fail(CandleLlmError::invalid_options("model_id is required for engine init"));
  const std::string device = options_.device.value_or("cpu");
  if (device != "cpu") co_return fail(CandleLlmError::invalid_options(fmt::format("unsupported device: {}", device)));
  // Zero and anything from 2147483648 up are refused. The upper bound also lets the length fit the
  // 32-bit context fields that load_gguf_model casts it to.
  if (options_.context_length && (*options_.context_length == 0 || *options_.context_length > kMaxContextLength)) {
    co_return fail(CandleLlmError::invalid_options(
        fmt::format("context_length must be between 1 and {}, got {}", kMaxContextLength, *options_.context_length)));
  }
  const std::string& repo = *options_.model_id;
  // Both checks run before the id is used in a request, so a malformed one is an options error
  // rather than a failed download.
  if (!is_hub_reference(repo) || !models::check_repo_id(repo)) {
    co_return fail(CandleLlmError::invalid_options(fmt::format("model_id '{}' is not a hub repository id", repo)));
  }
  const std::string revision = options_.revision.value_or("main");
  if (!is_hub_reference(revision)) {
    co_return fail(CandleLlmError::invalid_options(fmt::format("revision '{}' is not a hub revision", revision)));
  }

  auto hub = make_hub(repo, revision);
  if (!hub) co_return fail(hub.error());
  // The small file first: a repository without a tokenizer fails before gigabytes of weights are fetched.
  auto tokenizer = co_await fetch_tokenizer(*hub);
  if (!tokenizer) co_return fail(tokenizer.error());
  auto gguf = co_await fetch_gguf(*hub, options_.quantization.value_or("Q4_K_M"));
  if (!gguf) co_return fail(gguf.error());

  const std::size_t context_length =
      options_.context_length ? static_cast<std::size_t>(*options_.context_length) : kDefaultContextLength;
  // The loader, path and length are copied into the job, so the pool thread does not reach into
  // the provider or this coroutine's frame.
  auto build_job = [loader = loader_, path = *gguf, context_length]() { return loader(path, context_length); };
  CandleResult<std::unique_ptr<QuantizedLlama>> model = fail(CandleLlmError::model_load("not built"));
  // An exception thrown while building becomes a ModelLoad error, like the loader's own failures,
  // so callers have one kind of result to check.
  try {
    model = co_await runtime::run_blocking(std::move(build_job));
  } catch (...) {
    co_return fail(CandleLlmError::model_load(
        fmt::format("blocking task failed: {}", runtime::describe(std::current_exception()))));
  }
  if (!model) co_return fail(model.error());

  TRAVIK_INFO(kEngineTarget, "candle LLM engine loaded", diag::field("repo", repo),
              diag::field("context_length", static_cast<unsigned long long>(context_length)),
              diag::display("device", options_.device ? fmt::format("Some(\"{}\")", *options_.device) : "None"));
  auto engine =
      std::make_unique<CandleLlmEngine>(CandleLlmEngine{std::move(*model), std::move(*tokenizer), context_length});
  // The slot is filled only as the last step, so no other caller sees a half-built engine. The
  // permit then moves into the guard without being released, which leaves no gap for an unload
  // between the load and its first use.
  slot->engine = std::move(engine);
  co_return Guard(std::move(permit), std::move(slot));
}

asio::awaitable<CandleResult<CandleInferenceResult>> CandleLlmProvider::infer(std::vector<CandleChatTurn> turns,
                                                                              GenerationParams params) const {
  // This is a plain function, not a coroutine, so take_turn runs when infer is called and not when
  // the result is first awaited. That is what makes the queue follow call order.
  return infer_in_turn(*this, std::move(turns), params, take_turn());
}

asio::awaitable<CandleResult<CandleInferenceResult>> CandleLlmProvider::infer(std::vector<CandleChatTurn> turns,
                                                                              GenerationParams params,
                                                                              runtime::TurnQueue::Ticket ticket) const {
  // The place in the queue was fixed when the caller took the ticket, which may be well before
  // this call.
  return infer_in_turn(*this, std::move(turns), params, std::move(ticket));
}

asio::awaitable<CandleResult<CandleStream>> CandleLlmProvider::infer_stream(std::vector<CandleChatTurn> turns,
                                                                            GenerationParams params) const {
  // As in infer, the ticket is taken at the call itself; whole and streamed generations share the
  // one queue.
  return stream_in_turn(*this, std::move(turns), params, take_turn());
}

asio::awaitable<CandleResult<CandleStream>> CandleLlmProvider::infer_stream(std::vector<CandleChatTurn> turns,
                                                                            GenerationParams params,
                                                                            runtime::TurnQueue::Ticket ticket) const {
  return stream_in_turn(*this, std::move(turns), params, std::move(ticket));
}

// The turn comes before the slot's lock: a generation holds the lock until it ends, so one that took the lock
// before its turn would keep the turn's holder from the engine.
asio::awaitable<CandleResult<CandleInferenceResult>> CandleLlmProvider::infer_in_turn(
    CandleLlmProvider self, std::vector<CandleChatTurn> turns, GenerationParams params,
    runtime::TurnQueue::Ticket ticket) {
  auto turn = co_await runtime::TurnQueue::wait(std::move(ticket));
  auto guard = co_await self.ensure_loaded();
  if (!guard) co_return fail(guard.error());
  // The clock starts after the turn and the load, so total_time_secs leaves out queueing and
  // downloads. It does include any wait for a pool thread.
  const auto start = std::chrono::steady_clock::now();
  // The guard moves into the job, so the lock stays held until the generation itself returns and
  // not merely as long as this coroutine lives. The lambda is mutable because it moves the guard
  // out of its capture.
  auto job = [guard = std::move(*guard), turns = std::move(turns), params]() mutable -> CandleResult<Generated> {
    auto held = std::move(guard);  // released when the job returns
    CandleLlmEngine* engine = held.engine();
    if (engine == nullptr)
      return fail(CandleLlmError::inference("engine slot empty under the mutex after successful load"));
    return engine->generate(format_prompt(turns), params);
  };
  CandleResult<Generated> generated = fail(CandleLlmError::inference("generation did not run"));
  try {
    // The turn stays in this coroutine's frame during the wait, so the next generation gets its
    // turn only after this call has finished.
    generated = co_await runtime::run_blocking(std::move(job));
  } catch (...) {
    co_return fail(CandleLlmError::inference(
        fmt::format("blocking task failed: {}", runtime::describe(std::current_exception()))));
  }
  if (!generated) co_return fail(generated.error());
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  co_return CandleInferenceResult{std::move(generated->text), generated->prompt_tokens, generated->completion_tokens,
                                  elapsed.count(), generated->reached_budget};
}

// Returns once the generation is handed to the pool, without waiting for text. A load failure is
// the call's own error; failures after that arrive as items of the stream.
asio::awaitable<CandleResult<CandleStream>> CandleLlmProvider::stream_in_turn(CandleLlmProvider self,
                                                                              std::vector<CandleChatTurn> turns,
                                                                              GenerationParams params,
                                                                              runtime::TurnQueue::Ticket ticket) {
  auto turn = co_await runtime::TurnQueue::wait(std::move(ticket));
  auto guard = co_await self.ensure_loaded();
  if (!guard) co_return fail(guard.error());
  auto channel = std::make_shared<StreamPipe>(kStreamCapacity);
  // The turn moves into the job along with the guard, unlike in infer_in_turn. This coroutine ends
  // while the generation is still running, and a turn left in its frame would let the next
  // generation go ahead too early.
  auto job = [turn = std::move(turn), guard = std::move(*guard), channel, turns = std::move(turns), params]() mutable {
    stream_job(std::move(turn), std::move(guard), std::move(channel), std::move(turns), params);
  };
  // The task is detached and its outcome handler is empty, because text, end and errors all travel
  // through the channel.
  runtime::spawn(runtime::run_blocking(std::move(job)), [](runtime::Outcome<void>) {});
  co_return CandleStream(std::move(channel));
}

asio::awaitable<llm::LlmResult<void>> CandleLlmProvider::load() {
  // The guard is dropped when this returns: the lock is free again and the engine stays in the
  // slot for later generations.
  auto guard = co_await ensure_loaded();
  if (!guard) co_return fail(to_travik_error(guard.error()));
  co_return llm::LlmResult<void>{};
}

// Waits for the lock, so a running load or generation finishes first. Unloading an empty slot
// succeeds and does nothing. The provider stays usable: the next ensure_loaded loads again.
asio::awaitable<llm::LlmResult<void>> CandleLlmProvider::unload() {
  std::shared_ptr<Slot> slot = slot_;
  auto permit = co_await slot->lock.acquire();
  std::unique_ptr<CandleLlmEngine> engine = std::move(slot->engine);
  engine.reset();  // model, key/value cache and tokenizer freed under the lock
  co_return llm::LlmResult<void>{};
}

// Takes the lock to read the slot, so during a load or a generation the answer comes only after
// that work ends.
asio::awaitable<bool> CandleLlmProvider::is_loaded() {
  std::shared_ptr<Slot> slot = slot_;
  auto permit = co_await slot->lock.acquire();
  co_return slot->engine != nullptr;
}

}  // namespace travik::local::tensor_llm
