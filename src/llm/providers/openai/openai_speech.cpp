// Text to speech, the OpenAI provider's speech call, and the body it sends.
#include "llm/providers/openai/openai_speech.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>

#include "base/base64.h"
#include "llm/providers/openai/openai_provider.h"
#include "llm/providers/openai/openai_wire_status_internal.h"
#include "net/url/redacted_url.h"

namespace travik::llm::providers {
namespace {

constexpr std::string_view kDefaultContentType = "audio/mpeg";

// HTTP header names ignore case, so "Content-Type" must match too; only ASCII letters are folded,
// whatever the locale.
bool is_content_type(std::string_view name) {
  constexpr std::string_view kName = "content-type";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

// The first Content-Type's value as sent, even when empty.
std::string_view content_type(const net::http::HeaderPairs& headers) {
  // Bound by reference, so the returned view points into headers and lasts only as long as they
  // do.
  for (const auto& [name, value] : headers) {
    if (is_content_type(name)) return value;
  }
  return kDefaultContentType;
}

// Unlike the provider's other calls, speech tolerates a base URL given with trailing slashes.
std::string speech_url(std::string_view base_url) {
  // The query or fragment is set aside so that only the path loses its slashes: "/v1//?v=2" splits
  // into "/v1//" and "?v=2" and is rejoined as "/v1?v=2". Without either mark, substr takes the
  // whole text.
  std::string_view path = base_url.substr(0, base_url.find_first_of("?#"));
  const std::string_view rest = base_url.substr(path.size());
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return net::url::url_with_path(std::string(path) + std::string(rest), "/audio/speech");
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto elapsed = std::chrono::steady_clock::now() - since;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Whole milliseconds, rounded down; the clamp keeps a negative count from wrapping to a huge
  // unsigned one.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

void openai::merge_parameters(Json& body, const Json& parameters) {
  if (!parameters.is_object()) return;
  for (const auto& [key, value] : parameters.items()) {
    if (!body.contains(key)) body[key] = value;
  }
}

Json speech_body(const SpeechRequest& request) {
  Json body = Json::object();
  body["model"] = request.model ? *request.model : "tts-1";
  body["input"] = request.text;
  body["voice"] = request.voice ? *request.voice : "alloy";
  body["response_format"] = "mp3";
  if (request.speed) {
    const double speed = *request.speed;
    // JSON has no NaN or infinity. The null still occupies the key, so a "speed" among the
    // parameters cannot replace it.
    body["speed"] = std::isfinite(speed) ? Json(speed) : Json(nullptr);
  }
  if (request.voice_url) body["voice_url"] = *request.voice_url;
  // Merged last, when the defaults are already in: parameters {"voice": "x", "seed": 7} add only
  // "seed", even if request.voice is unset.
  openai::merge_parameters(body, request.parameters.get());
  return body;
}

asio::awaitable<LlmResult<AudioResult>> OpenAiProvider::text_to_speech(SpeechRequest request) const {
  const auto started = std::chrono::steady_clock::now();
  // Client, URL and key are copied into the coroutine's frame before the first suspension, so
  // nothing after the co_await reads the provider's fields.
  std::shared_ptr<net::http::HttpClient> client = client_;
  const std::string url = speech_url(base_url_);
  const std::string key = api_key_;

  auto post = post_json(url, speech_body(request));
  if (!post) co_return fail(std::move(post.error()));

  auto response = co_await client->send(std::move(*post));
  if (!response) co_return fail(std::move(response.error()));
  // Past this line the status is 200..299. The key is passed so that it can be redacted from error
  // text taken from the body.
  if (auto error = status_error("openai", url, *response, NotFoundAs::ProviderHttp, key)) co_return fail(*error);

  GeneratedAudio clip;
  clip.media.base64 = base64_encode(response->body);
  clip.media.media_type = MediaType::from_mime(content_type(response->headers));
  // Counts the raw audio bytes, not the longer base64 text: 3 bytes become 4 characters there.
  clip.media.file_size = response->body.size();
  clip.media.metadata = Json::object();

  AudioResult result;
  result.audio.push_back(std::move(clip));
  result.timing.total_ms = elapsed_ms(started);
  result.metadata = Json::object();
  co_return result;
}

}  // namespace travik::llm::providers
