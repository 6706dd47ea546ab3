/*
 * A CompletionRequest is turned into the JSON body its endpoint family expects. body_for_endpoint
 * chooses the builder; the chat builder keeps messages structured, the prompt builder flattens
 * them into one or two strings plus at most one media field, and the embeddings builder sends bare
 * texts. Chat and prompt bodies share the option writer, and media_url decides which media sources
 * can be named by a URL. The functions keep no state between calls and leave the request
 * unchanged.
 */
#include "compute/fal/llm_bodies.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "compute/fal/responses_body.h"
#include "llm/providers/common/render_warnings.h"
#include "llm/provider_id.h"
#include "llm/providers/openai/openai_format_render.h"

namespace travik::compute::fal {

namespace {

using llm::ChatMessage;
using llm::CompletionRequest;
using llm::ContentPart;
using llm::ImageSource;
using llm::Role;

// JSON has no NaN or infinity, so those become null. The cast to double keeps the float's exact
// value, so 0.1f is written as about 0.10000000149 and not as 0.1.
Json widened(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

std::string model_of(std::string_view default_model, const CompletionRequest& request) {
  return request.model ? *request.model : std::string(default_model);
}

// "temperature", "max_tokens" (or its Responses name), "top_p" and "response_format", each only when set.
void put_options(Json& body, const CompletionRequest& request, bool with_top_p, const char* max_tokens_key) {
  // A set but non-finite temperature still writes its key, with null as the value; "top_p" behaves
  // the same.
  if (request.temperature) body["temperature"] = widened(*request.temperature);
  if (request.max_tokens) body[max_tokens_key] = *request.max_tokens;
  if (with_top_p && request.top_p) body["top_p"] = widened(*request.top_p);
  if (request.response_format) body["response_format"] = request.response_format->get();
}

// System text needs no prefix because build_prompt_body sends it in its own field. The other
// prefixes are the only trace of who spoke once the messages are flattened.
std::string_view prefix_of(Role role) {
  switch (role) {
    case Role::System: return "";
    case Role::User: return "User: ";
    case Role::Assistant: return "Assistant: ";
    case Role::Tool: return "Tool result: ";
  }
  return "";
}

// Returns the text alone: an image message gives "", and non-text parts are skipped. Callers must
// expect an empty result.
std::string message_text(const ChatMessage& message) {
  switch (message.content.kind()) {
    case llm::MessageContent::Kind::Text: return *message.content.text_value();
    case llm::MessageContent::Kind::Image: return {};
    case llm::MessageContent::Kind::Parts: {
      std::string text;
      // A flag is used instead of testing `text`, so an empty first part still counts: "" and "b"
      // give "\nb".
      bool first = true;
      for (const ContentPart& part : *message.content.parts_value()) {
        const auto* piece = part.get_if<llm::TextPart>();
        if (piece == nullptr) continue;
        if (!first) text += "\n";
        text += piece->text;
        first = false;
      }
      return text;
    }
  }
  return {};
}

// The separator goes only between lines, so one line comes back unchanged and an empty list gives
// "".
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t idx = 0; idx < lines.size(); ++idx) {
    if (idx > 0) out += "\n\n";
    out += lines[idx];
  }
  return out;
}

// Messages without text keep their place as "", so entry i belongs to message i: a text "a", an
// image and a text "c" give ["a", "", "c"].
std::vector<std::string> message_texts(const CompletionRequest& request) {
  std::vector<std::string> texts;
  for (const ChatMessage& message : request.messages) texts.push_back(message_text(message));
  return texts;
}

}  // namespace

// The flag does not affect which URL is returned; it only selects the media kind named in the
// warnings.
std::optional<std::string> media_url(const ImageSource& source, bool warn_kind_is_audio_or_video) {
  const auto kind = warn_kind_is_audio_or_video ? llm::providers::MediaKind::Audio : llm::providers::MediaKind::Image;
  switch (source.kind()) {
    case ImageSource::Kind::Url: return source.get_if<ImageSource::Url>()->url;
    case ImageSource::Kind::Base64:
    case ImageSource::Kind::File: return std::nullopt;
    case ImageSource::Kind::ProviderFile: {
      const auto* file = source.get_if<ImageSource::ProviderFile>();
      // For a file held by fal the stored id is itself used as the URL; another provider's id
      // means nothing to fal, hence the warning below.
      if (file->provider == llm::ProviderId::Fal) return file->id;
      llm::providers::warn_foreign_provider_file(llm::ProviderId::Fal, file->provider, file->id, kind);
      return std::nullopt;
    }
    case ImageSource::Kind::Handle:
      llm::providers::warn_handle_without_store(llm::ProviderId::Fal, source.get_if<ImageSource::Handle>()->handle,
                                                kind);
      return std::nullopt;
  }
  return std::nullopt;
}

Json build_chat_body(std::string_view default_model, const CompletionRequest& request) {
  Json body = Json::object();
  body["model"] = model_of(default_model, request);
  body["messages"] = llm::providers::openai_format::messages_to_json(request.messages, llm::ProviderId::Fal);
  // The key is left out for an empty list instead of sending an empty array.
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const llm::ToolDefinition& tool : request.tools) {
      // nlohmann::json reads a braced list as an object when each element is a pair starting with
      // a string. Adding an element that breaks this pattern would silently turn the object into
      // an array.
      tools.push_back(
          {{"type", "function"},
           {"function",
            {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters.get()}}}});
    }
    body["tools"] = std::move(tools);
  }
  put_options(body, request, true, "max_tokens");
  return body;
}

// One pass over the messages collects text and media, then the body is written. System "Be brief",
// user "Hi", assistant "Hello" give prompt "User: Hi\n\nAssistant: Hello" and system_prompt "Be
// brief". System lines keep their order among themselves but lose their position relative to the
// conversation.
Json build_prompt_body(std::string_view default_model, const CompletionRequest& request, PromptMedia media) {
  std::vector<std::string> system_lines;
  std::vector<std::string> lines;
  std::vector<std::string> image_urls;
  std::optional<std::string> audio_url;
  std::optional<std::string> video_url;
  for (const ChatMessage& message : request.messages) {
    std::string text = message_text(message);
    // Skipping empty text avoids a bare "User: " line for a message that holds only an image; its
    // media is still collected below.
    if (!text.empty()) {
      std::string line = std::string(prefix_of(message.role)) + text;
      (message.role == Role::System ? system_lines : lines).push_back(std::move(line));
    }
    // Images accumulate over all messages in order, unlike audio and video, where a single URL is
    // kept.
    for (const llm::ImageContent* image : message.content.image_parts()) {
      if (auto url = media_url(image->source)) image_urls.push_back(std::move(*url));
    }
    if (const auto* parts = message.content.parts_value()) {
      std::optional<std::string> message_audio;
      std::optional<std::string> message_video;
      for (const ContentPart& part : *parts) {
        // Once a URL is found, later audio parts of this message are not resolved, so they raise
        // no warnings. A part without a usable URL does not block the next one.
        if (const auto* audio = part.get_if<llm::AudioContent>(); audio && !message_audio)
          message_audio = media_url(audio->source, true);
        if (const auto* video = part.get_if<llm::VideoContent>(); video && !message_video)
          message_video = media_url(video->source, true);
      }
      // The earliest message with a usable URL wins; URLs from later messages are discarded.
      if (!audio_url) audio_url = std::move(message_audio);
      if (!video_url) video_url = std::move(message_video);
    }
  }
  Json body = Json::object();
  body["model"] = model_of(default_model, request);
  // "prompt" is written even when no line was collected, as an empty string.
  body["prompt"] = joined(lines);
  if (!system_lines.empty()) body["system_prompt"] = joined(system_lines);
  // Collected media that does not match `media` is dropped here. It was resolved above all the
  // same, so its warnings can appear even for PromptMedia::None.
  switch (media) {
    case PromptMedia::Image:
      if (!image_urls.empty()) body["image_urls"] = image_urls;
      break;
    case PromptMedia::Audio:
      if (audio_url) body["audio_url"] = *audio_url;
      break;
    case PromptMedia::Video:
      if (video_url) body["video_url"] = *video_url;
      break;
    case PromptMedia::None: break;
  }
  put_options(body, request, true, "max_tokens");
  return body;
}

// Sampling options and response_format are not part of this body, even if the completion request
// set them.
Json build_embeddings_body(std::string_view model, std::vector<std::string> texts,
                           std::optional<std::size_t> dimensions) {
  Json body = Json::object();
  body["model"] = std::string(model);
  body["input"] = std::move(texts);
  if (dimensions) body["dimensions"] = *dimensions;
  return body;
}

Json body_for_endpoint(std::string_view default_model, const CompletionRequest& request,
                       const FalLlmEndpoint& endpoint) {
  using Kind = FalLlmEndpoint::Kind;
  switch (endpoint.kind) {
    case Kind::OpenAiChat: return build_chat_body(default_model, request);
    case Kind::OpenAiResponses: return responses_format::build_body(default_model, request);
    // Each message becomes one input text, without its role.
    case Kind::OpenAiEmbeddings: return build_embeddings_body(model_of(default_model, request), message_texts(request));
    case Kind::OpenRouter:
    case Kind::AnyLlm: return build_prompt_body(default_model, request, PromptMedia::None);
    case Kind::Vision: return build_prompt_body(default_model, request, PromptMedia::Image);
    case Kind::Audio: return build_prompt_body(default_model, request, PromptMedia::Audio);
    case Kind::Video: return build_prompt_body(default_model, request, PromptMedia::Video);
  }
  // Reached only by a kind the switch does not name; the caller then gets an empty object, not an
  // error.
  return Json::object();
}

}  // namespace travik::compute::fal
