/*
 * Defines the JSON form of content handles and of the alternatives an image can come from. An
 * ImageSource is a variant whose index selects its tag, and the tagged-variant helpers use the
 * matching alternative's field list for the rest. File paths go through their own codec, because a
 * path held in a std::string need not be valid UTF-8, while JSON text must be.
 */
#include "llm/media_source.h"

#include "base/json/tagged_variant.h"
#include "base/utf8.h"

namespace travik::llm {

namespace {

// A local path: read as a string with its own expectation; written only when it is valid UTF-8.
struct PathCodec {
  static json::Status read(json::Decoder& d, std::string& out) { return d.read_string("path string", out); }
  static void write(json::Encoder& e, const std::string& path) {
    // A path with a stray byte such as 0xFF is reported as an error instead of being altered,
    // since a changed path could name another file.
    if (!valid_utf8(path)) {
      e.fail(json::custom("path contains invalid UTF-8 characters"));
      // The null fills the value's place, so a value is written on the failing path too.
      e.write_null();
      return;
    }
    e.write_string(path);
  }
};

// The tags must stand in the order of the variant's alternatives, because tag() indexes the same
// list by the active one.
constexpr json::VariantTags<ImageSource::Value> kImageSourceVariant{"type", kImageSourceTags,
                                                                    "internally tagged enum ImageSource"};

}  // namespace

// `kind` must be a declared enumerator, as the index is not range-checked.
std::string_view content_kind_name(ContentKind kind) { return kContentKindNames[static_cast<std::size_t>(kind)]; }

// `id` and `kind` carry no kDefault, so they must be present on reading.
const json::RecordSpec& ContentHandle::json_spec() {
  // The optional fields may be left off the end of the array form.
  static const json::RecordSpec spec(
      "struct ContentHandle",
      {
          json::field<&ContentHandle::id>("id"),
          json::field<&ContentHandle::kind>("kind"),
          json::field<&ContentHandle::mime_type>("mime_type", json::kDefault | json::kSkipNone),
          json::field<&ContentHandle::byte_size>("byte_size", json::kDefault | json::kSkipNone),
          json::field<&ContentHandle::display_name>("display_name", json::kDefault | json::kSkipNone),
      });
  return spec;
}

const json::RecordSpec& ImageSource::Url::json_spec() {
  static const json::RecordSpec spec("struct variant ImageSource::Url", {json::field<&Url::url>("url")});
  return spec;
}

const json::RecordSpec& ImageSource::Base64::json_spec() {
  static const json::RecordSpec spec("struct variant ImageSource::Base64", {json::field<&Base64::data>("data")});
  return spec;
}

const json::RecordSpec& ImageSource::File::json_spec() {
  // The codec is attached to this field alone; the other strings here use the default handling.
  static const json::RecordSpec spec("struct variant ImageSource::File", {json::field<&File::path, PathCodec>("path")});
  return spec;
}

const json::RecordSpec& ImageSource::ProviderFile::json_spec() {
  static const json::RecordSpec spec("struct variant ImageSource::ProviderFile",
                                     {
                                         json::field<&ProviderFile::provider>("provider"),
                                         json::field<&ProviderFile::id>("id"),
                                     });
  return spec;
}

// The handle's own fields are nested under "handle", not merged beside the tag.
const json::RecordSpec& ImageSource::Handle::json_spec() {
  static const json::RecordSpec spec("struct variant ImageSource::Handle", {json::field<&Handle::handle>("handle")});
  return spec;
}

std::string_view ImageSource::tag() const { return kImageSourceTags[value_.index()]; }

json::Status ImageSource::read_json(json::Decoder& d, ImageSource& out) {
  return json::read_tagged_variant(d, kImageSourceVariant, out.value_);
}

void ImageSource::write_json(json::Encoder& e) const { json::write_tagged_variant(e, kImageSourceVariant, value_); }

}  // namespace travik::llm
