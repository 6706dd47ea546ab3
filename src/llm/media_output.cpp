/*
 * Ties each media format to its JSON name and MIME string, and lists the JSON fields of the
 * generated-media records. One table, ordered like MediaType::Kind, serves every lookup: the
 * variant's index selects a row, and a MIME search turns a row number back into a Kind. The JSON
 * tag list is derived from the same table, so reading, writing and wire_name() agree on the names.
 * Each record nests a MediaOutput, which in turn holds the MediaType.
 */
#include "llm/media_output.h"

#include <array>

#include "base/json/record.h"
#include "base/json/tagged_variant.h"

namespace travik::llm {
namespace {

using json::field;
using json::kSkipNone;
using json::RecordSpec;

// One table row: the JSON tag beside the MIME string. Both views refer to string literals, so they
// stay valid for the whole run.
struct Format {
  std::string_view wire_name;
  std::string_view mime;
};

// Row k describes the Kind with value k, so a new format needs its row at the same position as its
// enumerator. The last row has no MIME string because Other carries its own.
constexpr std::array<Format, 30> kFormats = {{
    {"png", "image/png"},
    {"jpeg", "image/jpeg"},
    {"web_p", "image/webp"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},
    {"tiff", "image/tiff"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"mp4", "video/mp4"},
    {"web_m", "video/webm"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"flac", "audio/flac"},
    {"aac", "audio/aac"},
    {"m4a", "audio/mp4"},
    {"webm_audio", "audio/webm"},
    {"glb", "model/gltf-binary"},
    {"gltf", "model/gltf+json"},
    {"obj", "model/obj"},
    {"fbx", "application/octet-stream"},
    {"usdz", "model/vnd.usdz+zip"},
    {"stl", "model/stl"},
    {"ply", "application/x-ply"},
    {"pdf", "application/pdf"},
    {"other", ""},
}};
// Compares counts only; the order of the rows has to be kept by hand. It also relies on `other`
// being the last enumerator.
static_assert(static_cast<std::size_t>(MediaType::Kind::other) + 1 == kFormats.size());

// Takes the name column out at compile time, since the tag list needs names without MIME strings.
constexpr std::array<std::string_view, 30> wire_names() {
  std::array<std::string_view, 30> names{};
  for (std::size_t k = 0; k < kFormats.size(); ++k) names[k] = kFormats[k].wire_name;
  return names;
}
constexpr std::array<std::string_view, 30> kWireNames = wire_names();

// A name's position is the index of its alternative: "web_p" is at 2, the value of Kind::web_p.
constexpr json::VariantTags<MediaType::Value> kTags{"type", kWireNames, "internally tagged enum MediaType"};

}  // namespace

// The empty callback adds nothing to the selected alternative, so Kind::other gives an Other with
// an empty `mime`; use other() to supply the text.
MediaType::MediaType(Kind kind) {
  json::emplace_by_index(value_, static_cast<std::size_t>(kind), [](auto&) {});
}

const RecordSpec& MediaType::Other::json_spec() {
  static const RecordSpec spec("struct variant MediaType::Other", {field<&Other::mime>("mime")});
  return spec;
}

MediaType MediaType::from_mime(std::string_view mime) {
  std::string lowered(mime);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Fbx's MIME string is the generic octet stream, so that text reads as Fbx, as the table has it.
  for (std::size_t k = 0; k + 1 < kFormats.size(); ++k) {
    // The row number is the Kind: "IMAGE/GIF" is lowered, matches row 3 and gives Kind::gif.
    // "image/jpg" has no row and ends up as Other, as does empty text, because the loop stops
    // before the last row.
    if (kFormats[k].mime == lowered) return MediaType(static_cast<Kind>(k));
  }
  return other(std::move(lowered));
}

std::string_view MediaType::wire_name() const { return kFormats[value_.index()].wire_name; }

std::string_view MediaType::mime_type() const {
  // Other is tested first because its table row is empty. This view points into the object, so it
  // lasts only while the object lives unchanged; a named format's view is static.
  if (const auto* other = std::get_if<Other>(&value_)) return other->mime;
  return kFormats[value_.index()].mime;
}

json::Status MediaType::read_json(json::Decoder& d, MediaType& out) {
  return json::read_tagged_variant(d, kTags, out.value_);
}

void MediaType::write_json(json::Encoder& e) const { json::write_tagged_variant(e, kTags, value_); }

// The spec is built on the first call and shared afterwards; initialisation of a local static is
// thread-safe. The order of the fields is also the order of the array form, so moving one changes
// what existing arrays mean.
const RecordSpec& MediaOutput::json_spec() {
  static const RecordSpec spec("struct MediaOutput", {
                                                         field<&MediaOutput::url>("url", kSkipNone),
                                                         field<&MediaOutput::base64>("base64", kSkipNone),
                                                         field<&MediaOutput::raw_content>("raw_content", kSkipNone),
                                                         field<&MediaOutput::media_type>("media_type"),
                                                         field<&MediaOutput::file_size>("file_size", kSkipNone),
                                                         field<&MediaOutput::metadata>("metadata"),
                                                     });
  return spec;
}

const RecordSpec& GeneratedImage::json_spec() {
  static const RecordSpec spec("struct GeneratedImage", {
                                                            field<&GeneratedImage::media>("media"),
                                                            field<&GeneratedImage::width>("width", kSkipNone),
                                                            field<&GeneratedImage::height>("height", kSkipNone),
                                                        });
  return spec;
}

const RecordSpec& GeneratedVideo::json_spec() {
  static const RecordSpec spec("struct GeneratedVideo",
                               {
                                   field<&GeneratedVideo::media>("media"),
                                   field<&GeneratedVideo::width>("width", kSkipNone),
                                   field<&GeneratedVideo::height>("height", kSkipNone),
                                   field<&GeneratedVideo::duration_seconds>("duration_seconds", kSkipNone),
                                   field<&GeneratedVideo::fps>("fps", kSkipNone),
                               });
  return spec;
}

const RecordSpec& GeneratedAudio::json_spec() {
  static const RecordSpec spec("struct GeneratedAudio",
                               {
                                   field<&GeneratedAudio::media>("media"),
                                   field<&GeneratedAudio::duration_seconds>("duration_seconds", kSkipNone),
                                   field<&GeneratedAudio::sample_rate>("sample_rate", kSkipNone),
                                   field<&GeneratedAudio::channels>("channels", kSkipNone),
                               });
  return spec;
}

// The two flags lack kSkipNone, so false is written out rather than left off.
const RecordSpec& Generated3DModel::json_spec() {
  static const RecordSpec spec("struct Generated3DModel",
                               {
                                   field<&Generated3DModel::media>("media"),
                                   field<&Generated3DModel::vertex_count>("vertex_count", kSkipNone),
                                   field<&Generated3DModel::face_count>("face_count", kSkipNone),
                                   field<&Generated3DModel::has_textures>("has_textures"),
                                   field<&Generated3DModel::has_animations>("has_animations"),
                               });
  return spec;
}

}  // namespace travik::llm
