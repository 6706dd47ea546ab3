#pragma once
// FalProvider: the one client of the fal service. It runs compute jobs on fal's queue and chat completions,
// streams and embeddings on fal's LLM routes, with one API key and one shared HTTP client.
//
// Immutable once built and safe for any number of concurrent calls; copies (with_retry_config,
// with_poll_interval) share the HTTP client and the retry configuration. Held as std::shared_ptr; a call in
// flight needs the provider alive, so callers keep their share until it ends.
//
// Where requests go: queued work (compute jobs, prompt-family completions, embeddings) to the queue base
// URL (`FalOptions::base_url`, default https://queue.fal.run); direct completions and every stream to the
// direct base URL (TRAVIK_FAL_DIRECT_URL, default https://fal.run). The key is sent as "Authorization: Key
// {key}" and appears in no log record, error text or debug string.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/retry/retry_config.h"
#include "compute/fal/endpoint.h"
#include "compute/fal/fal_options.h"
#include "compute/fal/queue.h"
#include "compute/job.h"
#include "compute/requests.h"
#include "compute/results.h"
#include "compute/transcription.h"
#include "llm/completion.h"
#include "llm/completion_model.h"
#include "llm/error.h"
#include "net/http/http_client.h"

namespace travik::compute::fal {

class FalEmbeddingModel;

inline constexpr std::string_view kDefaultQueueBaseUrl = "https://queue.fal.run";
inline constexpr std::string_view kDefaultDirectBaseUrl = "https://fal.run";
// The environment variable that replaces the direct base URL (gateways, tests).
inline constexpr std::string_view kDirectBaseUrlVariable = "TRAVIK_FAL_DIRECT_URL";
// The environment variable that replaces the queue poll interval, in whole milliseconds (tests, examples).
inline constexpr std::string_view kPollIntervalVariable = "TRAVIK_FAL_POLL_MS";
inline constexpr std::string_view kDefaultLlmModel = "anthropic/claude-sonnet-4.5";

class FalProvider : public llm::CompletionModel, public compute::Transcription {
 public:
  // Resolves the key (options, else FAL_KEY; Auth error when neither is set and non-empty), builds the
  // client (60 s request, 10 s connect, no user agent) and picks the endpoint family and transport.
  [[nodiscard]] static llm::LlmResult<FalProvider> from_options(const FalOptions& options);

  // A copy with the endpoint promoted to its enterprise variant and the transport recomputed.
  [[nodiscard]] FalProvider promote_enterprise() const;
  // A copy carrying `retry` as its retry configuration.
  [[nodiscard]] FalProvider with_retry_config(retry::RetryConfig retry) const;
  // A copy that polls the queue every `interval` (1 s otherwise). Tests poll every millisecond.
  [[nodiscard]] FalProvider with_poll_interval(std::chrono::nanoseconds interval) const;
  // A copy sending direct requests and streams to `url` instead.
  [[nodiscard]] FalProvider with_direct_base_url(std::string url) const;

  const std::string& queue_base_url() const { return queue_base_url_; }
  const std::string& direct_base_url() const { return direct_base_url_; }
  const FalLlmEndpoint& endpoint() const { return endpoint_; }
  FalLlmTransport transport() const { return transport_; }
  bool auto_route_modality() const { return auto_route_modality_; }
  std::chrono::nanoseconds poll_interval() const { return poll_interval_; }
  QueueAccess queue_access() const { return {api_key_, queue_base_url_, http_client_}; }

  // The family one request uses (see effective_endpoint in endpoint.h).
  FalLlmEndpoint effective_endpoint(const std::vector<llm::ChatMessage>& messages) const;

  // The embedding model sharing this provider's key, queue, client, retry configuration and poll interval:
  // "openai/text-embedding-3-small", 1536 dimensions.
  [[nodiscard]] FalEmbeddingModel embedding_model() const;

  // CompletionModel.
  std::string model_id() const override { return model_; }
  asio::awaitable<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest request) override;
  asio::awaitable<llm::LlmResult<llm::CompletionStream>> stream(llm::CompletionRequest request) override;
  std::shared_ptr<const retry::RetryConfig> retry_config() const override { return retry_config_; }
  std::shared_ptr<net::http::HttpClient> http_client() const override { return http_client_; }

  // Raw jobs on the queue. run_with_poll_limit submits and waits at most `max_polls` polls; await_job polls a
  // handle (300 polls, URLs built from its id); job_status maps the queue's status (IN_QUEUE queued,
  // IN_PROGRESS running, COMPLETED completed or failed with its error, anything else queued after a warning).
  asio::awaitable<llm::LlmResult<ComputeResult>> run_with_poll_limit(ComputeRequest request,
                                                                     std::uint32_t max_polls) const;
  asio::awaitable<llm::LlmResult<JobHandle>> submit_job(ComputeRequest request) const;
  asio::awaitable<llm::LlmResult<JobStatus>> job_status(JobHandle job) const;
  asio::awaitable<llm::LlmResult<ComputeResult>> await_job(JobHandle job) const;
  asio::awaitable<llm::LlmResult<void>> cancel_job(JobHandle job) const;

  // The typed media operations: one job each on the request's model, else the operation's default
  // application; the request's object `parameters` are merged into the input last.
  asio::awaitable<llm::LlmResult<ImageResult>> generate_image(ImageRequest request) const;
  asio::awaitable<llm::LlmResult<ImageResult>> upscale_image(UpscaleRequest request) const;
  asio::awaitable<llm::LlmResult<ImageResult>> upscale_image_aura(UpscaleRequest request) const;
  asio::awaitable<llm::LlmResult<ImageResult>> upscale_image_clarity(UpscaleRequest request) const;
  asio::awaitable<llm::LlmResult<ImageResult>> upscale_image_creative(UpscaleRequest request) const;
  asio::awaitable<llm::LlmResult<ImageResult>> remove_background(BackgroundRemovalRequest request) const;
  asio::awaitable<llm::LlmResult<VideoResult>> text_to_video(VideoRequest request) const;
  asio::awaitable<llm::LlmResult<VideoResult>> image_to_video(VideoRequest request) const;
  asio::awaitable<llm::LlmResult<AudioResult>> text_to_speech(SpeechRequest request) const;
  asio::awaitable<llm::LlmResult<AudioResult>> generate_music(MusicRequest request) const;
  asio::awaitable<llm::LlmResult<AudioResult>> generate_sfx(MusicRequest request) const;
  // Refuses, before sending, audio given only as a local file or base64 data: fal reads audio from a URL.
  asio::awaitable<llm::LlmResult<TranscriptionResult>> transcribe_audio(TranscriptionRequest request) const;
  asio::awaitable<llm::LlmResult<ThreeDResult>> generate_3d(ThreeDRequest request) const;

  // ComputeProvider and Transcription.
  std::string provider_id() const override { return "fal"; }
  asio::awaitable<llm::LlmResult<JobHandle>> submit(ComputeRequest request) override {
    co_return co_await submit_job(std::move(request));
  }
  asio::awaitable<llm::LlmResult<JobStatus>> status(const JobHandle& job) override {
    co_return co_await job_status(job);
  }
  asio::awaitable<llm::LlmResult<ComputeResult>> await_completion(JobHandle job) override {
    co_return co_await await_job(std::move(job));
  }
  asio::awaitable<llm::LlmResult<void>> cancel(const JobHandle& job) override { co_return co_await cancel_job(job); }
  asio::awaitable<llm::LlmResult<ComputeResult>> run(ComputeRequest request) override {
    co_return co_await run_with_poll_limit(std::move(request), 300);
  }
  asio::awaitable<llm::LlmResult<TranscriptionResult>> transcribe(TranscriptionRequest request) override {
    co_return co_await transcribe_audio(std::move(request));
  }

 private:
  FalProvider() = default;

  std::string api_key_;
  std::string queue_base_url_;
  std::shared_ptr<net::http::HttpClient> http_client_;
  std::string model_;
  std::string direct_base_url_;
  FalLlmTransport transport_ = FalLlmTransport::Direct;
  FalLlmEndpoint endpoint_;
  std::shared_ptr<const retry::RetryConfig> retry_config_;
  bool auto_route_modality_ = true;
  std::chrono::nanoseconds poll_interval_ = std::chrono::seconds(1);
};

}  // namespace travik::compute::fal
