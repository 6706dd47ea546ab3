// The typed compute requests (SpeechRequest lives with the speech records): keyword-only construction, read-only
// attributes, one-line reprs. `parameters` is stored but never read back.
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/debug_text.h"
#include "base/float_text.h"
#include "python/bridge/arg_as.h"
#include "python/bridge/args.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/compute/records.h"
#include "python/convert/json_value.h"

#include <nlohmann/json.hpp>

namespace nb = nanobind;

namespace travik::python::compute {

namespace {

// True or False; numpy's boolean scalars through their truth conversion. Everything else, None and integers
// included, is refused as not a bool.
bool flag_arg(nb::handle value, const char* name) {
  // The two bool objects are singletons and bool cannot be subclassed, so comparing the pointer
  // with Py_True is enough to read the value.
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  const std::string type = bridge::qualified_type_name(value);
  // The numpy scalar types are recognised by their qualified name, so this code needs nothing from
  // numpy itself. numpy 1 uses the name with the underscore and numpy 2 the one without.
  if (type == "numpy.bool" || type == "numpy.bool_") {
    PyNumberMethods* number = Py_TYPE(value.ptr())->tp_as_number;
    // PyObject_IsTrue counts an object as true when its type has neither a truth slot nor a
    // length. Without this test, a type that merely carries the matching name would read as True.
    if (number == nullptr || number->nb_bool == nullptr) {
      bridge::raise_argument_error(name,
                                   fmt::format("object of type '{}' does not define a '__bool__' conversion", type));
    }
    const int truth = PyObject_IsTrue(value.ptr());
    // A negative result means that the conversion itself raised. python_error picks up the pending
    // Python exception, so the caller sees that one.
    if (truth < 0) throw nb::python_error();
    return truth == 1;
  }
  bridge::raise_not_instance(value, "bool", name);
}

// Any sequence of str but a str itself, a set or an iterator.
std::vector<std::string> text_list_arg(nb::handle value, const char* name) {
  // A str is itself a sequence of one-character strs, so it is turned away before the sequence
  // reader sees it: reference_urls="ab" is an error, not a list of "a" and "b".
  if (PyUnicode_Check(value.ptr())) bridge::raise_argument_error(name, "Can't extract `str` to `Vec`");
  return bridge::arg_text_sequence(value, name);
}

// For optional arguments: leaving one out and passing None give the same value. Without .none(),
// nanobind would reject an explicit None before the field's own conversion could look at it.
auto none_default(const char* name) { return nb::arg(name).none() = nb::none(); }

// The default is the Ellipsis the signature shows, an empty prompt; a given value, None included, must be text.
std::string prompt_unless_ellipsis(nb::handle value, const char* argument) {
  // Leaving the prompt out and writing prompt=... arrive here as the same Ellipsis object, so both
  // give an empty string. prompt=None is a different object and goes on to the text reader.
  if (value.ptr() == Py_Ellipsis) return {};
  return bridge::arg_str(value, argument);
}

// Sets the pattern for the other register functions here: init stores the keyword arguments, field
// makes attributes readable, repr gives the one-line text. The members listed for init pair by
// position with the nb::arg entries after kw_only, so num_images, the fifth member, takes the
// fifth argument. A new field has to go into the same place in both lists.
void register_image_request(nb::module_& m) {
  using R = core_compute::ImageRequest;
  using Cls = bridge::RecordClass<PyImageRequest>;
  // The text before the "--" line follows CPython's text-signature convention. It is written by
  // hand, so it has to be edited along with the argument list below.
  Cls cls(m, "ImageRequest",
          "ImageRequest(*, prompt, negative_prompt=None, width=None, height=None, num_images=None, model=None, "
          "parameters=None)\n--\n\nTyped wrapper for a text-to-image request.");
  // prompt has no default, so a call without it fails. The .none() on it only lets an explicit
  // None through to the field's conversion, which then decides about it.
  cls.init<&R::prompt, &R::negative_prompt, &R::width, &R::height, &R::num_images, &R::model, &R::parameters>(
      nb::kw_only(), nb::arg("prompt").none(), none_default("negative_prompt"), none_default("width"),
      none_default("height"), none_default("num_images"), none_default("model"), none_default("parameters"));
  cls.field<&R::prompt>("prompt")
      .field<&R::negative_prompt>("negative_prompt")
      .field<&R::width>("width")
      .field<&R::height>("height")
      .field<&R::num_images>("num_images")
      .field<&R::model>("model");
  // The prompt stands for the whole request: two requests with the same prompt and widths of 512
  // and 1024 print alike, so this text cannot be used to compare them.
  cls.repr([](const R& r) { return fmt::format("ImageRequest(prompt={})", debug_quoted(r.prompt)); });
}

void register_upscale_request(nb::module_& m) {
  using R = core_compute::UpscaleRequest;
  using Cls = bridge::RecordClass<PyUpscaleRequest>;
  Cls cls(m, "UpscaleRequest",
          "UpscaleRequest(*, image_url, scale, model=None, parameters=None)\n--\n\n"
          "Typed wrapper for an image upscale request.");
  // Both image_url and scale lack a default, so UpscaleRequest(image_url=u) is refused before any
  // record exists. Only model and parameters may be left out.
  cls.init<&R::image_url, &R::scale, &R::model, &R::parameters>(nb::kw_only(), nb::arg("image_url").none(),
                                                                nb::arg("scale").none(), none_default("model"),
                                                                none_default("parameters"));
  cls.field<&R::image_url>("image_url").field<&R::scale>("scale").field<&R::model>("model");
  cls.repr([](const R& r) {
    // The scale is turned into text by the shared float helper, not by fmt's own float formatting,
    // so that it prints the way other floats do in these reprs.
    return fmt::format("UpscaleRequest(image_url={}, scale={})", debug_quoted(r.image_url),
                       display_float_text(r.scale));
  });
}

void register_video_request(nb::module_& m) {
  using R = core_compute::VideoRequest;
  using Cls = bridge::RecordClass<PyVideoRequest>;
  Cls cls(m, "VideoRequest",
          "VideoRequest(*, prompt, image_url=None, duration_seconds=None, negative_prompt=None, width=None, "
          "height=None, model=None, parameters=None)\n--\n\nTyped wrapper for a video generation request.");
  // The order differs from the sibling classes: duration_seconds is third here, after image_url,
  // but second in MusicRequest. An argument list copied from another class would bind values to
  // the wrong members.
  cls.init<&R::prompt, &R::image_url, &R::duration_seconds, &R::negative_prompt, &R::width, &R::height, &R::model,
           &R::parameters>(nb::kw_only(), nb::arg("prompt").none(), none_default("image_url"),
                           none_default("duration_seconds"), none_default("negative_prompt"), none_default("width"),
                           none_default("height"), none_default("model"), none_default("parameters"));
  cls.field<&R::prompt>("prompt")
      .field<&R::image_url>("image_url")
      .field<&R::duration_seconds>("duration_seconds")
      .field<&R::negative_prompt>("negative_prompt")
      .field<&R::width>("width")
      .field<&R::height>("height")
      .field<&R::model>("model");
  cls.repr([](const R& r) { return fmt::format("VideoRequest(prompt={})", debug_quoted(r.prompt)); });
}

void register_music_request(nb::module_& m) {
  using R = core_compute::MusicRequest;
  using Cls = bridge::RecordClass<PyMusicRequest>;
  Cls cls(m, "MusicRequest",
          "MusicRequest(*, prompt, duration_seconds=None, model=None, parameters=None)\n--\n\n"
          "Typed wrapper for a music/SFX generation request.");
  // Only the prompt is required. A missing duration_seconds is passed on as None, and no default
  // length is filled in at this level.
  cls.init<&R::prompt, &R::duration_seconds, &R::model, &R::parameters>(
      nb::kw_only(), nb::arg("prompt").none(), none_default("duration_seconds"), none_default("model"),
      none_default("parameters"));
  cls.field<&R::prompt>("prompt").field<&R::duration_seconds>("duration_seconds").field<&R::model>("model");
  cls.repr([](const R& r) { return fmt::format("MusicRequest(prompt={})", debug_quoted(r.prompt)); });
}

// Unlike the class texts, this one has no signature line, because from_file gets its signature
// from nb::sig where it is defined.
constexpr const char* kFromFileDoc =
    "Create a transcription request from a local file path.\n\n"
    "This is the preferred constructor for local backends like whisper.cpp that\n"
    "read audio directly from disk. It sets `audio_source` to a file media source\n"
    "and leaves `audio_url` empty.\n\n"
    "Args:\n"
    "    path: Absolute or relative path to a local audio file\n"
    "        (16-bit PCM mono 16 kHz WAV for whisper.cpp).\n"
    "    language: Optional ISO 639-1 language hint (e.g. \"en\").\n"
    "    diarize: Enable speaker diarization (provider-dependent).\n"
    "    model: Optional provider-specific model override.\n\n"
    "Example:\n"
    "    req = TranscriptionRequest.from_file(\"/path/to/audio.wav\")\n"
    "    req = TranscriptionRequest.from_file(\"/path/to/audio.wav\", language=\"en\")";

// A request can be made in two ways. The constructor requires audio_url and accepts parameters;
// from_file fills audio_source from a path and takes no parameters. Both pass diarize through
// flag_arg, so they accept the same values for it.
void register_transcription_request(nb::module_& m) {
  using R = core_compute::TranscriptionRequest;
  using Cls = bridge::RecordClass<PyTranscriptionRequest>;
  Cls cls(m, "TranscriptionRequest",
          "TranscriptionRequest(*, audio_url, language=None, diarize=False, model=None, parameters=None)\n--\n\n"
          "Typed wrapper for an audio transcription request.");
  // Converted replaces the usual conversion of diarize with flag_arg. Its .none() lets None get
  // that far, where it is refused: diarize=None is an error and does not mean False.
  cls.init<&R::audio_url, &R::language, bridge::Converted<&R::diarize, &flag_arg>{}, &R::model, &R::parameters>(
      nb::kw_only(), nb::arg("audio_url").none(), none_default("language"), nb::arg("diarize").none() = false,
      none_default("model"), none_default("parameters"));
  // A static method: callable on the class or on an instance, the receiver never bound.
  cls.def_static(
      "from_file",
      [](nb::handle path, nb::handle language, nb::handle diarize, nb::handle model) {
        R r;
        // The arguments are converted one after another, so when several are wrong the error names
        // the first, beginning with path. The path is only read as text here; the file is not
        // opened.
        r.audio_source = llm::MediaSource::file(bridge::arg_str(path, "path"));
        r.language = bridge::arg_opt_str(language, "language");
        r.diarize = flag_arg(diarize, "diarize");
        r.model = bridge::arg_opt_str(model, "model");
        // With no parameters argument to take a value from, the field is set explicitly to an
        // empty JSON object.
        r.parameters = BoxedJson(Json::object());
        return PyTranscriptionRequest{std::move(r)};
      },
      nb::arg("path").none(), nb::kw_only(), none_default("language"), nb::arg("diarize").none() = false,
      none_default("model"), nb::sig("def from_file(path, *, language=None, diarize=False, model=None)"), kFromFileDoc);
  cls.field<&R::audio_url>("audio_url")
      .field<&R::language>("language")
      .field<&R::diarize>("diarize")
      .field<&R::model>("model");
  // A request made by from_file prints its audio_url, which from_file never sets, so the path does
  // not show up in this text.
  cls.repr([](const R& r) { return fmt::format("TranscriptionRequest(audio_url={})", debug_quoted(r.audio_url)); });
}

void register_three_d_request(nb::module_& m) {
  using R = core_compute::ThreeDRequest;
  using Cls = bridge::RecordClass<PyThreeDRequest>;
  Cls cls(m, "ThreeDRequest",
          "ThreeDRequest(*, prompt=..., image_url=None, format=None, model=None, parameters=None)\n--\n\n"
          "Typed wrapper for a 3D model generation request.");
  // The Ellipsis default lets a request start from an image alone: ThreeDRequest(image_url=u) gets
  // the prompt "". With None as the default, an omitted prompt could not be told from an explicit
  // None, which has to go through the text conversion.
  cls.init<bridge::Converted<&R::prompt, &prompt_unless_ellipsis>{}, &R::image_url, &R::format, &R::model,
           &R::parameters>(nb::kw_only(), nb::arg("prompt").none() = nb::ellipsis(), none_default("image_url"),
                           none_default("format"), none_default("model"), none_default("parameters"));
  cls.field<&R::prompt>("prompt")
      .field<&R::image_url>("image_url")
      .field<&R::format>("format")
      .field<&R::model>("model");
  cls.repr([](const R& r) { return fmt::format("ThreeDRequest(prompt={})", debug_quoted(r.prompt)); });
}

void register_background_removal_request(nb::module_& m) {
  using R = core_compute::BackgroundRemovalRequest;
  using Cls = bridge::RecordClass<PyBackgroundRemovalRequest>;
  Cls cls(m, "BackgroundRemovalRequest",
          "BackgroundRemovalRequest(*, image_url, model=None, parameters=None)\n--\n\n"
          "Typed wrapper for a background removal request.");
  // image_url is the one required argument. It is stored as given by its conversion, and nothing
  // is fetched when the request is made.
  cls.init<&R::image_url, &R::model, &R::parameters>(nb::kw_only(), nb::arg("image_url").none(), none_default("model"),
                                                     none_default("parameters"));
  cls.field<&R::image_url>("image_url").field<&R::model>("model");
  cls.repr([](const R& r) { return fmt::format("BackgroundRemovalRequest(image_url={})", debug_quoted(r.image_url)); });
}

void register_voice_clone_request(nb::module_& m) {
  using R = core_compute::VoiceCloneRequest;
  using Cls = bridge::RecordClass<PyVoiceCloneRequest>;
  Cls cls(m, "VoiceCloneRequest",
          "VoiceCloneRequest(*, name, reference_urls, language=None, description=None, parameters=None)\n--\n\n"
          "Typed wrapper for a voice cloning request.\n\n"
          "No Travik-shipped provider implements voice cloning natively; this\n"
          "request type exists to be used by user-defined [`CustomProvider`]s\n"
          "that wrap services like ElevenLabs.");
  // reference_urls goes through text_list_arg, so a single URL has to be wrapped in a list:
  // reference_urls=[u], not reference_urls=u. The name and the URLs are both required.
  cls.init<&R::name, bridge::Converted<&R::reference_urls, &text_list_arg>{}, &R::language, &R::description,
           &R::parameters>(nb::kw_only(), nb::arg("name").none(), nb::arg("reference_urls").none(),
                           none_default("language"), none_default("description"), none_default("parameters"));
  cls.field<&R::name>("name")
      .field<&R::reference_urls>("reference_urls")
      .field<&R::language>("language")
      .field<&R::description>("description");
  cls.repr([](const R& r) {
    // Every reference URL is printed, so this text grows with the list, unlike the other request
    // reprs, which show a fixed set of single values.
    return fmt::format("VoiceCloneRequest(name={}, reference_urls={})", debug_quoted(r.name),
                       debug_quoted_list(r.reference_urls));
  });
}

}  // namespace

// The one function here that is visible to other source files. Each helper adds a single class to
// the module and none refers to a class of another helper, so their order carries no meaning. A
// new request class has to be added here to appear in Python.
void register_request_classes(nb::module_& m) {
  register_image_request(m);
  register_upscale_request(m);
  register_video_request(m);
  register_music_request(m);
  register_transcription_request(m);
  register_three_d_request(m);
  register_background_removal_request(m);
  register_voice_clone_request(m);
}

}  // namespace travik::python::compute
