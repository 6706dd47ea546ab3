// Python classes of message content: ImageSource (also bound as MediaSource), the four media contents,
// ContentPart and MessageContent.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "base/float_text.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_text.h"
#include "python/convert/py_encoder.h"
#include "python/families.h"
#include "python/types/message_types.h"

namespace nb = nanobind;

namespace travik::python::types {

using bridge::py_optional_str;
using bridge::arg_instance;
using bridge::arg_opt_str;
using bridge::arg_str;
using bridge::self_instance;

namespace {

// Paths travel as the OS's bytes (surrogate-escaped in Python), so a path that is not UTF-8 survives.
std::string fs_path_arg(nb::handle value) {
  PyObject* fspath = PyOS_FSPath(value.ptr());
  if (!fspath) throw nb::python_error();
  nb::object path = nb::steal(fspath);
  if (!PyUnicode_Check(path.ptr())) {
    bridge::raise_argument_error(
        "path", fmt::format("'{}' object cannot be converted to 'PyString'", Py_TYPE(path.ptr())->tp_name));
  }
  PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
  if (!encoded) throw nb::python_error();
  nb::object bytes = nb::steal(encoded);
  return std::string(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
}

nb::object fs_path_to_py(const std::string& path) {
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (!text) throw nb::python_error();
  return nb::steal(text);
}

// The path as plain text, invalid UTF-8 shown as U+FFFD.
std::string lossy_utf8(const std::string& bytes) {
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
  if (!text) throw nb::python_error();
  nb::object owned = nb::steal(text);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) throw nb::python_error();
  return std::string(data, static_cast<std::size_t>(size));
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string source_repr(const llm::ImageSource& source) {
  using S = llm::ImageSource;
  switch (source.kind()) {
    case S::Kind::Url: return "ImageSource.url(" + debug_quoted(source.get_if<S::Url>()->url) + ")";
    case S::Kind::Base64:
      return fmt::format("ImageSource.base64(<{} chars>)", char_count(source.get_if<S::Base64>()->data));
    case S::Kind::File: return "ImageSource.file(" + lossy_utf8(source.get_if<S::File>()->path) + ")";
    case S::Kind::ProviderFile: {
      const auto* file = source.get_if<S::ProviderFile>();
      return fmt::format("ImageSource.provider_file(provider={}, id={})", llm::provider_id_variant_name(file->provider),
                         debug_quoted(file->id));
    }
    case S::Kind::Handle: {
      const auto* handle = source.get_if<S::Handle>();
      return fmt::format("ImageSource.handle(id={}, kind={})", debug_quoted(handle->handle.id),
                         llm::content_kind_name(handle->handle.kind));
    }
  }
  return {};
}

std::string duration_repr(const std::optional<float>& duration) {
  return debug_optional(duration, [](float value) { return debug_float_text(value); });
}

std::optional<float> arg_opt_f32(nb::handle value, const char* name) {
  auto wide = bridge::arg_opt_f64(value, name);
  if (!wide) return std::nullopt;
  return static_cast<float>(*wide);
}

nb::object opt_f32_to_py(const std::optional<float>& value) {
  if (!value) return nb::none();
  return nb::float_(static_cast<double>(*value));
}


const char* const kImageSourceDoc =
    "How a piece of media is provided.\n\n"
    "Build one with the class factories ``url``, ``base64`` and ``file``; inspect it with ``kind`` and the\n"
    "per-variant properties. Provider-file and content-handle sources come from the library.";

void register_image_source(nb::module_& m) {
  nb::class_<PyImageSource> cls(m, "ImageSource", nb::is_final(), kImageSourceDoc);
  cls.def_static(
         "url", [](nb::handle url) { return PyImageSource{llm::ImageSource::url(arg_str(url, "url"))}; },
         nb::arg("url").none(), nb::sig("def url(url)"), "Build a URL source.")
      .def_static(
          "base64", [](nb::handle data) { return PyImageSource{llm::ImageSource::base64(arg_str(data, "data"))}; },
          nb::arg("data").none(), nb::sig("def base64(data)"), "Build a base64 source.")
      .def_static(
          "file", [](nb::handle path) { return PyImageSource{llm::ImageSource::file(fs_path_arg(path))}; },
          nb::arg("path").none(), nb::sig("def file(path)"),
          "Build a local-file source. Only local backends honour it; cloud providers reject this variant.")
      .def_prop_ro(
          "kind",
          [](nb::handle self) { return std::string(self_instance<PyImageSource>(self, "ImageSource").record.tag()); },
          "Source kind: one of ``\"url\"``, ``\"base64\"``, ``\"file\"``, ``\"provider_file\"``, ``\"handle\"``.")
      .def_prop_ro(
          "url_value",
          [](nb::handle self) -> nb::object {
            const auto* url = self_instance<PyImageSource>(self, "ImageSource").record.get_if<llm::ImageSource::Url>();
            return url ? nb::object(nb::str(url->url.data(), url->url.size())) : nb::none();
          },
          "URL string for ``Url`` variants. ``None`` otherwise.")
      .def_prop_ro(
          "data",
          [](nb::handle self) -> nb::object {
            const auto* b64 = self_instance<PyImageSource>(self, "ImageSource").record.get_if<llm::ImageSource::Base64>();
            return b64 ? nb::object(nb::str(b64->data.data(), b64->data.size())) : nb::none();
          },
          "Base64-encoded payload for ``Base64`` variants. ``None`` otherwise.")
      .def_prop_ro(
          "path",
          [](nb::handle self) -> nb::object {
            const auto* file = self_instance<PyImageSource>(self, "ImageSource").record.get_if<llm::ImageSource::File>();
            return file ? fs_path_to_py(file->path) : nb::none();
          },
          "Local file path for ``File`` variants. ``None`` otherwise.")
      .def("__repr__",
           [](nb::handle self) { return source_repr(self_instance<PyImageSource>(self, "ImageSource").record); });
  bridge::finish_class(cls);
}

template <class Py>
nb::object source_getter(nb::handle self, const char* class_name) {
  return nb::cast(PyImageSource{self_instance<Py>(self, class_name).record.source});
}

void register_media_contents(nb::module_& m) {
  nb::class_<PyImageContent> image(m, "ImageContent", nb::is_final(),
                                   "ImageContent(*, source, media_type=None)\n--\n\n"
                                   "Image content for multimodal messages.");
  image
      .def(
          "__init__",
          [](PyImageContent* self, nb::handle source, nb::handle media_type) {
            auto& src = arg_instance<PyImageSource>(source, "source", "ImageSource");
            new (self) PyImageContent{{src.record, arg_opt_str(media_type, "media_type")}};
          },
          nb::kw_only(), nb::arg("source").none(), nb::arg("media_type").none() = nb::none())
      .def_prop_ro(
          "source", [](nb::handle self) { return source_getter<PyImageContent>(self, "ImageContent"); },
          "The underlying media source.")
      .def_prop_ro(
          "media_type",
          [](nb::handle self) {
            return py_optional_str(self_instance<PyImageContent>(self, "ImageContent").record.media_type);
          },
          "MIME type of the image (e.g. ``image/png``), if known.")
      .def("__repr__", [](nb::handle self) {
        return "ImageContent(media_type=" +
               debug_optional(self_instance<PyImageContent>(self, "ImageContent").record.media_type) + ")";
      });
  bridge::finish_class(image);

  nb::class_<PyAudioContent> audio(m, "AudioContent", nb::is_final(),
                                   "AudioContent(*, source, media_type=None, duration_seconds=None)\n--\n\n"
                                   "Audio content for multimodal messages (Gemini, gpt-4o-audio-preview).");
  audio
      .def(
          "__init__",
          [](PyAudioContent* self, nb::handle source, nb::handle media_type, nb::handle duration) {
            auto& src = arg_instance<PyImageSource>(source, "source", "ImageSource");
            auto type = arg_opt_str(media_type, "media_type");
            auto seconds = arg_opt_f32(duration, "duration_seconds");
            new (self) PyAudioContent{{src.record, std::move(type), seconds}};
          },
          nb::kw_only(), nb::arg("source").none(), nb::arg("media_type").none() = nb::none(),
          nb::arg("duration_seconds").none() = nb::none())
      .def_static(
          "from_url",
          [](nb::handle url) {
            return PyAudioContent{{llm::ImageSource::url(arg_str(url, "url")), std::nullopt, std::nullopt}};
          },
          nb::arg("url").none(), nb::sig("def from_url(url)"), "Build an audio block from a public URL.")
      .def_static(
          "from_base64",
          [](nb::handle data, nb::handle media_type) {
            auto d = arg_str(data, "data");
            return PyAudioContent{{llm::ImageSource::base64(std::move(d)), arg_str(media_type, "media_type"), std::nullopt}};
          },
          nb::arg("data").none(), nb::arg("media_type").none(), nb::sig("def from_base64(data, media_type)"),
          "Build an audio block from base64-encoded data with an explicit MIME.")
      .def_prop_ro(
          "source", [](nb::handle self) { return source_getter<PyAudioContent>(self, "AudioContent"); },
          "The underlying media source.")
      .def_prop_ro(
          "media_type",
          [](nb::handle self) {
            return py_optional_str(self_instance<PyAudioContent>(self, "AudioContent").record.media_type);
          },
          "MIME type of the audio (e.g. ``audio/wav``), if known.")
      .def_prop_ro(
          "duration_seconds",
          [](nb::handle self) {
            return opt_f32_to_py(self_instance<PyAudioContent>(self, "AudioContent").record.duration_seconds);
          },
          "Length of the clip in seconds, if known.")
      .def("__repr__", [](nb::handle self) {
        const auto& r = self_instance<PyAudioContent>(self, "AudioContent").record;
        return "AudioContent(media_type=" + debug_optional(r.media_type) +
               ", duration_seconds=" + duration_repr(r.duration_seconds) + ")";
      });
  bridge::finish_class(audio);

  nb::class_<PyVideoContent> video(m, "VideoContent", nb::is_final(),
                                   "VideoContent(*, source, media_type=None, duration_seconds=None)\n--\n\n"
                                   "Video content for multimodal messages (Gemini).");
  video
      .def(
          "__init__",
          [](PyVideoContent* self, nb::handle source, nb::handle media_type, nb::handle duration) {
            auto& src = arg_instance<PyImageSource>(source, "source", "ImageSource");
            auto type = arg_opt_str(media_type, "media_type");
            auto seconds = arg_opt_f32(duration, "duration_seconds");
            new (self) PyVideoContent{{src.record, std::move(type), seconds}};
          },
          nb::kw_only(), nb::arg("source").none(), nb::arg("media_type").none() = nb::none(),
          nb::arg("duration_seconds").none() = nb::none())
      .def_static(
          "from_url",
          [](nb::handle url) {
            return PyVideoContent{{llm::ImageSource::url(arg_str(url, "url")), std::nullopt, std::nullopt}};
          },
          nb::arg("url").none(), nb::sig("def from_url(url)"), "Build a video block from a public URL.")
      .def_static(
          "from_base64",
          [](nb::handle data, nb::handle media_type) {
            auto d = arg_str(data, "data");
            return PyVideoContent{{llm::ImageSource::base64(std::move(d)), arg_str(media_type, "media_type"), std::nullopt}};
          },
          nb::arg("data").none(), nb::arg("media_type").none(), nb::sig("def from_base64(data, media_type)"),
          "Build a video block from base64-encoded data with an explicit MIME.")
      .def_prop_ro(
          "source", [](nb::handle self) { return source_getter<PyVideoContent>(self, "VideoContent"); },
          "The underlying media source.")
      .def_prop_ro(
          "media_type",
          [](nb::handle self) {
            return py_optional_str(self_instance<PyVideoContent>(self, "VideoContent").record.media_type);
          },
          "MIME type of the video (e.g. ``video/mp4``), if known.")
      .def_prop_ro(
          "duration_seconds",
          [](nb::handle self) {
            return opt_f32_to_py(self_instance<PyVideoContent>(self, "VideoContent").record.duration_seconds);
          },
          "Length of the clip in seconds, if known.")
      .def("__repr__", [](nb::handle self) {
        const auto& r = self_instance<PyVideoContent>(self, "VideoContent").record;
        return "VideoContent(media_type=" + debug_optional(r.media_type) +
               ", duration_seconds=" + duration_repr(r.duration_seconds) + ")";
      });
  bridge::finish_class(video);

  nb::class_<PyFileContent> file(m, "FileContent", nb::is_final(),
                                 "FileContent(*, source, media_type, filename=None)\n--\n\n"
                                 "File / document content (PDFs and other documents) for multimodal messages.");
  file.def(
          "__init__",
          [](PyFileContent* self, nb::handle source, nb::handle media_type, nb::handle filename) {
            auto& src = arg_instance<PyImageSource>(source, "source", "ImageSource");
            auto type = arg_str(media_type, "media_type");
            auto name = arg_opt_str(filename, "filename");
            new (self) PyFileContent{{src.record, std::move(type), std::move(name)}};
          },
          nb::kw_only(), nb::arg("source").none(), nb::arg("media_type").none(), nb::arg("filename").none() = nb::none())
      .def_prop_ro(
          "source", [](nb::handle self) { return source_getter<PyFileContent>(self, "FileContent"); },
          "The underlying media source.")
      .def_prop_ro(
          "media_type",
          [](nb::handle self) {
            const auto& type = self_instance<PyFileContent>(self, "FileContent").record.media_type;
            return nb::str(type.data(), type.size());
          },
          "MIME type of the document (e.g. ``application/pdf``).")
      .def_prop_ro(
          "filename",
          [](nb::handle self) {
            return py_optional_str(self_instance<PyFileContent>(self, "FileContent").record.filename);
          },
          "Display file name of the document, if any.")
      .def("__repr__", [](nb::handle self) {
        const auto& r = self_instance<PyFileContent>(self, "FileContent").record;
        return "FileContent(media_type=" + debug_quoted(r.media_type) + ", filename=" + debug_optional(r.filename) +
               ")";
      });
  bridge::finish_class(file);
}

std::string part_repr(const llm::ContentPart& part) {
  if (const auto* text = part.get_if<llm::TextPart>()) return "ContentPart.text(text='" + text->text + "')";
  return "ContentPart(" + std::string(part.tag()) + ")";
}

PyContentPart media_part(llm::ContentPart part) { return PyContentPart{std::move(part)}; }

void register_content_part(nb::module_& m) {
  nb::class_<PyContentPart> cls(m, "ContentPart", nb::is_final());
  cls.def_static(
         "text", [](nb::handle text) { return PyContentPart{llm::ContentPart::text(arg_str(text, "text"))}; },
         nb::kw_only(), nb::arg("text").none(), nb::sig("def text(*, text)"), "Create a text content part.")
      .def_static(
          "image_url",
          [](nb::handle url, nb::handle media_type) {
            auto u = arg_str(url, "url");
            return media_part(llm::ContentPart::image({llm::ImageSource::url(std::move(u)), arg_opt_str(media_type, "media_type")}));
          },
          nb::kw_only(), nb::arg("url").none(), nb::arg("media_type").none() = nb::none(),
          nb::sig("def image_url(*, url, media_type=None)"), "Create an image content part from a URL.")
      .def_static(
          "image_base64",
          [](nb::handle data, nb::handle media_type) {
            auto d = arg_str(data, "data");
            return media_part(llm::ContentPart::image({llm::ImageSource::base64(std::move(d)), arg_str(media_type, "media_type")}));
          },
          nb::kw_only(), nb::arg("data").none(), nb::arg("media_type").none(), nb::sig("def image_base64(*, data, media_type)"),
          "Create an image content part from base64 data.")
      .def_static(
          "audio_url",
          [](nb::handle url) {
            return media_part(llm::ContentPart::audio({llm::ImageSource::url(arg_str(url, "url")), {}, {}}));
          },
          nb::kw_only(), nb::arg("url").none(), nb::sig("def audio_url(*, url)"), "Create an audio content part from a URL.")
      .def_static(
          "audio_base64",
          [](nb::handle data, nb::handle media_type) {
            auto d = arg_str(data, "data");
            return media_part(
                llm::ContentPart::audio({llm::ImageSource::base64(std::move(d)), arg_str(media_type, "media_type"), {}}));
          },
          nb::kw_only(), nb::arg("data").none(), nb::arg("media_type").none(), nb::sig("def audio_base64(*, data, media_type)"),
          "Create an audio content part from base64-encoded data.")
      .def_static(
          "video_url",
          [](nb::handle url) {
            return media_part(llm::ContentPart::video({llm::ImageSource::url(arg_str(url, "url")), {}, {}}));
          },
          nb::kw_only(), nb::arg("url").none(), nb::sig("def video_url(*, url)"), "Create a video content part from a URL.")
      .def_static(
          "video_base64",
          [](nb::handle data, nb::handle media_type) {
            auto d = arg_str(data, "data");
            return media_part(
                llm::ContentPart::video({llm::ImageSource::base64(std::move(d)), arg_str(media_type, "media_type"), {}}));
          },
          nb::kw_only(), nb::arg("data").none(), nb::arg("media_type").none(), nb::sig("def video_base64(*, data, media_type)"),
          "Create a video content part from base64-encoded data.")
      .def("__repr__",
           [](nb::handle self) { return part_repr(self_instance<PyContentPart>(self, "ContentPart").record); });
  bridge::finish_class(cls);
}


const char* const kMessageContentDoc =
    "The content payload of a [`ChatMessage`]. One of:\n\n"
    "- ``\"text\"``: plain string content;\n"
    "- ``\"image\"``: a single image (the legacy shorthand);\n"
    "- ``\"parts\"``: a multi-part list of typed [`ContentPart`] values.\n\n"
    "Construct via the factory classmethods; inspect via ``kind`` plus the per-variant getters.";

const llm::MessageContent& content_of(nb::handle self) {
  return self_instance<PyMessageContent>(self, "MessageContent").record;
}

void register_message_content(nb::module_& m) {
  nb::class_<PyMessageContent> cls(m, "MessageContent", nb::is_final(), kMessageContentDoc);
  cls.def_static(
         "text", [](nb::handle text) { return PyMessageContent{llm::MessageContent::text(arg_str(text, "text"))}; },
         nb::arg("text").none(), nb::sig("def text(text)"), "Build a plain-text content payload.")
      .def_static(
          "image",
          [](nb::handle image) {
            return PyMessageContent{
                llm::MessageContent::image(arg_instance<PyImageContent>(image, "image", "ImageContent").record)};
          },
          nb::arg("image").none(), nb::sig("def image(image)"), "Build a single-image content payload.")
      .def_static(
          "parts", [](nb::handle parts) { return PyMessageContent{llm::MessageContent::parts(parts_from_py(parts, "parts"))}; },
          nb::arg("parts").none(), nb::sig("def parts(parts)"),
          "Build a multi-part content payload from a list of [`ContentPart`] values.")
      .def_prop_ro(
          "kind", [](nb::handle self) { return std::string(content_of(self).kind_name()); },
          "Variant tag: one of ``\"text\"``, ``\"image\"``, ``\"parts\"``.")
      .def_prop_ro(
          "text_value",
          [](nb::handle self) -> nb::object {
            const auto* text = content_of(self).text_value();
            return text ? nb::object(nb::str(text->data(), text->size())) : nb::none();
          },
          "Text body for ``Text`` variants. ``None`` otherwise.")
      .def_prop_ro(
          "image_value",
          [](nb::handle self) -> nb::object {
            const auto* image = content_of(self).image_value();
            return image ? nb::cast(PyImageContent{*image}) : nb::none();
          },
          "Image body for ``Image`` variants. ``None`` otherwise.")
      .def_prop_ro(
          "parts_value",
          [](nb::handle self) {
            const auto* parts = content_of(self).parts_value();
            return parts ? content_parts_to_py(*parts) : nb::list();
          },
          "Parts body for ``Parts`` variants. Returns an empty list otherwise.")
      .def(
          "text_content", [](nb::handle self) { return py_optional_str(content_of(self).text_content()); },
          nb::sig("def text_content(self)"), "Concatenate any text segments, returning ``None`` if no text exists.")
      .def(
          "as_parts", [](nb::handle self) { return content_parts_to_py(content_of(self).as_parts()); },
          nb::sig("def as_parts(self)"), "Convert any variant into a list of typed [`ContentPart`]s.")
      .def(
          "has_images", [](nb::handle self) { return content_of(self).has_images(); }, nb::sig("def has_images(self)"),
          "Whether this message contains any image parts.")
      .def(
          "has_audio", [](nb::handle self) { return content_of(self).has_audio(); }, nb::sig("def has_audio(self)"),
          "Whether this message contains any audio parts.")
      .def(
          "has_video", [](nb::handle self) { return content_of(self).has_video(); }, nb::sig("def has_video(self)"),
          "Whether this message contains any video parts.")
      .def(
          "has_files", [](nb::handle self) { return content_of(self).has_files(); }, nb::sig("def has_files(self)"),
          "Whether this message contains any file parts.")
      .def("__repr__", [](nb::handle self) {
        return "MessageContent(kind=" + debug_quoted(content_of(self).kind_name()) + ")";
      });
  bridge::finish_class(cls);
}

}  // namespace


std::vector<llm::ContentPart> parts_from_py(nb::handle sequence, const char* argument) {
  std::vector<llm::ContentPart> out;
  for (const PyContentPart* part : bridge::arg_instance_list<PyContentPart>(sequence, argument, "ContentPart")) {
    out.push_back(part->record);
  }
  return out;
}

nb::list content_parts_to_py(const std::vector<llm::ContentPart>& parts) {
  nb::list out;
  for (const llm::ContentPart& part : parts) out.append(nb::cast(PyContentPart{part}));
  return out;
}

Result<nb::list, json::JsonError> content_parts_to_py_dicts(const std::vector<llm::ContentPart>& parts) {
  auto written = convert::record_to_py(parts);
  if (!written) return std::unexpected(std::move(written.error()));
  return nb::borrow<nb::list>(*written);
}

Result<nb::dict, json::JsonError> image_source_to_py_dict(const llm::ImageSource& source) {
  auto written = convert::record_to_py(source);
  if (!written) return std::unexpected(std::move(written.error()));
  return nb::borrow<nb::dict>(*written);
}


void register_content(nb::module_& m) {
  register_image_source(m);
  register_media_contents(m);
  register_content_part(m);
  register_message_content(m);
}

}  // namespace travik::python::types
