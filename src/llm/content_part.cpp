/*
 * Reads, writes and queries message content, which is a text, a single image or a list of typed
 * parts. A part is told apart by its tag, while whole content carries none and is recognised by
 * trying each form in turn. The queries hide the difference between the forms: text, images and
 * other media are looked up the same way whichever form is held. Media lookups return pointers
 * into the content instead of copies.
 */
#include "llm/content_part.h"

#include "base/json/tagged_variant.h"

namespace travik::llm {
namespace {

// Ties the "type" key to the alternatives of ContentPart::Value. The tag array must list its names
// in the order of those alternatives, since tag() also indexes it by the variant index.
constexpr json::VariantTags<ContentPart::Value> kPartTags{"type", kContentPartTags,
                                                          "internally tagged enum ContentPart"};

}  // namespace

// Media contents in arrays need every field (null for an absent optional), so no optional is kDefault here.
const json::RecordSpec& ImageContent::json_spec() {
  static const json::RecordSpec spec("struct ImageContent",
                                     {
                                         json::field<&ImageContent::source>("source"),
                                         json::field<&ImageContent::media_type>("media_type", json::kSkipNone),
                                     });
  return spec;
}

const json::RecordSpec& AudioContent::json_spec() {
  static const json::RecordSpec spec(
      "struct AudioContent", {
                                 json::field<&AudioContent::source>("source"),
                                 json::field<&AudioContent::media_type>("media_type", json::kSkipNone),
                                 json::field<&AudioContent::duration_seconds>("duration_seconds", json::kSkipNone),
                             });
  return spec;
}

const json::RecordSpec& VideoContent::json_spec() {
  static const json::RecordSpec spec(
      "struct VideoContent", {
                                 json::field<&VideoContent::source>("source"),
                                 json::field<&VideoContent::media_type>("media_type", json::kSkipNone),
                                 json::field<&VideoContent::duration_seconds>("duration_seconds", json::kSkipNone),
                             });
  return spec;
}

const json::RecordSpec& FileContent::json_spec() {
  // Unlike the other media records, media_type is a plain string here with no flag, so it is
  // written even when empty; only the filename can be left out.
  static const json::RecordSpec spec("struct FileContent",
                                     {
                                         json::field<&FileContent::source>("source"),
                                         json::field<&FileContent::media_type>("media_type"),
                                         json::field<&FileContent::filename>("filename", json::kSkipNone),
                                     });
  return spec;
}

const json::RecordSpec& TextPart::json_spec() {
  static const json::RecordSpec spec("struct variant ContentPart::Text", {json::field<&TextPart::text>("text")});
  return spec;
}

// A FileContent is alternative 2 of the variant, so its tag is kContentPartTags[2], "file".
std::string_view ContentPart::tag() const { return kContentPartTags[value_.index()]; }

json::Status ContentPart::read_json(json::Decoder& d, ContentPart& out) {
  return json::read_tagged_variant(d, kPartTags, out.value_);
}

void ContentPart::write_json(json::Encoder& e) const { json::write_tagged_variant(e, kPartTags, value_); }

std::string_view MessageContent::kind_name() const {
  // Same order as the alternatives of MessageContent::Value; reordering one without the other
  // would misname the content.
  static constexpr std::string_view kNames[] = {"text", "image", "parts"};
  return kNames[value_.index()];
}

std::optional<std::string> MessageContent::text_content() const {
  if (const auto* text = text_value()) return *text;
  const auto* parts = parts_value();
  if (!parts) return std::nullopt;
  // Stays empty until the first text part, which keeps "no text part" distinct from "a text part
  // that is empty". Parts "a", image, "b" give "a\nb"; parts "" and "b" give "\nb", because the
  // separator depends on an earlier part having been seen, not on its length.
  std::optional<std::string> joined;
  for (const ContentPart& part : *parts) {
    const auto* text = part.get_if<TextPart>();
    if (!text) continue;
    if (joined) {
      joined->push_back('\n');
      joined->append(text->text);
    } else {
      joined = text->text;
    }
  }
  return joined;
}

std::vector<ContentPart> MessageContent::as_parts() const {
  if (const auto* text = text_value()) return {ContentPart::text(*text)};
  if (const auto* image = image_value()) return {ContentPart::image(*image)};
  // Text and image have returned by now, so the list is the alternative left and the pointer can
  // be dereferenced.
  return *parts_value();
}

namespace {
// Collects pointers to the parts of one media type, in list order; text or single-image content
// gives an empty result. The pointers refer to elements of the content's own vector, so they must
// not be used after the content is changed or destroyed.
template <class Media>
std::vector<const Media*> parts_of(const MessageContent& content) {
  std::vector<const Media*> out;
  if (const auto* parts = content.parts_value()) {
    for (const ContentPart& part : *parts) {
      if (const auto* media = part.get_if<Media>()) out.push_back(media);
    }
  }
  return out;
}
}  // namespace

std::vector<const ImageContent*> MessageContent::image_parts() const {
  // Single-image content has no part list, so parts_of would miss it.
  if (const auto* image = image_value()) return {image};
  return parts_of<ImageContent>(*this);
}
std::vector<const FileContent*> MessageContent::file_parts() const { return parts_of<FileContent>(*this); }
std::vector<const AudioContent*> MessageContent::audio_parts() const { return parts_of<AudioContent>(*this); }
std::vector<const VideoContent*> MessageContent::video_parts() const { return parts_of<VideoContent>(*this); }

namespace {
// Answers the same question as a non-empty parts_of, but stops at the first match and builds no
// vector.
template <class Media>
bool has_part(const MessageContent& content) {
  if (const auto* parts = content.parts_value()) {
    for (const ContentPart& part : *parts) {
      if (part.get_if<Media>()) return true;
    }
  }
  return false;
}
}  // namespace

// The single image is checked separately because has_part looks only at lists; the other media
// types exist only as parts and need no such check.
bool MessageContent::has_images() const { return image_value() != nullptr || has_part<ImageContent>(*this); }
bool MessageContent::has_files() const { return has_part<FileContent>(*this); }
bool MessageContent::has_audio() const { return has_part<AudioContent>(*this); }
bool MessageContent::has_video() const { return has_part<VideoContent>(*this); }

// Each attempt emplaces its own alternative and reads straight into it, discarding what out held
// before, including anything a failed earlier attempt left. The caller's previous content is
// therefore lost even when reading fails.
json::Status MessageContent::read_json(json::Decoder& d, MessageContent& out) {
  // Text, then the single image (its "type" key, if any, is just an unknown key there), then a list of parts.
  return json::read_untagged(
      d, "MessageContent",
      {
          [&](json::Decoder& a) { return json::Codec<std::string>::read(a, out.value_.emplace<std::string>()); },
          [&](json::Decoder& a) { return json::Codec<ImageContent>::read(a, out.value_.emplace<ImageContent>()); },
          [&](json::Decoder& a) {
            return json::Codec<std::vector<ContentPart>>::read(a, out.value_.emplace<std::vector<ContentPart>>());
          },
      });
}

// Writes the bare value of the held form without naming the form, which is why read_json has to
// find it by trial.
void MessageContent::write_json(json::Encoder& e) const {
  if (const auto* text = text_value()) {
    e.write_string(*text);
  } else if (const auto* image = image_value()) {
    json::Codec<ImageContent>::write(e, *image);
  } else {
    json::Codec<std::vector<ContentPart>>::write(e, *parts_value());
  }
}

}  // namespace travik::llm
