// Python classes MediaType (a namespace of MIME strings), MediaOutput and the generated-media records.
#include "python/types/media.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/convert/json_value.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python::types {
namespace {

// The class MediaType has no instances: it only carries the MIME-string constants.
struct PyMediaTypeConstants {};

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

std::string optional_float(const std::optional<float>& value) {
  return debug_optional(value, [](float v) { return debug_float_text(v); });
}
template <class T>
std::string optional_integer(const std::optional<T>& value) {
  return debug_optional(value, [](T v) { return std::to_string(static_cast<std::uint64_t>(v)); });
}
std::optional<double> widened(const std::optional<float>& value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

void register_media_type(nb::module_& m) {
  nb::class_<PyMediaTypeConstants> cls(m, "MediaType", nb::is_final(), kMediaTypeDoc);
  using K = llm::MediaType::Kind;
  const std::pair<const char*, K> constants[] = {
      {"PNG", K::png},   {"JPEG", K::jpeg}, {"WEBP", K::web_p}, {"GIF", K::gif},   {"SVG", K::svg},  {"BMP", K::bmp},
      {"TIFF", K::tiff}, {"AVIF", K::avif}, {"MP4", K::mp4},    {"WEBM", K::web_m}, {"MOV", K::mov},  {"MP3", K::mp3},
      {"WAV", K::wav},   {"OGG", K::ogg},   {"FLAC", K::flac},  {"AAC", K::aac},   {"M4A", K::m4a},  {"GLB", K::glb},
      {"GLTF", K::gltf}, {"OBJ", K::obj},   {"USDZ", K::usdz},  {"FBX", K::fbx},   {"STL", K::stl},  {"PDF", K::pdf},
  };
  for (const auto& [name, kind] : constants) {
    std::string_view mime = llm::MediaType(kind).mime_type();
    cls.attr(name) = nb::str(mime.data(), mime.size());
  }
  bridge::finish_class(cls);
}

const llm::MediaOutput& output_of(nb::handle self) { return bridge::self_instance<PyMediaOutput>(self, "MediaOutput").record; }

void register_media_output(nb::module_& m) {
  nb::class_<PyMediaOutput> cls(m, "MediaOutput", nb::is_final(), kMediaOutputDoc);
  bridge::def_getter(cls, 
      "url", [](nb::handle self) { return output_of(self).url; }, "URL where the media can be downloaded.");
  bridge::def_getter(cls, 
      "base64", [](nb::handle self) { return output_of(self).base64; }, "Base64-encoded media data.");
  bridge::def_getter(cls, 
      "raw_content", [](nb::handle self) { return output_of(self).raw_content; },
      "Raw text content for text-based formats (SVG, OBJ, GLTF JSON).");
  bridge::def_getter(cls, 
      "media_type", [](nb::handle self) { return std::string(output_of(self).media_type.mime_type()); },
      "The media type as a MIME string (e.g. `\"image/png\"`).");
  bridge::def_getter(cls, 
      "file_size", [](nb::handle self) { return output_of(self).file_size; }, "File size in bytes, if known.");
  bridge::def_getter(cls, 
      "metadata", [](nb::handle self) { return convert::json_to_py(output_of(self).metadata.get()); },
      "Arbitrary provider-specific metadata as a Python dict.");
  cls.def("__repr__", [](nb::handle self) {
    const llm::MediaOutput& o = output_of(self);
    return fmt::format("MediaOutput(media_type={}, has_url={})", debug_quoted(o.media_type.mime_type()),
                       debug_bool(o.url.has_value()));
  });
  bridge::finish_class(cls);
}

template <class Py>
void def_media(nb::class_<Py>& cls, const char* class_name) {
  bridge::def_getter(cls, 
      "media", [class_name](nb::handle self) { return PyMediaOutput{bridge::self_instance<Py>(self, class_name).record.media}; },
      "The underlying media output.");
}

void register_generated(nb::module_& m) {
  {
    nb::class_<PyGeneratedImage> cls(m, "GeneratedImage", nb::is_final(),
                                     "A single generated image with optional dimension metadata.");
    auto of = [](nb::handle self) -> const llm::GeneratedImage& {
      return bridge::self_instance<PyGeneratedImage>(self, "GeneratedImage").record;
    };
    def_media(cls, "GeneratedImage");
    bridge::def_getter(cls, 
        "width", [of](nb::handle self) { return of(self).width; }, "Image width in pixels, if known.");
    bridge::def_getter(cls, 
        "height", [of](nb::handle self) { return of(self).height; }, "Image height in pixels, if known.");
    cls.def("__repr__", [of](nb::handle self) {
      const auto& r = of(self);
      return fmt::format("GeneratedImage(width={}, height={})", optional_integer(r.width), optional_integer(r.height));
    });
    bridge::finish_class(cls);
  }
  {
    nb::class_<PyGeneratedVideo> cls(m, "GeneratedVideo", nb::is_final(),
                                     "A single generated video with optional metadata.");
    auto of = [](nb::handle self) -> const llm::GeneratedVideo& {
      return bridge::self_instance<PyGeneratedVideo>(self, "GeneratedVideo").record;
    };
    def_media(cls, "GeneratedVideo");
    bridge::def_getter(cls, 
        "width", [of](nb::handle self) { return of(self).width; }, "Video width in pixels, if known.");
    bridge::def_getter(cls, 
        "height", [of](nb::handle self) { return of(self).height; }, "Video height in pixels, if known.");
    bridge::def_getter(cls, 
        "duration_seconds", [of](nb::handle self) { return widened(of(self).duration_seconds); },
        "Duration in seconds, if known.");
    bridge::def_getter(cls, 
        "fps", [of](nb::handle self) { return widened(of(self).fps); }, "Frames per second, if known.");
    cls.def("__repr__", [of](nb::handle self) {
      const auto& r = of(self);
      return fmt::format("GeneratedVideo(width={}, height={}, duration_seconds={}, fps={})", optional_integer(r.width),
                         optional_integer(r.height), optional_float(r.duration_seconds), optional_float(r.fps));
    });
    bridge::finish_class(cls);
  }
  {
    nb::class_<PyGeneratedAudio> cls(m, "GeneratedAudio", nb::is_final(),
                                     "A single generated audio clip with optional metadata.");
    auto of = [](nb::handle self) -> const llm::GeneratedAudio& {
      return bridge::self_instance<PyGeneratedAudio>(self, "GeneratedAudio").record;
    };
    def_media(cls, "GeneratedAudio");
    bridge::def_getter(cls, 
        "duration_seconds", [of](nb::handle self) { return widened(of(self).duration_seconds); },
        "Duration in seconds, if known.");
    bridge::def_getter(cls, 
        "sample_rate", [of](nb::handle self) { return of(self).sample_rate; }, "Sample rate in Hz, if known.");
    bridge::def_getter(cls, 
        "channels", [of](nb::handle self) { return of(self).channels; }, "Number of audio channels, if known.");
    cls.def("__repr__", [of](nb::handle self) {
      const auto& r = of(self);
      return fmt::format("GeneratedAudio(duration_seconds={}, sample_rate={}, channels={})",
                         optional_float(r.duration_seconds), optional_integer(r.sample_rate),
                         optional_integer(r.channels));
    });
    bridge::finish_class(cls);
  }
  {
    nb::class_<PyGenerated3DModel> cls(m, "Generated3DModel", nb::is_final(),
                                       "A single generated 3D model with optional mesh metadata.");
    auto of = [](nb::handle self) -> const llm::Generated3DModel& {
      return bridge::self_instance<PyGenerated3DModel>(self, "Generated3DModel").record;
    };
    def_media(cls, "Generated3DModel");
    bridge::def_getter(cls, 
        "vertex_count", [of](nb::handle self) { return of(self).vertex_count; }, "Total vertex count, if known.");
    bridge::def_getter(cls, 
        "face_count", [of](nb::handle self) { return of(self).face_count; }, "Total face/triangle count, if known.");
    bridge::def_getter(cls, 
        "has_textures", [of](nb::handle self) { return of(self).has_textures; },
        "Whether the model includes texture data.");
    bridge::def_getter(cls, 
        "has_animations", [of](nb::handle self) { return of(self).has_animations; },
        "Whether the model includes animation data.");
    cls.def("__repr__", [of](nb::handle self) {
      const auto& r = of(self);
      return fmt::format("Generated3DModel(vertex_count={}, face_count={}, has_textures={}, has_animations={})",
                         optional_integer(r.vertex_count), optional_integer(r.face_count), debug_bool(r.has_textures),
                         debug_bool(r.has_animations));
    });
    bridge::finish_class(cls);
  }
}

}  // namespace

void register_media(nb::module_& m) {
  register_media_type(m);
  register_media_output(m);
  register_generated(m);
}

}  // namespace travik::python::types
