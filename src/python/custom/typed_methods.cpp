// The thirteen typed media methods of the Python CustomProvider: each copies its request record out of the
// argument, then runs the handle's implementation of the operation (the Python host through the adapter, or the
// unsupported default) on the bridge runtime and hands back the result object.
#include <nanobind/nanobind.h>

#include <memory>
#include <utility>
#include <vector>

#include "compute/custom_media.h"
#include "python/compute/records.h"
#include "python/custom/custom_provider.h"

namespace nb = nanobind;

namespace travik::python::custom {

namespace {

namespace core_compute = travik::compute;
using llm::custom::CustomProviderHandle;
using Media = core_compute::CustomMediaOperations;

// A coroutine of its own, taking everything by value, so nothing it reads lives in a lambda's captures.
template <class Result, class Request, auto Operation>
asio::awaitable<llm::LlmResult<Result>> run_with_request(std::shared_ptr<CustomProviderHandle> handle,
                                                         Request request) {
  std::shared_ptr<Media> media = core_compute::media_operations(handle->host());
  co_return co_await ((*media).*Operation)(std::move(request));
}

asio::awaitable<llm::LlmResult<std::vector<core_compute::VoiceHandle>>> run_list_voices(
    std::shared_ptr<CustomProviderHandle> handle) {
  std::shared_ptr<Media> media = core_compute::media_operations(handle->host());
  co_return co_await media->list_voices();
}

// Deleting answers nothing; `true` stands for that nothing through the frame, which reads a value.
asio::awaitable<llm::LlmResult<bool>> run_delete_voice(std::shared_ptr<CustomProviderHandle> handle,
                                                       core_compute::VoiceHandle voice) {
  std::shared_ptr<Media> media = core_compute::media_operations(handle->host());
  auto deleted = co_await media->delete_voice(std::move(voice));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return true;
}

// A method taking one request object named `parameter` and resolving to its result object.
template <class Result, class Request, auto Operation>
void def_request_method(nb::handle cls, const char* name, const char* parameter, const char* signature,
                        const char* doc) {
  cls.attr(name) = nb::cpp_function(
      [parameter](nb::handle self, nb::handle argument) {
        Request request = compute::request_arg<Request>(argument, parameter);
        return call_typed(
            self,
            [request = std::move(request)](std::shared_ptr<CustomProviderHandle> handle) mutable {
              return run_with_request<Result, Request, Operation>(std::move(handle), std::move(request));
            },
            [](Result result) { return compute::into_py(std::move(result)); });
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
  def_request_method<AudioResult, SpeechRequest, &Media::text_to_speech>(
      cls, "text_to_speech", "request", "def text_to_speech(self, request)", kSpeechDoc);
  def_request_method<AudioResult, MusicRequest, &Media::generate_music>(
      cls, "generate_music", "request", "def generate_music(self, request)", "Generate music.");
  def_request_method<AudioResult, MusicRequest, &Media::generate_sfx>(
      cls, "generate_sfx", "request", "def generate_sfx(self, request)", "Generate sound effects.");
  def_request_method<VoiceHandle, VoiceCloneRequest, &Media::clone_voice>(
      cls, "clone_voice", "request", "def clone_voice(self, request)", kCloneVoiceDoc);
  cls.attr("list_voices") = nb::cpp_function(
      [](nb::handle self) {
        return call_typed(
            self, [](std::shared_ptr<CustomProviderHandle> handle) { return run_list_voices(handle); },
            [](std::vector<VoiceHandle> voices) {
              nb::list out;
              for (VoiceHandle& voice : voices) out.append(compute::into_py(std::move(voice)));
              return out;
            });
      },
      nb::is_method(), nb::scope(cls), nb::name("list_voices"), nb::sig("def list_voices(self)"),
      "List all voices known to the provider.");
  cls.attr("delete_voice") = nb::cpp_function(
      [](nb::handle self, nb::handle argument) {
        VoiceHandle voice = compute::request_arg<VoiceHandle>(argument, "voice");
        return call_typed(
            self,
            [voice = std::move(voice)](std::shared_ptr<CustomProviderHandle> handle) mutable {
              return run_delete_voice(std::move(handle), std::move(voice));
            },
            [](bool) { return nb::none(); });
      },
      nb::is_method(), nb::scope(cls), nb::name("delete_voice"), nb::arg("voice").none(),
      nb::sig("def delete_voice(self, voice)"), "Delete a previously-cloned voice.");
  def_request_method<ImageResult, ImageRequest, &Media::generate_image>(
      cls, "generate_image", "request", "def generate_image(self, request)", "Generate an image.");
  def_request_method<ImageResult, UpscaleRequest, &Media::upscale_image>(
      cls, "upscale_image", "request", "def upscale_image(self, request)", "Upscale an image.");
  def_request_method<VideoResult, VideoRequest, &Media::text_to_video>(
      cls, "text_to_video", "request", "def text_to_video(self, request)", "Generate a video from text.");
  def_request_method<VideoResult, VideoRequest, &Media::image_to_video>(
      cls, "image_to_video", "request", "def image_to_video(self, request)", "Generate a video from a source image.");
  def_request_method<TranscriptionResult, TranscriptionRequest, &Media::transcribe>(
      cls, "transcribe", "request", "def transcribe(self, request)", "Transcribe audio.");
  def_request_method<ThreeDResult, ThreeDRequest, &Media::generate_3d>(
      cls, "generate_3d", "request", "def generate_3d(self, request)", "Generate a 3D model.");
  def_request_method<ImageResult, BackgroundRemovalRequest, &Media::remove_background>(
      cls, "remove_background", "request", "def remove_background(self, request)",
      "Remove the background from an image.");
}

}  // namespace travik::python::custom
