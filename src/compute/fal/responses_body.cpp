/*
 * Builds the JSON body of a Responses request from a completion request. build_body walks the
 * messages in order and may append several items for one message; content passes through
 * content_items and part_item to a function for each medium. Those functions return no value for
 * media they cannot express, and the callers then skip the part and keep the rest of the message.
 * No state is held; the only side effect is the logged warnings.
 */
#include "compute/fal/responses_body.h"

#include <fmt/format.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/diag/diagnostics.h"
#include "base/json/writer.h"
#include "compute/fal/fal_diag.h"
#include "llm/providers/common/render_warnings.h"
#include "llm/providers/openai/openai_format_render.h"

namespace travik::compute::fal::responses_format {

namespace {

using llm::ImageSource;
using llm::providers::MediaKind;

Json widened(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

// Files under either of these provider ids can be named by file_id; the id of another provider's
// file would mean nothing to the route.
bool openai_file(const ImageSource::ProviderFile& file) {
  return file.provider == llm::ProviderId::OpenAi || file.provider == llm::ProviderId::Responses;
}

void warn_local(std::string_view kind) {
  TRAVIK_WARN(kDiagTarget, fmt::format("fal Responses API: local file source is not supported — use a URL or base64 "
                                       "source instead; {} content dropped.",
                                       kind));
}

// Nothing for another provider's file or a content handle, after the shared warnings.
void warn_unreachable(const ImageSource& source, MediaKind kind) {
  // Any other kind of source logs nothing here, so callers handle URL, base64 and local files
  // themselves.
  if (const auto* file = source.get_if<ImageSource::ProviderFile>())
    llm::providers::warn_foreign_provider_file(llm::ProviderId::Responses, file->provider, file->id, kind);
  else if (const auto* handle = source.get_if<ImageSource::Handle>())
    llm::providers::warn_handle_without_store(llm::ProviderId::Responses, handle->handle, kind);
}

std::optional<Json> audio_item(const llm::AudioContent& audio) {
  switch (audio.source.kind()) {
    case ImageSource::Kind::Base64: {
      std::string format = "mp3";
      // "audio/wav" gives "wav". A missing type or one outside audio, such as "video/mp4", keeps
      // "mp3".
      if (audio.media_type && audio.media_type->size() > 5 && audio.media_type->starts_with("audio/"))
        format = audio.media_type->substr(6);
      // nlohmann turns a braced list of pairs that each start with a string into an object, not an
      // array.
      return Json{{"type", "input_audio"},
                  {"input_audio", {{"data", audio.source.get_if<ImageSource::Base64>()->data}, {"format", format}}}};
    }
    case ImageSource::Kind::Url:
      TRAVIK_WARN(kDiagTarget,
                  "fal Responses API: audio URL inputs are not supported; pass base64 data via "
                  "AudioContent::from_base64 instead. Audio content dropped.");
      return std::nullopt;
    case ImageSource::Kind::File: warn_local("audio"); return std::nullopt;
    // Takes every provider file, OpenAI's included, as well as handles: audio has no file_id form
    // here.
    default: warn_unreachable(audio.source, MediaKind::Audio); return std::nullopt;
  }
}

std::optional<Json> file_item(const llm::FileContent& file) {
  Json item;
  switch (file.source.kind()) {
    case ImageSource::Kind::Url:
      item = {{"type", "input_file"}, {"file_url", file.source.get_if<ImageSource::Url>()->url}};
      break;
    case ImageSource::Kind::Base64:
      // Inline data shares the file_url key as a data URL, for instance
      // "data:application/pdf;base64,...".
      item = {{"type", "input_file"},
              {"file_url",
               fmt::format("data:{};base64,{}", file.media_type, file.source.get_if<ImageSource::Base64>()->data)}};
      break;
    case ImageSource::Kind::ProviderFile: {
      const auto* provider_file = file.source.get_if<ImageSource::ProviderFile>();
      if (!openai_file(*provider_file)) {
        warn_unreachable(file.source, MediaKind::File);
        return std::nullopt;
      }
      item = {{"type", "input_file"}, {"file_id", provider_file->id}};
      break;
    }
    case ImageSource::Kind::File: warn_local("file"); return std::nullopt;
    case ImageSource::Kind::Handle: warn_unreachable(file.source, MediaKind::File); return std::nullopt;
  }
  // Only the cases that filled item get here; the dropped ones have already returned.
  if (file.filename) item["filename"] = *file.filename;
  return item;
}

// The result is an array even for plain text. It is empty when all parts were dropped, and
// build_body still adds the message with that empty content.
Json content_items(const llm::MessageContent& content, std::string_view text_type) {
  Json items = Json::array();
  switch (content.kind()) {
    case llm::MessageContent::Kind::Text:
      items.push_back({{"type", std::string(text_type)}, {"text", *content.text_value()}});
      break;
    case llm::MessageContent::Kind::Image:
      if (auto item = image_item(*content.image_value())) items.push_back(std::move(*item));
      break;
    case llm::MessageContent::Kind::Parts:
      for (const llm::ContentPart& part : *content.parts_value())
        if (auto item = part_item(part, text_type)) items.push_back(std::move(*item));
      break;
  }
  return items;
}

}  // namespace

std::optional<Json> image_item(const llm::ImageContent& image) {
  switch (image.source.kind()) {
    case ImageSource::Kind::Url:
      return Json{{"type", "input_image"}, {"image_url", image.source.get_if<ImageSource::Url>()->url}};
    case ImageSource::Kind::Base64:
      // Without a media type the data is labelled image/png, whatever its real format.
      return Json{{"type", "input_image"},
                  {"image_url", fmt::format("data:{};base64,{}", image.media_type.value_or("image/png"),
                                            image.source.get_if<ImageSource::Base64>()->data)}};
    case ImageSource::Kind::ProviderFile: {
      const auto* file = image.source.get_if<ImageSource::ProviderFile>();
      if (openai_file(*file)) return Json{{"type", "input_image"}, {"file_id", file->id}};
      warn_unreachable(image.source, MediaKind::Image);
      return std::nullopt;
    }
    case ImageSource::Kind::Handle: warn_unreachable(image.source, MediaKind::Image); return std::nullopt;
    case ImageSource::Kind::File: warn_local("image"); return std::nullopt;
  }
  return std::nullopt;
}

// text_type affects text parts only; media keeps its "input_..." type even inside an assistant
// message.
std::optional<Json> part_item(const llm::ContentPart& part, std::string_view text_type) {
  switch (part.kind()) {
    case llm::ContentPart::Kind::Text:
      return Json{{"type", std::string(text_type)}, {"text", part.get_if<llm::TextPart>()->text}};
    case llm::ContentPart::Kind::Image: return image_item(*part.get_if<llm::ImageContent>());
    case llm::ContentPart::Kind::Audio: return audio_item(*part.get_if<llm::AudioContent>());
    case llm::ContentPart::Kind::Video:
      TRAVIK_WARN(kDiagTarget, "fal Responses API: video chat input is not supported; video content dropped.");
      return std::nullopt;
    case llm::ContentPart::Kind::File: return file_item(*part.get_if<llm::FileContent>());
  }
  return std::nullopt;
}

Json build_body(std::string_view default_model, const llm::CompletionRequest& request) {
  Json input = Json::array();
  for (const llm::ChatMessage& message : request.messages) {
    if (message.role == llm::Role::Tool) {
      // Splits the tool message into the text for the output item and the parts that cannot go in
      // it.
      auto tool = llm::providers::openai_format::tool_output_content(message, llm::ProviderId::Responses);
      input.push_back({{"type", "function_call_output"},
                       {"call_id", message.tool_call_id.value_or("")},
                       {"output", std::move(tool.text)}});
      // Those parts follow in a separate user item directly after the output, hence "input_text".
      // If none survives, the item is left out.
      Json extra = Json::array();
      for (const llm::ContentPart& part : tool.parts)
        if (auto item = part_item(part, "input_text")) extra.push_back(std::move(*item));
      if (!extra.empty()) input.push_back({{"role", "user"}, {"content", std::move(extra)}});
      continue;
    }
    // Text the model produced is "output_text"; system and user text alike is "input_text".
    const std::string_view text_type = message.role == llm::Role::Assistant ? "output_text" : "input_text";
    input.push_back(
        {{"role", std::string(llm::role_name(message.role))}, {"content", content_items(message.content, text_type)}});
    // Calls come after their message's own item and, as the messages are walked in order, before
    // the tool outputs of later messages. The arguments travel as a string of JSON text, not as a
    // nested object.
    for (const llm::ToolCall& call : message.tool_calls) {
      input.push_back({{"type", "function_call"},
                       {"call_id", call.id},
                       {"name", call.name},
                       {"arguments", json::write_json_text(call.arguments.get())}});
    }
  }
  Json body = Json::object();
  body["model"] = request.model ? *request.model : std::string(default_model);
  body["input"] = std::move(input);
  // An empty tool list leaves the key out instead of sending an empty array.
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const llm::ToolDefinition& tool : request.tools)
      tools.push_back({{"type", "function"},
                       {"name", tool.name},
                       {"description", tool.description},
                       {"parameters", tool.parameters.get()}});
    body["tools"] = std::move(tools);
  }
  // Unset options are omitted, not sent as null, which leaves the choice to the service. The
  // response format is passed on unchanged.
  if (request.temperature) body["temperature"] = widened(*request.temperature);
  if (request.max_tokens) body["max_output_tokens"] = *request.max_tokens;
  if (request.response_format) body["response_format"] = request.response_format->get();
  return body;
}

}  // namespace travik::compute::fal::responses_format
