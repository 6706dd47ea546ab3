/*
 * Turns the JSON output of a finished fal job into typed media, or into an error when the expected
 * shape is not there. Image outputs are parsed through the record specs and converted by image_of.
 * The other outputs are probed by hand with member, text_member and size_member, which report a
 * missing key or a parent that is no object as nothing instead of throwing. What is found becomes
 * media through url_form or object_form, with a default type chosen by the reader. The readers
 * share no changing state, so they can be called in any order.
 */
#include "compute/fal/media_outputs.h"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "base/json/writer.h"

namespace travik::compute::fal {

namespace {

using json::field;
using llm::LlmResult;
using llm::MediaType;
using llm::TravikError;

// A missing URL is not an error here and stays unset in the result. The default type is used only
// when the service sent no content type.
llm::GeneratedImage image_of(FalImage image, std::string_view default_type) {
  llm::GeneratedImage out;
  out.media.url = std::move(image.url);
  out.media.media_type = MediaType::from_mime(image.content_type ? *image.content_type : std::string(default_type));
  out.width = image.width;
  out.height = image.height;
  return out;
}

// The pointer leads into `object` and is valid only as long as that value lives unchanged. A key
// holding JSON null is found, so callers must still check the type.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> size_member(const Json& object) {
  const Json* value = member(object, "file_size");
  // Only a non-negative integer counts: -1 or 1024.0 gives no size.
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

llm::MediaOutput url_form(std::string url, MediaType type) {
  llm::MediaOutput media;
  media.url = std::move(url);
  media.media_type = std::move(type);
  return media;
}

// An object without a text "url" still gives media, with the URL unset; the whole object is kept
// as metadata, so fields not read here are not lost.
llm::MediaOutput object_form(const Json& object, std::string_view default_type) {
  llm::MediaOutput media;
  media.url = text_member(object, "url");
  media.media_type = MediaType::from_mime(text_member(object, "content_type").value_or(std::string(default_type)));
  media.file_size = size_member(object);
  media.metadata = object;
  return media;
}

}  // namespace

const json::RecordSpec& FalImage::json_spec() {
  // Built on the first call and shared afterwards, which lets the returned reference outlive the
  // call.
  static const json::RecordSpec spec("struct FalImage", {
                                                            field<&FalImage::url>("url"),
                                                            field<&FalImage::width>("width"),
                                                            field<&FalImage::height>("height"),
                                                            field<&FalImage::content_type>("content_type"),
                                                        });
  return spec;
}

const json::RecordSpec& FalImageOutput::json_spec() {
  static const json::RecordSpec spec("struct FalImageOutput",
                                     {field<&FalImageOutput::images>("images", json::kDefault)});
  return spec;
}

const json::RecordSpec& FalUpscaleOutput::json_spec() {
  static const json::RecordSpec spec("struct FalUpscaleOutput", {field<&FalUpscaleOutput::image>("image")});
  return spec;
}

LlmResult<std::vector<llm::GeneratedImage>> read_image_output(const Json& output) {
  auto parsed = json::from_json_value<FalImageOutput>(output);
  if (!parsed)
    return std::unexpected(
        TravikError::serialization(fmt::format("failed to parse image output: {}", parsed.error().display())));
  // An empty list parses without error, so it has to be turned away separately.
  if (parsed->images.empty())
    return std::unexpected(TravikError::serialization("failed to parse image output: the output holds no images"));
  std::vector<llm::GeneratedImage> images;
  for (FalImage& image : parsed->images) images.push_back(image_of(std::move(image), "image/jpeg"));
  return images;
}

LlmResult<llm::GeneratedImage> read_upscale_output(const Json& output) {
  auto parsed = json::from_json_value<FalUpscaleOutput>(output);
  if (!parsed)
    return std::unexpected(
        TravikError::serialization(fmt::format("failed to parse upscale output: {}", parsed.error().display())));
  return image_of(std::move(parsed->image), "image/png");
}

// The output has the same shape as an upscaler's, so the same record parses it.
LlmResult<llm::GeneratedImage> read_background_output(const Json& output) {
  auto parsed = json::from_json_value<FalUpscaleOutput>(output);
  if (!parsed)
    return std::unexpected(TravikError::serialization(fmt::format("fal bg removal: {}", parsed.error().display())));
  llm::GeneratedImage image = image_of(std::move(parsed->image), "image/png");
  // Unlike the other image readers, this one gives an empty string for a missing URL and an empty
  // object as metadata, so callers find both set.
  if (!image.media.url) image.media.url = std::string();
  image.media.metadata = Json::object();
  return image;
}

// Tries "audio_url", then "audio", then "audio_file". A null or a number under "audio_url" does
// not stop the search, so a later key can still supply the clip.
LlmResult<llm::GeneratedAudio> read_audio_output(const Json& output) {
  llm::GeneratedAudio audio;
  // A URL or a file object under `key`; any other value there is passed over.
  auto url_or_file = [&output, &audio](std::string_view key) {
    const Json* value = member(output, key);
    if (value == nullptr) return false;
    if (value->is_string()) {
      audio.media = url_form(value->get<std::string>(), MediaType(MediaType::Kind::wav));
      return true;
    }
    if (value->is_object()) {
      audio.media = object_form(*value, "audio/wav");
      return true;
    }
    return false;
  };
  if (output.is_object()) {
    if (url_or_file("audio_url")) return audio;
    // Once "audio" is present the search ends, whatever its value. A value that is no object is
    // kept unread as metadata, with no URL set.
    if (const Json* value = member(output, "audio")) {
      if (value->is_object()) {
        audio.media = object_form(*value, "audio/wav");
      } else {
        audio.media.media_type = MediaType::from_mime("audio/wav");
        audio.media.metadata = *value;
      }
      return audio;
    }
    if (url_or_file("audio_file")) return audio;
  }
  return std::unexpected(TravikError::serialization("missing 'audio_url', 'audio', or 'audio_file' field in response"));
}

LlmResult<llm::GeneratedVideo> read_video_output(const Json& output) {
  const Json* value = member(output, "video");
  if (value == nullptr) return std::unexpected(TravikError::serialization("missing 'video' field in response"));
  llm::GeneratedVideo video;
  if (value->is_object()) {
    video.media = object_form(*value, "video/mp4");
  } else {
    // A "video" that is no object still succeeds: its raw value is kept as metadata and the URL
    // stays unset.
    video.media.media_type = MediaType::from_mime("video/mp4");
    video.media.metadata = *value;
  }
  return video;
}

LlmResult<llm::Generated3DModel> read_threed_output(const Json& output) {
  // The order is the priority: with both "glb" and "obj" present, "glb" is returned. The media
  // type follows from the key, not from any content_type in the file object.
  static const std::pair<std::string_view, MediaType::Kind> kKeys[] = {
      {"model_mesh", MediaType::Kind::glb},  {"model_glb", MediaType::Kind::glb}, {"glb", MediaType::Kind::glb},
      {"model_gltf", MediaType::Kind::gltf}, {"gltf", MediaType::Kind::gltf},     {"usdz", MediaType::Kind::usdz},
      {"obj", MediaType::Kind::obj},
  };
  for (const auto& [key, kind] : kKeys) {
    const Json* value = member(output, key);
    if (value == nullptr) continue;
    llm::Generated3DModel model;
    if (value->is_string()) {
      model.media = url_form(value->get<std::string>(), MediaType(kind));
      model.media.metadata = *value;
      return model;
    }
    // An object without a text "url" is passed over, so an empty "model_mesh" object does not hide
    // a usable "glb" after it.
    if (auto url = text_member(*value, "url")) {
      model.media = url_form(std::move(*url), MediaType(kind));
      model.media.file_size = size_member(*value);
      model.media.metadata = *value;
      return model;
    }
  }
  return std::unexpected(
      TravikError::serialization("fal 3D output: missing model_mesh/model_glb/glb/model_gltf/gltf/usdz/obj field"));
}

LlmResult<TranscriptionResult> read_transcript_output(const Json& output) {
  const std::optional<std::string> text = text_member(output, "text");
  // An empty "text" is still a transcript; the error keys are looked at only when "text" is absent
  // or not a string.
  if (!text) {
    // A service error in place of a transcript.
    if (auto error = text_member(output, "error"))
      return std::unexpected(TravikError::compute(llm::ComputeErrorKind::job_failed(*error)));
    if (const Json* detail = member(output, "detail")) {
      // A detail may be structured, such as a list of problems; it is then shown as its JSON text.
      std::string shown = detail->is_string() ? detail->get<std::string>() : json::write_json_text(*detail);
      return std::unexpected(TravikError::compute(llm::ComputeErrorKind::job_failed(std::move(shown))));
    }
  }
  TranscriptionResult result;
  // An output with neither text nor an error key ends up here with an empty text, not as a
  // failure.
  result.text = text.value_or("");
  if (const Json* languages = member(output, "inferred_languages");
      languages && languages->is_array() && !languages->empty() && (*languages)[0].is_string())
    result.language = (*languages)[0].get<std::string>();
  if (const Json* chunks = member(output, "chunks"); chunks && chunks->is_array()) {
    for (const Json& chunk : *chunks) {
      auto piece = text_member(chunk, "text");
      const Json* stamp = member(chunk, "timestamp");
      // A chunk needs its text and two numeric times. One stamped [3.2, null] is skipped alone,
      // and the other chunks are kept.
      if (!piece || stamp == nullptr || !stamp->is_array() || stamp->size() < 2 || !(*stamp)[0].is_number() ||
          !(*stamp)[1].is_number())
        continue;
      TranscriptionSegment segment;
      segment.text = std::move(*piece);
      segment.start = (*stamp)[0].get<double>();
      segment.end = (*stamp)[1].get<double>();
      segment.speaker = text_member(chunk, "speaker");
      // Sums the lengths of the chunks, so silence between them is not counted: [0, 2.5] and [4,
      // 6] add 4.5, not 6. A chunk that ends before it starts adds 0.
      result.audio_seconds += std::max(segment.end - segment.start, 0.0);
      result.segments.push_back(std::move(segment));
    }
  }
  return result;
}

}  // namespace travik::compute::fal
