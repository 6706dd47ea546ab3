// Python classes MediaType (a namespace of MIME strings), MediaOutput and the generated-media records.
#include "python/types/media.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "python/bridge/record_class.h"
#include "python/convert/json_value.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python::types {
namespace {

// The class MediaType has no instances: it only carries the MIME-string constants.
struct PyMediaTypeConstants {};

// Binds the MIME constants and the records of generated media. MediaType is a bare holder of
// strings, MediaOutput describes one piece of content, and the image, video, audio and 3D classes
// each pair a MediaOutput with figures of their own. The MIME strings of the constants and of
// MediaOutput.media_type come from the same library call, so Python code can compare them
// directly. Only getters and reprs are bound, as these objects are results handed to Python.
constexpr const char* kMediaTypeDoc =
    "Media type constants for identifying file formats.\n\n"
    "Example:\n"
    "    MediaType.PNG  # \"image/png\"\n"
    "    MediaType.MP4  # \"video/mp4\"\n"
    "    MediaType.MP3  # \"audio/mpeg\"";

constexpr const char* kMediaOutputDoc =
    "A single piece of generated media content.\n\n"
    "At least one of `url`, `base64`, or `raw_content` will be populated.\n"
    "`raw_content` is used for text-based formats like SVG, OBJ, and GLTF JSON.";

// Used for durations and frame rates in the reprs; the lambda runs only when a value is present.
std::string optional_float(const std::optional<float>& value) {
  return debug_optional(value, [](float v) { return debug_float_text(v); });
}
template <class T>
std::string optional_integer(const std::optional<T>& value) {
  // Widening to uint64_t selects one to_string overload whatever the width of T, so 1024 prints as
  // 1024 from any of the count fields. T should be unsigned, since a negative value would wrap to
  // a huge number.
  return debug_optional(value, [](T v) { return std::to_string(static_cast<std::uint64_t>(v)); });
}

void register_media_type(nb::module_& m) {
  // Bound with nb::class_ directly because there is no record to wrap. No constructor is bound, so
  // MediaType() raises TypeError, and nb::is_final forbids subclasses.
  nb::class_<PyMediaTypeConstants> cls(m, "MediaType", nb::is_final(), kMediaTypeDoc);
  using K = llm::MediaType::Kind;
  // Only the Python names are spelled out here; the strings come from the library. A kind added
  // there is not exposed until it gets a row in this table.
  const std::pair<const char*, K> constants[] = {
      {"PNG", K::png},   {"JPEG", K::jpeg}, {"WEBP", K::web_p}, {"GIF", K::gif},    {"SVG", K::svg}, {"BMP", K::bmp},
      {"TIFF", K::tiff}, {"AVIF", K::avif}, {"MP4", K::mp4},    {"WEBM", K::web_m}, {"MOV", K::mov}, {"MP3", K::mp3},
      {"WAV", K::wav},   {"OGG", K::ogg},   {"FLAC", K::flac},  {"AAC", K::aac},    {"M4A", K::m4a}, {"GLB", K::glb},
      {"GLTF", K::gltf}, {"OBJ", K::obj},   {"USDZ", K::usdz},  {"FBX", K::fbx},    {"STL", K::stl}, {"PDF", K::pdf},
  };
  // Each constant becomes a plain str on the class itself: the PNG row stores the MIME type of
  // K::png, "image/png", as MediaType.PNG.
  for (const auto& [name, kind] : constants) {
    cls.attr(name) = bridge::py_str(llm::MediaType(kind).mime_type());
  }
  bridge::finish_class(cls);
}

void register_media_output(nb::module_& m) {
  using R = llm::MediaOutput;
  bridge::RecordClass<PyMediaOutput> cls(m, "MediaOutput", kMediaOutputDoc);
  // Fields whose type nanobind can cast use cast_field. media_type and metadata need a conversion
  // first, so they are getters with a lambda.
  cls.cast_field<&R::url>("url", "URL where the media can be downloaded.")
      .cast_field<&R::base64>("base64", "Base64-encoded media data.")
      .cast_field<&R::raw_content>("raw_content", "Raw text content for text-based formats (SVG, OBJ, GLTF JSON).")
      .getter(
          "media_type", [](const R& o) { return std::string(o.media_type.mime_type()); },
          "The media type as a MIME string (e.g. `\"image/png\"`).")
      .cast_field<&R::file_size>("file_size", "File size in bytes, if known.")
      // Plain data: markers inside metadata from a provider or host stay the dicts they are.
      .getter(
          "metadata", [](const R& o) { return convert::json_to_plain_py(o.metadata.get()); },
          "Arbitrary provider-specific metadata as a Python dict.")
      .repr([](const R& o) {
        // Tells only whether a URL exists. An output that carries just base64 or raw_content shows
        // has_url as false, and its payload is not printed.
        return fmt::format("MediaOutput(media_type={}, has_url={})", debug_quoted(o.media_type.mime_type()),
                           debug_bool(o.url.has_value()));
      });
}

// Every generated-media class opens with the `media` attribute, then lists its own metadata.
template <class Py>
bridge::RecordClass<Py>& with_media(bridge::RecordClass<Py>& cls) {
  // The lambda is generic so that one body serves the record type of each class; that record must
  // have a media member. Every read returns a new MediaOutput holding a copy, so two reads give
  // distinct objects. The class is returned to let the caller chain its own fields.
  return cls.getter("media", [](const auto& r) { return PyMediaOutput{r.media}; }, "The underlying media output.");
}

// Shared by GeneratedVideo and GeneratedAudio.
constexpr const char* kDurationDoc = "Duration in seconds, if known.";

void register_generated(nb::module_& m) {
  {
    using R = llm::GeneratedImage;
    // Each class has its own block, so the names R and cls can be reused without clashing.
    bridge::RecordClass<PyGeneratedImage> cls(m, "GeneratedImage",
                                              "A single generated image with optional dimension metadata.");
    with_media(cls)
        .cast_field<&R::width>("width", "Image width in pixels, if known.")
        .cast_field<&R::height>("height", "Image height in pixels, if known.")
        .repr([](const R& r) {
          // Absent dimensions are printed too, so the repr always has the same two fields.
          return fmt::format("GeneratedImage(width={}, height={})", optional_integer(r.width),
                             optional_integer(r.height));
        });
  }
  {
    using R = llm::GeneratedVideo;
    bridge::RecordClass<PyGeneratedVideo> cls(m, "GeneratedVideo", "A single generated video with optional metadata.");
    with_media(cls)
        .cast_field<&R::width>("width", "Video width in pixels, if known.")
        .cast_field<&R::height>("height", "Video height in pixels, if known.")
        .cast_field<&R::duration_seconds>("duration_seconds", kDurationDoc)
        .cast_field<&R::fps>("fps", "Frames per second, if known.")
        .repr([](const R& r) {
          // Sizes go through optional_integer, while duration and fps are floats and need
          // optional_float.
          return fmt::format("GeneratedVideo(width={}, height={}, duration_seconds={}, fps={})",
                             optional_integer(r.width), optional_integer(r.height), optional_float(r.duration_seconds),
                             optional_float(r.fps));
        });
  }
  {
    using R = llm::GeneratedAudio;
    bridge::RecordClass<PyGeneratedAudio> cls(m, "GeneratedAudio",
                                              "A single generated audio clip with optional metadata.");
    with_media(cls)
        .cast_field<&R::duration_seconds>("duration_seconds", kDurationDoc)
        .cast_field<&R::sample_rate>("sample_rate", "Sample rate in Hz, if known.")
        .cast_field<&R::channels>("channels", "Number of audio channels, if known.")
        .repr([](const R& r) {
          // optional_integer deduces its type for each call, so sample_rate and channels need not
          // share one integer width.
          return fmt::format("GeneratedAudio(duration_seconds={}, sample_rate={}, channels={})",
                             optional_float(r.duration_seconds), optional_integer(r.sample_rate),
                             optional_integer(r.channels));
        });
  }
  {
    using R = llm::Generated3DModel;
    bridge::RecordClass<PyGenerated3DModel> cls(m, "Generated3DModel",
                                                "A single generated 3D model with optional mesh metadata.");
    with_media(cls)
        .cast_field<&R::vertex_count>("vertex_count", "Total vertex count, if known.")
        .cast_field<&R::face_count>("face_count", "Total face/triangle count, if known.")
        .cast_field<&R::has_textures>("has_textures", "Whether the model includes texture data.")
        .cast_field<&R::has_animations>("has_animations", "Whether the model includes animation data.")
        .repr([](const R& r) {
          // The two flags are plain bools, with no unknown state, and so use debug_bool, unlike
          // the counts, which may be absent.
          return fmt::format("Generated3DModel(vertex_count={}, face_count={}, has_textures={}, has_animations={})",
                             optional_integer(r.vertex_count), optional_integer(r.face_count),
                             debug_bool(r.has_textures), debug_bool(r.has_animations));
        });
  }
}

}  // namespace

void register_media(nb::module_& m) {
  // MediaOutput must be registered before any media attribute is read, because with_media returns
  // one and nanobind cannot cast an unregistered class.
  register_media_type(m);
  register_media_output(m);
  register_generated(m);
}

}  // namespace travik::python::types
