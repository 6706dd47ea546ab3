#pragma once
// CustomProviderHandle: the one shared object through which a custom provider serves chat completions. It is a
// CompletionModel, so it stands wherever a model is accepted (behind the host-language CompletionModel class,
// under the retry, cache, fallback and usage decorators, in a middleware stack). complete() and stream() apply
// the completion defaults (method name "complete" for both), then call the host; whatever the host answers is
// what the caller gets. A handle derived with with_retry_config() retries the host call under that policy
// (the defaults run once, before the first attempt) and reports it as its retry_config().
//
// Immutable: every change yields a new handle sharing the host, the hooks and the policy. Safe for any number
// of concurrent calls; it holds no lock.
//
// CustomProviderCompletionModel is the plain chat view of a host: every slot forwarded unchanged.

#include <memory>
#include <optional>
#include <string>

#include "base/retry/retry_config.h"
#include "llm/completion_model.h"
#include "llm/custom/base_provider.h"
#include "llm/custom/custom_provider.h"
#include "llm/providers/openai_compat/openai_compat_config.h"

namespace travik::llm::custom {

class CustomProviderCompletionModel final : public CompletionModel {
 public:
  explicit CustomProviderCompletionModel(std::shared_ptr<CustomProvider> provider);

  std::string model_id() const override;
  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest request) override;
  std::shared_ptr<const retry::RetryConfig> retry_config() const override;
  std::shared_ptr<net::http::HttpClient> http_client() const override;

 private:
  std::shared_ptr<CustomProvider> provider_;
};

// The nine media role slots of a handle. They name the media request records, which sit a floor above this one,
// so the slots are defined there (compute/role_defaults.h) and the handle only carries them.
class MediaRoleSlots {
 public:
  virtual ~MediaRoleSlots() = default;
};

class CustomProviderHandle final : public CompletionModel {
 public:
  // Host dispatch: `host` serves every call (a host-language adapter, or a PlaceholderCustomProvider).
  explicit CustomProviderHandle(std::shared_ptr<CustomProvider> host);

  // The OpenAI protocol: an OpenAiProtocolProvider over a new OpenAiCompatProvider (its own HTTP client, 60 s
  // request and 10 s connect time-outs, no retry policy) built from a copy of `config`.
  [[nodiscard]] static std::shared_ptr<CustomProviderHandle> openai_protocol(std::string provider_id,
                                                                             providers::OpenAiCompatConfig config);

  // A copy with a provider-level retry policy; this handle is unchanged.
  [[nodiscard]] std::shared_ptr<CustomProviderHandle> with_retry_config(retry::RetryConfig retry) const;
  // A copy whose completion defaults are `defaults`; this handle is unchanged.
  [[nodiscard]] std::shared_ptr<CustomProviderHandle> with_completion_defaults(
      CompletionProviderDefaults defaults) const;
  // A copy whose media role slots are `slots` (null: all empty); this handle is unchanged.
  [[nodiscard]] std::shared_ptr<CustomProviderHandle> with_media_defaults(
      std::shared_ptr<const MediaRoleSlots> slots) const;

  // The host's model id.
  std::string model_id() const override;
  // Errors: the defaults' error (the host is then not called), or the host's, unchanged.
  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest request) override;
  // The override when set, else the host's.
  std::shared_ptr<const retry::RetryConfig> retry_config() const override;
  std::shared_ptr<net::http::HttpClient> http_client() const override;

  const std::shared_ptr<CustomProvider>& host() const { return host_; }
  const BaseProvider& completion() const { return completion_; }
  // The media role slots; null when all are empty (as every constructor leaves them).
  const std::shared_ptr<const MediaRoleSlots>& media_defaults() const { return media_defaults_; }
  // The configuration of an OpenAI-protocol handle; none for host dispatch.
  const std::optional<providers::OpenAiCompatConfig>& openai_config() const { return openai_config_; }

 private:
  CustomProviderHandle(std::shared_ptr<CustomProvider> host, BaseProvider completion,
                       std::shared_ptr<const retry::RetryConfig> retry_override,
                       std::optional<providers::OpenAiCompatConfig> openai_config,
                       std::shared_ptr<const MediaRoleSlots> media_defaults = nullptr);

  std::shared_ptr<CustomProvider> host_;
  BaseProvider completion_;  // its inner model is a CustomProviderCompletionModel over host_
  std::shared_ptr<const retry::RetryConfig> retry_override_;
  std::optional<providers::OpenAiCompatConfig> openai_config_;
  std::shared_ptr<const MediaRoleSlots> media_defaults_;
  std::shared_ptr<CompletionModel> dispatch_;  // completion_.inner(), behind a retry decorator when overridden
};

}  // namespace travik::llm::custom
