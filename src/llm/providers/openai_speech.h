#pragma once
// OpenAiSpeech: text to audio through the OpenAI speech endpoint "{base}/audio/speech", with the OpenAI
// provider's key, base URL and HTTP client. Immutable once built and safe for concurrent calls, which share
// the client. Records no span and logs nothing.

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "base/json/fwd.h"
#include "llm/error.h"
#include "llm/http/http_client.h"
#include "llm/providers/provider_options.h"
#include "llm/speech.h"

namespace travik::llm::providers {

namespace openai {
// Copies into `body` (an object) each entry of `parameters`, in key order, whose key `body` lacks: what the
// body already says wins. A `parameters` that is not an object is ignored.
void merge_parameters(Json& body, const Json& parameters);
}  // namespace openai

// The JSON body of a speech request: "input", "model" ("tts-1" by default), "response_format" always
// "mp3", "voice" ("alloy" by default), "speed" when set (null when not finite), "voice_url" when set, then
// the request's parameters merged under them. The language is not sent.
[[nodiscard]] Json speech_body(const SpeechRequest& request);

class OpenAiSpeech {
 public:
  // The key from the options or OPENAI_API_KEY (the Auth error of resolve_api_key otherwise); the base URL
  // from the options, else the public API root. The model option is the chat model's and is not used here.
  [[nodiscard]] static LlmResult<std::shared_ptr<OpenAiSpeech>> create(ProviderOptions options);
  // For a provider that already holds these: the client is shared, not copied.
  OpenAiSpeech(std::string api_key, std::string base_url, std::shared_ptr<http::HttpClient> client);

  // One POST, never retried. A 2xx answer never fails: its bytes become the one GeneratedAudio, in base64,
  // typed by the answer's Content-Type ("audio/mpeg" without one); timing holds only total_ms. Fails with
  // Request (transport), Auth "authentication failed" (401), RateLimit (429) or ProviderHttp (any other
  // status, 404 included).
  asio::awaitable<LlmResult<AudioResult>> text_to_speech(SpeechRequest request) const;

  std::shared_ptr<http::HttpClient> http_client() const { return client_; }

 private:
  std::string api_key_;
  std::string base_url_;
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace travik::llm::providers
