// Python classes ChatRole, InferenceImageSource, InferenceImage and ChatMessageInput: the multimodal chat
// engine's inputs as immutable values. Nothing here opens a file or decodes an image.
#include <nanobind/nanobind.h>

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "python/bridge/args.h"
#include "python/bridge/enum_class.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_path.h"
#include "python/bridge/record_class.h"
#include "python/local/inference_records.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python::local {
namespace {

using bridge::Via;
using Role = core_shells::ChatRole;
using Source = core_shells::InferenceImageSource;
using Image = core_shells::InferenceImage;
using Message = core_shells::ChatMessageInput;

using RoleClass = bridge::EnumClass<&PyChatRole::value>;

// Lets Python describe chat messages with optional image attachments as value objects. Converter
// functions check each Python argument and produce a core value; the factories and constructors
// name those converters as template arguments, so both routes share the same rules and errors. A
// source goes into an image, images go into a message, and the getters build Python objects from
// what is stored. This table is indexed by the numeric value of the role, so its order has to
// follow the enum: entry 0 is printed for value 0.
constexpr const char* const kRoleNames[] = {"System", "User", "Assistant", "Tool"};

constexpr const char* kRoleDoc = "The role of a chat message in the engine's inference inputs.";
constexpr const char* kSourceDoc =
    "The source of an image payload.\n\n"
    "Built with the static factories ``bytes`` and ``path``, inspected through ``kind`` and the per-variant\n"
    "properties.";
constexpr const char* kImageDoc = "InferenceImage(*, source)\n--\n\nAn image payload attached to a ChatMessageInput.";
constexpr const char* kMessageDoc =
    "ChatMessageInput(*, role, text, images=None)\n--\n\n"
    "One chat message for the engine, optionally carrying image attachments.\n\n"
    "Text-only messages leave ``images`` empty.";

// Unwraps the enum value held by a ChatRole instance. The text "User" is not an instance, so it is
// refused rather than looked up by name.
Role role_arg(nb::handle value, const char* name) { return bridge::arg_instance<PyChatRole>(value, name).value; }

// Copies the payload out of the Python object, so the source does not depend on that object
// afterwards. The string is built from an iterator range, which keeps zero bytes: a three-byte
// payload with a zero in the middle stays three bytes long.
Source bytes_source(nb::handle data, const char* name) {
  std::vector<std::uint8_t> bytes = bridge::arg_byte_vec(data, name);
  return Source::bytes(std::string(bytes.begin(), bytes.end()));
}

// Accepts three forms in turn: bytes, str, and objects with __fspath__. Bytes are handled first
// because they satisfy neither test of the type check below and would be rejected there.
Source path_source(nb::handle path, const char* name) {
  if (nb::isinstance<nb::bytes>(path)) {
    nb::bytes raw = nb::borrow<nb::bytes>(path);
    // The explicit size keeps the whole bytes object; building from the pointer alone would stop
    // at the first zero byte.
    return Source::path(std::filesystem::path(std::string(raw.c_str(), raw.size())));
  }
  // Checked before the conversion so the error names the offending type: passing 3 reports
  // "expected str, bytes or os.PathLike object, not int".
  if (!nb::isinstance<nb::str>(path) && !nb::hasattr(path, "__fspath__")) {
    bridge::raise_argument_error(
        name, fmt::format("expected str, bytes or os.PathLike object, not {}", nb::type_name(path.type()).c_str()));
  }
  return Source::path(std::filesystem::path(bridge::arg_fs_path(path, name)));
}

// A sequence (not a str) of InferenceImage, each copied; the constructor also takes None for no images.
std::vector<Image> images_arg(nb::handle value, const char* name) {
  return bridge::arg_record_list<PyInferenceImage>(value, name);
}
// The constructor uses this lenient form because its images argument defaults to None; with_images
// uses the strict one, so the images must really be given there.
std::vector<Image> images_or_empty(nb::handle value, const char* name) {
  return bridge::arg_opt_record_list<PyInferenceImage>(value, name);
}

// Last step of both message factories: moves the finished record into its wrapper and hands Python
// a new object that owns it.
nb::object new_message(Message message) { return nb::cast(PyChatMessageInput{std::move(message)}); }

void register_role(nb::module_& m) {
  RoleClass cls(m, "ChatRole", kRoleDoc, kRoleNames);
  cls.def_standard(bridge::EnumEquality::kIndexLenient).refuse_construction();
  bridge::finish_class(cls);
  cls.add_members();
}

void register_source(nb::module_& m) {
  using Cls = bridge::RecordClass<PyInferenceImageSource>;
  Cls cls(m, "InferenceImageSource", kSourceDoc);
  // The lambda receives a value that bytes_source has already converted, so it only moves it into
  // the wrapper. Marking the argument with none() lets None through nanobind's own check, leaving
  // the verdict and the error text to the converter.
  bridge::def_function(
      cls, "bytes", [](Via<&bytes_source> data) { return PyInferenceImageSource{std::move(*data)}; },
      nb::arg("data").none(), nb::sig("def bytes(data)"), "Build a source from raw encoded image bytes (copied).");
  bridge::def_function(
      cls, "path", [](Via<&path_source> path) { return PyInferenceImageSource{std::move(*path)}; },
      nb::arg("path").none(), nb::sig("def path(path)"), "Build a source from a local file-system path (not opened).");
  cls.getter(
      "kind", [](const Source& s) { return nb::str(s.kind().data(), s.kind().size()); },
      "The variant: \"bytes\" or \"path\".");
  cls.getter(
      "data",
      [](const Source& s) -> nb::object {
        // The test has to come before std::get<0>, which throws when the variant holds the other
        // alternative. An empty payload is still a bytes source and gives b"", so None means a
        // path source and nothing else.
        if (!s.is_bytes()) return nb::none();
        const std::string& data = std::get<0>(s.value);
        return nb::bytes(data.data(), data.size());
      },
      "The raw bytes of a bytes source; None for a path source.");
  cls.getter(
      "path_value",
      [](const Source& s) -> nb::object {
        if (s.is_bytes()) return nb::none();
        // Index 1 of the variant is the path. A pathlib object is built from its native string on
        // each read.
        return bridge::fs_path_to_pathlib(std::get<1>(s.value).native());
      },
      "The pathlib.Path of a path source; None for a bytes source.");
  cls.repr([](const Source& s) { return fmt::format("InferenceImageSource(kind={})", s.kind()); });
}

void register_image(nb::module_& m) {
  using Cls = bridge::RecordClass<PyInferenceImage>;
  Cls cls(m, "InferenceImage", kImageDoc);
  // The source has no default, so leaving it out is an error; none() only allows an explicit None
  // to reach the converter.
  cls.init<&Image::source>(nb::kw_only(), nb::arg("source").none());
  // Shortcut for wrapping InferenceImageSource.bytes(...) in an image. It runs the same converter,
  // so both accept the same arguments.
  bridge::def_function(
      cls, "from_bytes", [](Via<&bytes_source> data) { return PyInferenceImage{Image{std::move(*data)}}; },
      nb::arg("bytes").none(), nb::sig("def from_bytes(bytes)"), "Build an image from raw encoded bytes (copied).");
  bridge::def_function(
      cls, "from_path", [](Via<&path_source> path) { return PyInferenceImage{Image{std::move(*path)}}; },
      nb::arg("path").none(), nb::sig("def from_path(path)"), "Build an image from a local file-system path.");
  cls.field<&Image::source>("source", "A copy of the image's source.");
  cls.repr([](const Image& i) { return fmt::format("InferenceImage(source_kind={})", i.source.kind()); });
}

void register_message(nb::module_& m) {
  using Cls = bridge::RecordClass<PyChatMessageInput>;
  Cls cls(m, "ChatMessageInput", kMessageDoc);
  using MessageRole = bridge::Converted<&Message::role, &role_arg>;
  // Member pointers and nb::arg entries pair up by position: role, text, images. Reordering one
  // list without the other would put values into the wrong fields.
  cls.init<MessageRole{}, &Message::text, bridge::Converted<&Message::images, &images_or_empty>{}>(
      nb::kw_only(), nb::arg("role").none(), nb::arg("text").none(), nb::arg("images").none() = nb::none());
  // Only role and text are filled, so images keeps its default, an empty vector.
  bridge::def_record_factory<Message, MessageRole{}, &Message::text>(
      cls, "text_only", new_message, nb::arg("role").none(), nb::arg("text").none(),
      nb::sig("def text_only(role, text)"), "Build a message without images.");
  bridge::def_record_factory<Message, MessageRole{}, &Message::text,
                             bridge::Converted<&Message::images, &images_arg>{}>(
      cls, "with_images", new_message, nb::arg("role").none(), nb::arg("text").none(), nb::arg("images").none(),
      nb::sig("def with_images(role, text, images)"), "Build a message with the given images (copied).");
  cls.getter("role", [](const Message& msg) { return RoleClass::member(msg.role); }, "The message's role.");
  cls.field<&Message::text>("text", "The message text.");
  cls.field<&Message::images>("images", "Copies of the attached images, in order.");
  cls.method(
      "has_images", [](const Message& msg) { return !msg.images.empty(); }, "Whether at least one image is attached.");
  // Prints sizes rather than content, which keeps long prompts and image data out of logs. The
  // length counts stored UTF-8 bytes, not characters: "héllo" shows text_len=6.
  cls.repr([](const Message& msg) {
    return fmt::format("ChatMessageInput(role={}, text_len={}, images={})", kRoleNames[static_cast<int>(msg.role)],
                       msg.text.size(), msg.images.size());
  });
}

}  // namespace

void register_chat_inputs(nb::module_& m) {
  // Goes from parts to wholes: an image holds a source, and a message holds a role and images, so
  // the classes of a record's fields exist before the record's own class.
  register_role(m);
  register_source(m);
  register_image(m);
  register_message(m);
}

}  // namespace travik::python::local
