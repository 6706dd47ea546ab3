// Python classes of message content: ImageSource (also bound as MediaSource), the four media contents,
// ContentPart and MessageContent.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/float_text.h"
#include "base/utf8_chars.h"
#include "python/bridge/args.h"
#include "python/bridge/py_path.h"
#include "python/bridge/record_class.h"
#include "python/convert/py_encoder.h"
#include "python/families.h"
#include "python/types/content.h"

namespace nb = nanobind;

namespace travik::python::types {

using bridge::arg_instance;
using bridge::arg_opt_str;
using bridge::arg_str;

namespace {

// Binds the message-content classes to Python and holds the conversions other families use for
// them. Factories and constructors check each Python argument, build the library record and store
// it by value in a wrapper; getters, methods and reprs then read that record. The records nest: a
// media content holds a source, a content part holds text or a media content, and message content
// holds text, one image or a list of parts. register_content binds the classes in that order. The
// functions after the unnamed namespace read a list of parts from Python and write parts or a
// source out as plain Python data.
std::string source_repr(const llm::ImageSource& source) {
  using S = llm::ImageSource;
  // The kind names the alternative held, so each get_if below is dereferenced without a null
  // check. A case must ask for the alternative of its own kind, or the pointer would be null.
  switch (source.kind()) {
    case S::Kind::Url: return "ImageSource.url(" + debug_quoted(source.get_if<S::Url>()->url) + ")";
    case S::Kind::Base64:
      // Shows the length and not the payload, which can be very large: data "aGVsbG8=" prints as
      // ImageSource.base64(<8 chars>).
      return fmt::format("ImageSource.base64(<{} chars>)", utf8_char_count(source.get_if<S::Base64>()->data));
    case S::Kind::File: return "ImageSource.file(" + bridge::fs_path_display(source.get_if<S::File>()->path) + ")";
    case S::Kind::ProviderFile: {
      const auto* file = source.get_if<S::ProviderFile>();
      // The provider is printed as a bare variant name, while the id is free text and is quoted.
      return fmt::format("ImageSource.provider_file(provider={}, id={})", llm::provider_id_variant_name(file->provider),
                         debug_quoted(file->id));
    }
    case S::Kind::Handle: {
      // The outer pointer is the variant's alternative; the content handle with the id and kind is
      // its member, hence handle->handle.
      const auto* handle = source.get_if<S::Handle>();
      return fmt::format("ImageSource.handle(id={}, kind={})", debug_quoted(handle->handle.id),
                         llm::content_kind_name(handle->handle.kind));
    }
  }
  // Reached only for a kind without a case above; a kind added to the library needs its own case,
  // or its repr is an empty string.
  return {};
}

std::string duration_repr(const std::optional<float>& duration) {
  // The lambda is applied only when a duration is present; debug_optional chooses the text for an
  // absent one.
  return debug_optional(duration, [](float value) { return debug_float_text(value); });
}

// The member of a variant's alternative, None when the variant holds another.
template <class Alternative, class Member>
nb::object alternative_member(const Alternative* alternative, Member Alternative::*member) {
  // The nb::object conversion gives both arms of the conditional one type, whatever type to_py
  // returns for the member.
  return alternative ? nb::object(bridge::to_py(alternative->*member)) : nb::none();
}

// The class binds three factories but kind can report five tags, so Python code may receive
// sources that it cannot build here.
const char* const kImageSourceDoc =
    "How a piece of media is provided.\n\n"
    "Build one with the class factories ``url``, ``base64`` and ``file``; inspect it with ``kind`` and the\n"
    "per-variant properties. Provider-file and content-handle sources come from the library.";

// The content classes were bound as nanobind properties: their getters refuse a None receiver as such.
template <class Py>
using ContentClass = bridge::RecordClass<Py, bridge::NoneReceiver::kRefused>;
using S = llm::ImageSource;

void register_image_source(nb::module_& m) {
  ContentClass<PyImageSource> cls(m, "ImageSource", kImageSourceDoc);
  // Each argument is taken as a raw handle and marked .none(), because nanobind would otherwise
  // turn None away itself with its generic signature error. This way None reaches arg_str or
  // arg_fs_path, which gets the argument's name for its message. The nb::sig text replaces the
  // generated signature and has to be kept in step with the arguments by hand.
  cls.def_static(
         "url", [](nb::handle url) { return PyImageSource{S::url(arg_str(url, "url"))}; }, nb::arg("url").none(),
         nb::sig("def url(url)"), "Build a URL source.")
      .def_static(
          "base64", [](nb::handle data) { return PyImageSource{S::base64(arg_str(data, "data"))}; },
          nb::arg("data").none(), nb::sig("def base64(data)"), "Build a base64 source.")
      .def_static(
          "file", [](nb::handle path) { return PyImageSource{S::file(bridge::arg_fs_path(path, "path"))}; },
          nb::arg("path").none(), nb::sig("def file(path)"),
          "Build a local-file source. Only local backends honour it; cloud providers reject this variant.");
  // kind is always set, while among the value getters at most one returns something other than
  // None. For a URL source, url_value is the string and data and path are None. Provider-file and
  // handle sources give None for all three.
  cls.getter(
         "kind", [](const S& s) { return std::string(s.tag()); },
         "Variant tag: one of ``\"url\"``, ``\"base64\"``, ``\"file\"``, ``\"provider_file\"``, ``\"handle\"``.")
      .getter(
          "url_value", [](const S& s) { return alternative_member(s.get_if<S::Url>(), &S::Url::url); },
          "URL string for ``Url`` variants. ``None`` otherwise.")
      .getter(
          "data", [](const S& s) { return alternative_member(s.get_if<S::Base64>(), &S::Base64::data); },
          "Base64-encoded payload for ``Base64`` variants. ``None`` otherwise.")
      .getter(
          "path",
          [](const S& s) {
            // Does by hand what alternative_member does for the others, because the path must
            // become a pathlib object and not go through to_py.
            const auto* file = s.get_if<S::File>();
            return file ? bridge::fs_path_to_pathlib(file->path) : nb::none();
          },
          "Local file path for ``File`` variants. ``None`` otherwise.")
      .repr(source_repr);
}

// Used by ImageContent alone; the other media contents bind source without a docstring.
constexpr const char* kSourceDoc = "The underlying media source.";

void register_image_content(nb::module_& m) {
  using R = llm::ImageContent;
  // The first docstring line followed by "--" is the form CPython reads as a text signature, so it
  // must begin with the class name and match the arguments of init below.
  ContentClass<PyImageContent> cls(m, "ImageContent",
                                   "ImageContent(*, source, media_type=None)\n--\n\n"
                                   "Image content for multimodal messages.");
  // The member list and the argument list pair up by position, so both must change together.
  // source has no default and leaving it out fails the call; .none() only lets an explicit None
  // past nanobind's own check.
  cls.init<&R::source, &R::media_type>(nb::kw_only(), nb::arg("source").none(),
                                       nb::arg("media_type").none() = nb::none());
  // The repr leaves the source out, so a long base64 payload does not appear when a message is
  // printed.
  cls.field<&R::source>("source", kSourceDoc)
      .field<&R::media_type>("media_type", "MIME type, e.g. ``\"image/png\"``.")
      .repr([](const R& r) { return "ImageContent(media_type=" + debug_optional(r.media_type) + ")"; });
}

// Filled by position in register_media_contents. All five members have the same type, so swapping
// two texts there still compiles and puts them on the wrong attribute.
struct TimedMediaTexts {
  // Serves both as the Python class name and as the prefix of the repr.
  const char* name;
  // Begins with the text signature, so it must agree with the constructor arguments in
  // register_timed_media.
  const char* doc;
  const char* from_url_doc;
  const char* from_base64_doc;
  const char* media_type_doc;
};

// AudioContent and VideoContent: a source, a MIME type and a duration, with the same factories.
template <class Py>
void register_timed_media(nb::module_& m, const TimedMediaTexts& texts) {
  using R = decltype(Py::record);
  // The record type R is taken from the wrapper. Any Py used here needs a record whose members are
  // source, media_type and duration_seconds in that order, since the factories fill it by
  // position.
  ContentClass<Py> cls(m, texts.name, texts.doc);
  // The word template is required because the type of cls depends on Py. In the factories the
  // outer braces build the wrapper and the inner ones the record: source, MIME type, then an empty
  // duration. A duration can be given only through the constructor or the field.
  cls.template init<&R::source, &R::media_type, &R::duration_seconds>(nb::kw_only(), nb::arg("source").none(),
                                                                      nb::arg("media_type").none() = nb::none(),
                                                                      nb::arg("duration_seconds").none() = nb::none())
      .def_static(
          "from_url", [](nb::handle url) { return Py{{S::url(arg_str(url, "url")), std::nullopt, std::nullopt}}; },
          nb::arg("url").none(), nb::sig("def from_url(url)"), texts.from_url_doc)
      .def_static(
          "from_base64",
          [](nb::handle data, nb::handle media_type) {
            // data is checked before media_type, so if both are wrong the error names data.
            // media_type goes through arg_str and has no default, although the record's own member
            // is optional.
            auto d = arg_str(data, "data");
            return Py{{S::base64(std::move(d)), arg_str(media_type, "media_type"), std::nullopt}};
          },
          nb::arg("data").none(), nb::arg("media_type").none(), nb::sig("def from_base64(data, media_type)"),
          texts.from_base64_doc);
  // The repr lambda keeps its own copy of the name, since it lives as long as the class while
  // texts is a temporary that ends with the registration call. Capturing texts by reference would
  // dangle.
  cls.template field<&R::source>("source")
      .template field<&R::media_type>("media_type", texts.media_type_doc)
      .template field<&R::duration_seconds>("duration_seconds", "Length of the clip in seconds, if known.")
      .repr([name = std::string(texts.name)](const R& r) {
        // The one lambda serves both classes: the text starts with AudioContent( or VideoContent(
        // depending on the captured name.
        return name + "(media_type=" + debug_optional(r.media_type) +
               ", duration_seconds=" + duration_repr(r.duration_seconds) + ")";
      });
}

void register_file_content(nb::module_& m) {
  using R = llm::FileContent;
  // Not built with register_timed_media: a document has a file name where a clip has a duration,
  // and its MIME type is mandatory.
  ContentClass<PyFileContent> cls(m, "FileContent",
                                  "FileContent(*, source, media_type, filename=None)\n--\n\n"
                                  "File / document content (PDFs and other documents) for multimodal messages.");
  // media_type has no default here, unlike in the other media contents, so FileContent(source=s)
  // fails and FileContent(source=s, media_type="application/pdf") works with no filename.
  cls.init<&R::source, &R::media_type, &R::filename>(
      nb::kw_only(), nb::arg("source").none(), nb::arg("media_type").none(), nb::arg("filename").none() = nb::none());
  cls.field<&R::source>("source")
      .field<&R::media_type>("media_type", "MIME type of the document (e.g. ``application/pdf``).")
      .field<&R::filename>("filename", "Display file name of the document, if any.")
      .repr([](const R& r) {
        // media_type is a plain string and is quoted directly; filename may be absent and needs
        // debug_optional.
        return "FileContent(media_type=" + debug_quoted(r.media_type) + ", filename=" + debug_optional(r.filename) +
               ")";
      });
}

void register_media_contents(nb::module_& m) {
  register_image_content(m);
  // The texts follow the member order of TimedMediaTexts: name, class doc, URL factory, base64
  // factory, media_type.
  register_timed_media<PyAudioContent>(m, {"AudioContent",
                                           "AudioContent(*, source, media_type=None, duration_seconds=None)\n--\n\n"
                                           "Audio content for multimodal messages (Gemini, gpt-4o-audio-preview).",
                                           "Build an audio block from a public URL.",
                                           "Build an audio block from base64-encoded data with an explicit MIME.",
                                           "MIME type of the audio (e.g. ``audio/wav``), if known."});
  register_timed_media<PyVideoContent>(m, {"VideoContent",
                                           "VideoContent(*, source, media_type=None, duration_seconds=None)\n--\n\n"
                                           "Video content for multimodal messages (Gemini).",
                                           "Build a video block from a public URL.",
                                           "Build a video block from base64-encoded data with an explicit MIME.",
                                           "MIME type of the video (e.g. ``video/mp4``), if known."});
  register_file_content(m);
}

std::string part_repr(const llm::ContentPart& part) {
  // Only a text part shows its content. Other parts show just their tag, which keeps URLs and
  // base64 data out of the output.
  if (const auto* text = part.get_if<llm::TextPart>()) return "ContentPart.text(text='" + text->text + "')";
  return "ContentPart(" + std::string(part.tag()) + ")";
}

// Takes the part by value and moves it, so the factories below can pass a freshly built one
// without another copy.
PyContentPart media_part(llm::ContentPart part) { return PyContentPart{std::move(part)}; }

void register_content_part(nb::module_& m) {
  using P = llm::ContentPart;
  // Only factories and a repr are bound here; a part offers Python no getters for what it holds.
  ContentClass<PyContentPart> cls(m, "ContentPart");
  // nb::kw_only comes before the arguments in each factory that follows, so
  // ContentPart.text(text="hi") works and ContentPart.text("hi") does not. MessageContent.text has
  // no such marker and accepts both.
  cls.def_static(
         "text", [](nb::handle text) { return PyContentPart{P::text(arg_str(text, "text"))}; }, nb::kw_only(),
         nb::arg("text").none(), nb::sig("def text(*, text)"), "Create a text content part.")
      .def_static(
          "image_url",
          [](nb::handle url, nb::handle media_type) {
            // url is checked first. media_type may be None here, and arg_opt_str then leaves the
            // image's MIME type empty.
            auto u = arg_str(url, "url");
            return media_part(P::image({S::url(std::move(u)), arg_opt_str(media_type, "media_type")}));
          },
          nb::kw_only(), nb::arg("url").none(), nb::arg("media_type").none() = nb::none(),
          nb::sig("def image_url(*, url, media_type=None)"), "Create an image content part from a URL.")
      .def_static(
          "image_base64",
          [](nb::handle data, nb::handle media_type) {
            // Base64 text does not state its format, so media_type is required and read with
            // arg_str, where image_url allows None.
            auto d = arg_str(data, "data");
            return media_part(P::image({S::base64(std::move(d)), arg_str(media_type, "media_type")}));
          },
          nb::kw_only(), nb::arg("data").none(), nb::arg("media_type").none(),
          nb::sig("def image_base64(*, data, media_type)"), "Create an image content part from base64 data.")
      .def_static(
          "audio_url", [](nb::handle url) { return media_part(P::audio({S::url(arg_str(url, "url")), {}, {}})); },
          nb::kw_only(), nb::arg("url").none(), nb::sig("def audio_url(*, url)"),
          "Create an audio content part from a URL.")
      .def_static(
          "audio_base64",
          [](nb::handle data, nb::handle media_type) {
            // The braces fill the audio record by position: source, MIME type, duration. The last
            // is left empty, and a part built here has no way to set it.
            auto d = arg_str(data, "data");
            return media_part(P::audio({S::base64(std::move(d)), arg_str(media_type, "media_type"), {}}));
          },
          nb::kw_only(), nb::arg("data").none(), nb::arg("media_type").none(),
          nb::sig("def audio_base64(*, data, media_type)"), "Create an audio content part from base64-encoded data.")
      .def_static(
          "video_url", [](nb::handle url) { return media_part(P::video({S::url(arg_str(url, "url")), {}, {}})); },
          nb::kw_only(), nb::arg("url").none(), nb::sig("def video_url(*, url)"),
          "Create a video content part from a URL.")
      .def_static(
          "video_base64",
          [](nb::handle data, nb::handle media_type) {
            // The part carries the same record that VideoContent.from_base64 builds: a base64
            // source, its MIME type and no duration.
            auto d = arg_str(data, "data");
            return media_part(P::video({S::base64(std::move(d)), arg_str(media_type, "media_type"), {}}));
          },
          nb::kw_only(), nb::arg("data").none(), nb::arg("media_type").none(),
          nb::sig("def video_base64(*, data, media_type)"), "Create a video content part from base64-encoded data.");
  cls.repr(part_repr);
}

const char* const kMessageContentDoc =
    "The content payload of a [`ChatMessage`]. One of:\n\n"
    "- ``\"text\"``: plain string content;\n"
    "- ``\"image\"``: a single image (the legacy shorthand);\n"
    "- ``\"parts\"``: a multi-part list of typed [`ContentPart`] values.\n\n"
    "Construct via the factory classmethods; inspect via ``kind`` plus the per-variant getters.";

void register_message_content(nb::module_& m) {
  using C = llm::MessageContent;
  using Cls = ContentClass<PyMessageContent>;
  Cls cls(m, "MessageContent", kMessageContentDoc);
  // The three factories match the three tags of kind. Arguments may be positional here, unlike
  // those of ContentPart.
  cls.def_static(
         "text", [](nb::handle text) { return PyMessageContent{C::text(arg_str(text, "text"))}; },
         nb::arg("text").none(), nb::sig("def text(text)"), "Build a plain-text content payload.")
      .def_static(
          "image",
          [](nb::handle image) {
            // Expects an ImageContent object, not a bare ImageSource. Its record is copied, so
            // changing the Python object afterwards does not alter this message.
            return PyMessageContent{C::image(arg_instance<PyImageContent>(image, "image").record)};
          },
          nb::arg("image").none(), nb::sig("def image(image)"), "Build a single-image content payload.")
      .def_static(
          "parts", [](nb::handle parts) { return PyMessageContent{C::parts(parts_from_py(parts, "parts"))}; },
          nb::arg("parts").none(), nb::sig("def parts(parts)"),
          "Build a multi-part content payload from a list of [`ContentPart`] values.");
  // These getters answer for one variant each. A payload of another variant gives None from
  // text_value and image_value but an empty list from parts_value, so callers can loop over parts
  // without a check. That list is a copy, and appending to it leaves the message unchanged.
  cls.getter(
         "kind", [](const C& c) { return std::string(c.kind_name()); },
         "Variant tag: one of ``\"text\"``, ``\"image\"``, ``\"parts\"``.")
      .getter(
          "text_value", [](const C& c) { return bridge::to_py(c.text_value()); },
          "Text body for ``Text`` variants. ``None`` otherwise.")
      .getter(
          "image_value", [](const C& c) { return bridge::to_py(c.image_value()); },
          "Image body for ``Image`` variants. ``None`` otherwise.")
      .getter(
          "parts_value", [](const C& c) { return c.parts_value() ? bridge::to_py(*c.parts_value()) : nb::list(); },
          "Parts body for ``Parts`` variants. Returns an empty list otherwise.");
  // Unlike the getters, these work across variants. For a parts payload text_value is None while
  // text_content joins its text segments; for a plain text payload parts_value is empty while
  // as_parts turns the text into a list.
  cls.method(
         "text_content", [](const C& c) { return bridge::to_py(c.text_content()); },
         "Concatenate any text segments, returning ``None`` if no text exists.")
      .method(
          "as_parts", [](const C& c) { return bridge::to_py(c.as_parts()); },
          "Convert any variant into a list of typed [`ContentPart`]s.")
      .method(
          "has_images", [](const C& c) { return c.has_images(); }, "Whether this message contains any image parts.")
      .method(
          "has_audio", [](const C& c) { return c.has_audio(); }, "Whether this message contains any audio parts.")
      .method(
          "has_video", [](const C& c) { return c.has_video(); }, "Whether this message contains any video parts.")
      .method("has_files", [](const C& c) { return c.has_files(); }, "Whether this message contains any file parts.");
  cls.repr([](const C& c) { return "MessageContent(kind=" + debug_quoted(c.kind_name()) + ")"; });
}

}  // namespace

std::vector<llm::ContentPart> parts_from_py(nb::handle sequence, const char* argument) {
  // The wrapper type makes arg_record_list accept ContentPart objects only; argument is the name
  // its errors report, such as "parts" for MessageContent.parts.
  return bridge::arg_record_list<PyContentPart>(sequence, argument);
}

Result<nb::list, json::JsonError> content_parts_to_py_dicts(const std::vector<llm::ContentPart>& parts) {
  // The encoder writes the whole vector before anything is returned, so an error in one part
  // discards the parts already written.
  auto written = convert::record_to_py(parts);
  if (!written) return std::unexpected(std::move(written.error()));
  // nb::borrow does not check the type: this relies on a vector being written as a Python list. It
  // takes a reference of its own, so the list outlives written.
  return nb::borrow<nb::list>(*written);
}

Result<nb::dict, json::JsonError> image_source_to_py_dict(const llm::ImageSource& source) {
  auto written = convert::record_to_py(source);
  if (!written) return std::unexpected(std::move(written.error()));
  // Relies on a source being written as a dict, for the same unchecked borrow as above.
  return nb::borrow<nb::dict>(*written);
}

void register_content(nb::module_& m) {
  // Binding needs no fixed order, since arguments are raw handles and defaults are None. All the
  // classes must be registered before Python code runs, though: a getter that returns a source,
  // image or part fails if that class is unknown to nanobind.
  register_image_source(m);
  register_media_contents(m);
  register_content_part(m);
  register_message_content(m);
}

}  // namespace travik::python::types
