#include "local/llamacpp/provider.h"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_future.hpp>

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <system_error>
#include <utility>

#include "base/diag/diagnostics.h"
#include "base/runtime/channel.h"
#include "base/runtime/runtime.h"
#include "base/runtime/rw_lock.h"
#include "local/llamacpp/generate.h"
#include "local/llamacpp/model_path.h"

namespace travik::local::llamacpp {

namespace {

constexpr std::string_view kTarget = "travik_llm_llamacpp::provider";

using StreamItem = LlamaCppResult<LlamaCppInferenceChunk>;
// An empty optional marks the end of the stream.
using StreamChannel = runtime::Channel<std::optional<StreamItem>>;

std::string panic_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fmt::format("blocking task panicked: {}", e.what());
  } catch (...) {
    return "blocking task panicked: unknown error";
  }
}

// The generation's end of the queue: blocks while it is full, fails once the reader has closed it.
class ChannelSink final : public ChunkSink {
 public:
  ChannelSink(std::shared_ptr<StreamChannel> channel, std::shared_ptr<std::atomic<bool>> gone)
      : channel_(std::move(channel)), gone_(std::move(gone)) {}

  bool send(StreamItem item) override {
    if (gone_->load()) return false;
    try {
      channel_->async_send(asio::error_code{}, std::optional<StreamItem>(std::move(item)), asio::use_future).get();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  bool reader_gone() const override { return gone_->load(); }

 private:
  std::shared_ptr<StreamChannel> channel_;
  std::shared_ptr<std::atomic<bool>> gone_;
};

// The reader's end: the items in order, ending after the end mark or an error item. Dropping it closes the
// queue, which fails the generation's pending and later sends.
class ChannelSource final : public LlamaCppEngineStream::Source {
 public:
  ChannelSource(std::shared_ptr<StreamChannel> channel, std::shared_ptr<std::atomic<bool>> gone)
      : channel_(std::move(channel)), gone_(std::move(gone)) {}
  ~ChannelSource() override {
    gone_->store(true);
    // close() fails later sends at once but leaves a sender that waits for room waiting; cancel() wakes it.
    channel_->close();
    channel_->cancel();
  }

  asio::awaitable<std::optional<StreamItem>> next() override {
    if (ended_) co_return std::nullopt;
    auto [ec, item] = co_await channel_->async_receive(runtime::use_tuple);
    if (ec || !item) {
      ended_ = true;
      co_return std::nullopt;
    }
    if (!*item) ended_ = true;
    co_return std::move(*item);
  }

 private:
  std::shared_ptr<StreamChannel> channel_;
  std::shared_ptr<std::atomic<bool>> gone_;
  bool ended_ = false;
};

asio::awaitable<void> stream_task(LlamaCppProvider provider, std::vector<LlamaCppChatMessage> messages,
                                  std::optional<std::uint32_t> max_tokens, std::shared_ptr<StreamChannel> channel,
                                  std::shared_ptr<std::atomic<bool>> gone) {
  {
    auto engine = co_await provider.ensure_loaded();
    if (!engine) {
      co_await channel->async_send(asio::error_code{}, std::optional<StreamItem>(std::unexpected(engine.error())),
                                   runtime::use_tuple);
    } else if (!gone->load()) {
      // Named, not a temporary inside the co_await expression (g++ 12 can destroy such a lambda twice).
      auto job = [&] {
        ChannelSink sink(channel, gone);
        generate_streaming(**engine, messages, max_tokens, sink);
      };
      try {
        co_await runtime::run_blocking(job);
      } catch (...) {
        // A crash ends the stream without an error item.
      }
    }
  }  // the engine's share goes before the reader sees the end
  co_await channel->async_send(asio::error_code{}, std::optional<StreamItem>(), runtime::use_tuple);
}

}  // namespace

struct LlamaCppProvider::Slot {
  runtime::RwLock lock;
  std::shared_ptr<LlamaCppEngine> engine;  // under `lock`
};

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
  const std::shared_ptr<Slot> slot = slot_;
  {
    auto read = co_await slot->lock.read();
    if (slot->engine) co_return slot->engine;
  }
  auto write = co_await slot->lock.write();
  if (slot->engine) co_return slot->engine;

  if (!options_.model_path) {
    co_return std::unexpected(LlamaCppError::invalid_options("model_path is required for llama.cpp inference"));
  }
  if (auto checked = check_context_length(options_.context_length); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto path = co_await resolve_model_path(options_);
  if (!path) co_return std::unexpected(std::move(path.error()));
  TRAVIK_INFO(kTarget, "loading llama.cpp model", diag::field("model_path", path->string()));

  std::optional<LlamaCppResult<std::shared_ptr<LlamaCppEngine>>> loaded;
  std::exception_ptr crash;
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
  std::shared_ptr<LlamaCppEngine> dropped;
  {
    auto write = co_await slot->lock.write();
    dropped = std::move(slot->engine);
    slot->engine.reset();
  }
}

asio::awaitable<LlamaCppResult<LlamaCppInferenceResult>> LlamaCppProvider::complete(
    std::vector<LlamaCppChatMessage> messages, std::optional<std::uint32_t> max_tokens) const {
  auto engine = co_await ensure_loaded();
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  std::optional<LlamaCppResult<LlamaCppInferenceResult>> result;
  std::exception_ptr crash;
  auto job = [&] { return generate(**engine, messages, max_tokens); };
  try {
    result.emplace(co_await runtime::run_blocking(job));
  } catch (...) {
    crash = std::current_exception();
  }
  if (crash) co_return std::unexpected(LlamaCppError::inference(panic_text(crash)));
  co_return std::move(*result);
}

LlamaCppEngineStream LlamaCppProvider::stream(std::vector<LlamaCppChatMessage> messages,
                                              std::optional<std::uint32_t> max_tokens) const {
  auto channel = std::make_shared<StreamChannel>(runtime::executor(), kStreamQueueCapacity);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  runtime::spawn(stream_task(*this, std::move(messages), max_tokens, channel, gone), [](runtime::Outcome<void>) {});
  return LlamaCppEngineStream(std::make_unique<ChannelSource>(std::move(channel), std::move(gone)));
}

}  // namespace travik::local::llamacpp
