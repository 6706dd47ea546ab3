// The thirteen typed media methods of the Python CustomProvider: each copies its request record out of the
// argument, then runs the handle's typed operation (role defaults, then the Python host through the adapter or the
// unsupported default) on the bridge runtime and hands back the result object.
#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compute/custom_handle_ops.h"
#include "python/providers/speech_records.h"
#include "python/types/compute_records.h"
#include "python/custom/custom_provider.h"
#include "python/custom/host_adapter.h"
#include "python/custom/host_values.h"

namespace nb = nanobind;

namespace travik::python::custom {

namespace {

namespace core_compute = travik::compute;
namespace core_handle_ops = travik::compute::handle_ops;
using llm::custom::CustomProviderHandle;

// Deleting answers nothing; `true` stands for that nothing through the frame, which reads a value.
asio::awaitable<llm::LlmResult<bool>> run_delete_voice(std::shared_ptr<CustomProviderHandle> handle,
                                                       core_compute::VoiceHandle voice) {
  auto deleted = co_await core_handle_ops::delete_voice(std::move(handle), std::move(voice));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return true;
}

// How an operation's result becomes its Python object (`to_py`), and how a host's answer is read as that result
// on the route that stays on the loop (`read`).
template <class Result>
struct Answer {
  static nb::object to_py(Result result) { return types::into_py(std::move(result)); }
  static std::expected<Result, std::string> read(nb::handle answer) { return read_result<Result>(answer); }
};

template <>
struct Answer<std::vector<core_compute::VoiceHandle>> {
  static nb::object to_py(std::vector<core_compute::VoiceHandle> voices) {
    nb::list out;
    for (core_compute::VoiceHandle& voice : voices) out.append(types::into_py(std::move(voice)));
    return out;
  }
  static auto read(nb::handle answer) { return read_result<std::vector<core_compute::VoiceHandle>>(answer); }
};

template <>
struct Answer<bool> {  // delete_voice
  static nb::object to_py(bool) { return nb::none(); }
  static std::expected<bool, std::string> read(nb::handle answer) {
    auto deleted = read_deleted(answer);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return true;
  }
};

// One typed call: as one task of the caller's loop when the handle allows it (host_adapter.h), else on the native
// route through `Operation`. `request`: the request record the method took, if it takes one.
template <class Result, auto Operation, class... Request>
nb::object call_method(nb::handle self, const char* method, Request... request) {
  const std::shared_ptr<CustomProviderHandle>& handle = bridge::self_instance<PyCustomProvider>(self).handle;
  if (nb::object loop = handle ? inline_loop_for(*handle) : nb::object(); loop.is_valid()) {
    auto argument = [... request = std::move(request)] {
      if constexpr (sizeof...(Request) == 0) return nb::object();
      else return request_dict(request...);
    };
    auto read = [](nb::handle answer) -> std::expected<nb::object, std::string> {
      auto result = Answer<Result>::read(answer);
      if (!result) return std::unexpected(std::move(result.error()));
      return Answer<Result>::to_py(std::move(*result));
    };
    return start_typed_inline(loop, *handle, method, std::move(argument), std::move(read));
  }
  auto operation = [... request = std::move(request)](std::shared_ptr<CustomProviderHandle> handle) mutable {
    return Operation(std::move(handle), std::move(request)...);
  };
  return call_typed(self, std::move(operation), &Answer<Result>::to_py);
}

// A method taking one request object named `parameter` and resolving to its result object.
template <class Result, class Request, auto Operation>
void def_request_method(nb::handle cls, const char* name, const char* parameter, const char* signature,
                        const char* doc) {
  cls.attr(name) = nb::cpp_function(
      [name, parameter](nb::handle self, nb::handle argument) {
        return call_method<Result, Operation>(self, name, types::request_arg<Request>(argument, parameter));
      },
      nb::is_method(), nb::scope(cls), nb::name(name), nb::arg(parameter).none(), nb::sig(signature), doc);
}

constexpr const char* kSpeechDoc =
    "Synthesize speech from text.\n\n"
    "Dispatches to ``self.text_to_speech(request)`` on subclasses, or\n"
    "to the underlying handle's typed method otherwise. Raises\n"
    "``UnsupportedError`` if the underlying provider doesn't expose\n"
    "the capability.";

constexpr const char* kCloneVoiceDoc =
    "Clone a voice from reference audio clips. Returns a persistent\n"
    "[`VoiceHandle`] that can be passed as ``SpeechRequest.voice`` on\n"
    "subsequent TTS calls.";

}  // namespace

void define_typed_methods(nb::handle cls) {
  using namespace core_compute;  // NOLINT(google-build-using-namespace): the record names, thirteen times
  def_request_method<AudioResult, SpeechRequest, &core_handle_ops::text_to_speech>(
      cls, "text_to_speech", "request", "def text_to_speech(self, request)", kSpeechDoc);
  def_request_method<AudioResult, MusicRequest, &core_handle_ops::generate_music>(
      cls, "generate_music", "request", "def generate_music(self, request)", "Generate music.");
  def_request_method<AudioResult, MusicRequest, &core_handle_ops::generate_sfx>(
      cls, "generate_sfx", "request", "def generate_sfx(self, request)", "Generate sound effects.");
  def_request_method<VoiceHandle, VoiceCloneRequest, &core_handle_ops::clone_voice>(
      cls, "clone_voice", "request", "def clone_voice(self, request)", kCloneVoiceDoc);
  cls.attr("list_voices") = nb::cpp_function(
      [](nb::handle self) {
        return call_method<std::vector<VoiceHandle>, &core_handle_ops::list_voices>(self, "list_voices");
      },
      nb::is_method(), nb::scope(cls), nb::name("list_voices"), nb::sig("def list_voices(self)"),
      "List all voices known to the provider.");
  def_request_method<bool, VoiceHandle, &run_delete_voice>(
      cls, "delete_voice", "voice", "def delete_voice(self, voice)", "Delete a previously-cloned voice.");
  def_request_method<ImageResult, ImageRequest, &core_handle_ops::generate_image>(
      cls, "generate_image", "request", "def generate_image(self, request)", "Generate an image.");
  def_request_method<ImageResult, UpscaleRequest, &core_handle_ops::upscale_image>(
      cls, "upscale_image", "request", "def upscale_image(self, request)", "Upscale an image.");
  def_request_method<VideoResult, VideoRequest, &core_handle_ops::text_to_video>(
      cls, "text_to_video", "request", "def text_to_video(self, request)", "Generate a video from text.");
  def_request_method<VideoResult, VideoRequest, &core_handle_ops::image_to_video>(
      cls, "image_to_video", "request", "def image_to_video(self, request)", "Generate a video from a source image.");
  def_request_method<TranscriptionResult, TranscriptionRequest, &core_handle_ops::transcribe>(
      cls, "transcribe", "request", "def transcribe(self, request)", "Transcribe audio.");
  def_request_method<ThreeDResult, ThreeDRequest, &core_handle_ops::generate_3d>(
      cls, "generate_3d", "request", "def generate_3d(self, request)", "Generate a 3D model.");
  def_request_method<ImageResult, BackgroundRemovalRequest, &core_handle_ops::remove_background>(
      cls, "remove_background", "request", "def remove_background(self, request)",
      "Remove the background from an image.");
}

}  // namespace travik::python::custom
