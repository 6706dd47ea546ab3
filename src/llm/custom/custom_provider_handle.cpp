// The custom provider handle and the chat view of a host.
#include "llm/custom/custom_provider_handle.h"

#include <utility>

#include "llm/completion.h"
#include "llm/custom/openai_protocol_provider.h"
#include "llm/decorators/retry.h"
#include "llm/providers/openai_compat/openai_compat_provider.h"
#include "llm/stream_chunk.h"

namespace travik::llm::custom {

// Forwards chat calls to a host through two layers. The plain chat view passes each call straight
// to the host; the handle first runs its completion defaults on the request, then sends it to a
// dispatch model, which is that view or a retry decorator around it. The with_ methods build new
// handles over the same host and inner model, and the private constructor works out the dispatch
// model afresh each time.
CustomProviderCompletionModel::CustomProviderCompletionModel(std::shared_ptr<CustomProvider> provider)
    : provider_(std::move(provider)) {}

std::string CustomProviderCompletionModel::model_id() const { return provider_->model_id(); }

asio::awaitable<LlmResult<CompletionResponse>> CustomProviderCompletionModel::complete(CompletionRequest request) {
  // The coroutine frame does not own this object, so a local reference keeps the host alive until
  // the awaited call ends.
  auto provider = provider_;
  co_return co_await provider->complete(std::move(request));
}

asio::awaitable<LlmResult<CompletionStream>> CustomProviderCompletionModel::stream(CompletionRequest request) {
  auto provider = provider_;
  co_return co_await provider->stream(std::move(request));
}

std::shared_ptr<const retry::RetryConfig> CustomProviderCompletionModel::retry_config() const {
  return provider_->retry_config();
}

std::shared_ptr<net::http::HttpClient> CustomProviderCompletionModel::http_client() const {
  return provider_->http_client();
}

// The host is copied into both arguments, not moved: their evaluation order is unspecified, so a
// move could leave the chat view holding a null host.
CustomProviderHandle::CustomProviderHandle(std::shared_ptr<CustomProvider> host)
    : CustomProviderHandle(host, BaseProvider({}, std::make_shared<CustomProviderCompletionModel>(host)), nullptr,
                           std::nullopt) {}

// Members initialise in declaration order, so dispatch_ must stay declared last: it reads
// completion_ and retry_override_ as members, because the parameters of nearly the same names have
// been moved from by then. With no override it is the inner model itself, with no decorator in
// between.
CustomProviderHandle::CustomProviderHandle(std::shared_ptr<CustomProvider> host, BaseProvider completion,
                                           std::shared_ptr<const retry::RetryConfig> retry_override,
                                           std::optional<providers::OpenAiCompatConfig> openai_config,
                                           std::shared_ptr<const MediaRoleSlots> media_defaults)
    : host_(std::move(host)),
      completion_(std::move(completion)),
      retry_override_(std::move(retry_override)),
      openai_config_(std::move(openai_config)),
      media_defaults_(std::move(media_defaults)),
      dispatch_(retry_override_
                    ? std::make_shared<decorators::RetryCompletionModel>(completion_.inner(), *retry_override_)
                    : completion_.inner()) {}

std::shared_ptr<CustomProviderHandle> CustomProviderHandle::openai_protocol(std::string provider_id,
                                                                            providers::OpenAiCompatConfig config) {
  // Passes config as a copy because the handle takes the original below and reports it through
  // openai_config().
  auto compat = std::make_shared<providers::OpenAiCompatProvider>(config);
  std::shared_ptr<CustomProvider> host = std::make_shared<OpenAiProtocolProvider>(std::move(provider_id), compat);
  auto inner = std::make_shared<CustomProviderCompletionModel>(host);
  // The constructor used here is private, so std::make_shared cannot reach it and the handle is
  // created with new.
  return std::shared_ptr<CustomProviderHandle>(
      new CustomProviderHandle(std::move(host), BaseProvider({}, std::move(inner)), nullptr, std::move(config)));
}

std::shared_ptr<CustomProviderHandle> CustomProviderHandle::with_retry_config(retry::RetryConfig retry) const {
  // The decorator is rebuilt around completion_.inner(), not around dispatch_, so policies replace
  // each other: after two calls in a row only the second policy retries, and attempts do not
  // multiply.
  return std::shared_ptr<CustomProviderHandle>(new CustomProviderHandle(
      host_, completion_, std::make_shared<const retry::RetryConfig>(retry), openai_config_, media_defaults_));
}

std::shared_ptr<CustomProviderHandle> CustomProviderHandle::with_completion_defaults(
    CompletionProviderDefaults defaults) const {
  // The given defaults replace the old ones whole, with no merging; only the inner model is taken
  // over from the present completion_.
  return std::shared_ptr<CustomProviderHandle>(new CustomProviderHandle(
      host_, BaseProvider(std::move(defaults), completion_.inner()), retry_override_, openai_config_, media_defaults_));
}

std::shared_ptr<CustomProviderHandle> CustomProviderHandle::with_media_defaults(
    std::shared_ptr<const MediaRoleSlots> slots) const {
  return std::shared_ptr<CustomProviderHandle>(
      new CustomProviderHandle(host_, completion_, retry_override_, openai_config_, std::move(slots)));
}

std::string CustomProviderHandle::model_id() const { return host_->model_id(); }

asio::awaitable<LlmResult<CompletionResponse>> CustomProviderHandle::complete(CompletionRequest request) {
  // As for every model, the caller keeps the handle alive for the call; no copy of the defaults per call.
  auto dispatch = dispatch_;
  // Applied here and not through completion_.complete(), which would call the inner model directly
  // and bypass the retry decorator. Keeping this step outside dispatch also means a retry does not
  // run the hooks again.
  if (auto applied = co_await completion_.defaults().apply(request); !applied)
    co_return fail(std::move(applied.error()));
  co_return co_await dispatch->complete(std::move(request));
}

asio::awaitable<LlmResult<CompletionStream>> CustomProviderHandle::stream(CompletionRequest request) {
  // Holds the dispatch model across both waits; the defaults are still read through this object
  // while they run.
  auto dispatch = dispatch_;
  if (auto applied = co_await completion_.defaults().apply(request); !applied)
    co_return fail(std::move(applied.error()));
  co_return co_await dispatch->stream(std::move(request));
}

std::shared_ptr<const retry::RetryConfig> CustomProviderHandle::retry_config() const {
  // Without an override the question passes through the chat view to the host, so null means that
  // neither has a policy.
  return retry_override_ ? retry_override_ : completion_.inner()->retry_config();
}

std::shared_ptr<net::http::HttpClient> CustomProviderHandle::http_client() const { return host_->http_client(); }

}  // namespace travik::llm::custom
