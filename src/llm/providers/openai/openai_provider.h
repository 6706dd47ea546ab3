#pragma once
// OpenAiProvider: the CompletionModel of the OpenAI Chat Completions API. Built once from ProviderOptions
// and immutable after; any number of calls may share it and its HTTP client at once.
//
// complete() fails with Auth (401, "authentication failed"), Completion model-not-found (404, the body's
// text), RateLimit (429, with the Retry-After delay), ProviderHttp (any other non-2xx status), Request
// (transport) or Completion invalid-response (an answer that does not parse). stream() fails the same way
// before its first chunk, with "model not found" for a 404 and no body text in ProviderHttp; later failures
// are items of the stream. Nothing is retried here.

#include <memory>
#include <string>
#include <string_view>

#include "base/json/fwd.h"
#include "base/retry/retry_config.h"
#include "llm/completion.h"
#include "llm/completion_model.h"
#include "llm/error.h"
#include "llm/providers/common/provider_options.h"
#include "llm/speech.h"
#include "net/http/http_client.h"

namespace travik::llm::providers {

namespace openai_chat {
struct ChatCall;
}  // namespace openai_chat

class OpenAiProvider final : public CompletionModel {
 public:
  static constexpr std::string_view kDefaultModel = "gpt-4.1";

  // The key is the `api_key` option, else OPENAI_API_KEY; without one, the Auth error of resolve_api_key.
  // `base_url` is used as given (paths are appended to it), `model` is the default model.
  [[nodiscard]] static LlmResult<std::shared_ptr<OpenAiProvider>> create(ProviderOptions options);

  // A copy that carries `config` as its retry policy and shares this provider's HTTP client.
  [[nodiscard]] std::shared_ptr<OpenAiProvider> with_retry_config(retry::RetryConfig config) const;

  // The Chat Completions body of a request; never fails.
  [[nodiscard]] static Json build_chat_body(std::string_view default_model, const CompletionRequest& request,
                                            bool stream);

  const std::string& base_url() const { return base_url_; }

  std::string model_id() const override { return model_; }
  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest request) override;
  std::shared_ptr<const retry::RetryConfig> retry_config() const override { return retry_config_; }
  std::shared_ptr<net::http::HttpClient> http_client() const override { return client_; }

  // Text to audio through "{base_url}/audio/speech" (trailing slashes of the base URL dropped), with the
  // body of speech_body. One POST, never retried, no span and no log. A 2xx answer never fails: its bytes
  // become the one GeneratedAudio, in base64, typed by the answer's Content-Type ("audio/mpeg" without
  // one); timing holds only total_ms. Fails with Request (transport), Auth "authentication failed" (401),
  // RateLimit (429) or ProviderHttp (any other status, 404 included).
  asio::awaitable<LlmResult<AudioResult>> text_to_speech(SpeechRequest request) const;

 private:
  OpenAiProvider(std::string api_key, std::string base_url, std::string model,
                 std::shared_ptr<net::http::HttpClient> client)
      : api_key_(std::move(api_key)),
        base_url_(std::move(base_url)),
        model_(std::move(model)),
        client_(std::move(client)) {}

  // A POST to `url` with the key's Authorization header and no body yet.
  net::http::HttpRequest keyed_post(std::string url) const;
  // A POST of `body` to `url` with the key's Authorization header; fails only as HttpRequest::json does.
  LlmResult<net::http::HttpRequest> post_json(std::string url, const Json& body) const;
  // The chat POST of build_chat_body's body, written straight to text.
  LlmResult<net::http::HttpRequest> chat_request(const CompletionRequest& request, bool stream) const;
  std::string chat_url() const;
  // The names, endpoint and debug event of one chat call; the event names the model the body asks for.
  openai_chat::ChatCall chat_call(const CompletionRequest& request, std::string_view debug_message) const;

  std::string api_key_;  // never logged, never in an error text
  std::string base_url_;
  std::string model_;
  std::shared_ptr<net::http::HttpClient> client_;
  std::shared_ptr<const retry::RetryConfig> retry_config_;
};

}  // namespace travik::llm::providers
