// FalProvider's media-generation and job-queue methods, and the Compute facade: each method converts its one
// argument, starts the library operation on the runtime and returns an asyncio future of its result.
#include "python/compute/fal_jobs.h"

#include <nanobind/stl/string.h>

#include <utility>

#include "compute/fal/fal_provider.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/errors.h"
#include "python/compute/records.h"

namespace nb = nanobind;

namespace travik::python::compute {

namespace {

namespace core_fal = travik::compute::fal;
using FalProviderRef = std::shared_ptr<core_fal::FalProvider>;

// Keeps the operation's inputs alive while it runs. `call` receives a plain reference to the
// provider, and the awaitable it returns may refer to it across suspensions; the shared pointer in
// this coroutine's frame holds the provider until the result is in. The return type is taken from
// the call itself, so one template fits operations that yield records, a status or nothing.
template <class Call, class Argument>
auto run_call(Call call, FalProviderRef provider, Argument argument) -> decltype(call(*provider, std::move(argument))) {
  co_return co_await call(*provider, std::move(argument));
}

// The result record as its Python class, or the mapped exception.
nb::object result_to_py(auto result) {
  // The error is raised before the value is read, as a failed result holds none. This needs the
  // interpreter lock, since both branches make Python objects, so it belongs in the conversion
  // step and not in the coroutine.
  if (!result) bridge::raise_travik_error(result.error());
  return into_py(std::move(*result));
}

// One awaitable method taking `Argument` (a record class) as `argument_name`.
template <class Argument, class Call, class Convert>
void define_call(nb::class_<PyFalProvider>& cls, const char* name, const char* argument_name, const char* signature,
                 const char* doc, Call call, Convert convert) {
  // The bound lambda keeps `argument_name` as a bare pointer and reads it on later calls, so
  // callers must pass text that lasts as long as the class, such as a string literal.
  cls.def(
      name,
      [call, convert, argument_name](nb::handle self, nb::handle argument) {
        // Copying the shared pointer separates the operation from the Python object: `self` may be
        // collected while the future is pending and the library provider still lives.
        FalProviderRef provider = bridge::self_instance<PyFalProvider>(self).provider;
        // The argument is converted here, with the lock held and before a coroutine exists. An
        // argument of the wrong type therefore raises from the method call itself, not later from
        // awaiting the future, and no operation is started for it.
        Argument record = request_arg<Argument>(argument, argument_name);
        // `convert` goes along with the coroutine because the result is not there yet; it turns
        // the finished result into a Python object or an exception.
        return bridge::to_python_awaitable(run_call(call, std::move(provider), std::move(record)), convert);
      },
      nb::arg(argument_name).none(), nb::sig(signature), doc);
}

// Request has to be named at each use, since it appears in no parameter and cannot be deduced;
// Call is deduced from the lambda. A wrong Request would make the method accept the wrong record
// class.
template <class Request, class Call>
void define_media(nb::class_<PyFalProvider>& cls, const char* name, const char* signature, const char* doc, Call call) {
  // For example, define_media<UpscaleRequest> yields a method whose one argument is called
  // `request`, is converted to an UpscaleRequest, and whose result becomes whichever Python class
  // into_py gives for the operation's record.
  define_call<Request>(cls, name, "request", signature, doc, call,
                       [](auto result) { return result_to_py(std::move(result)); });
}

// Wraps a member function in a lambda without captures, the callable shape run_call expects. The
// parameter is `auto`, so the same macro serves media requests, a ComputeRequest and a JobHandle:
// TRAVIK_FAL_OP(job_status) is called with a JobHandle. The argument is moved on because run_call
// hands over its own copy.
#define TRAVIK_FAL_OP(member) [](core_fal::FalProvider& p, auto request) { return p.member(std::move(request)); }

// The shared tail of the four upscale docstrings. It starts with a blank line so that it can
// follow directly after a one-line summary.
constexpr const char* kUpscaleArgs =
    "\n\nArgs:\n    request: An [`UpscaleRequest`] with image_url and scale factor.\n\n"
    "Returns:\n    An [`ImageResult`] with the upscaled image, timing, cost, and metadata.";

// The first operand is made a std::string because two C string pointers cannot be added.
std::string doc_of(const char* summary, const char* rest) { return std::string(summary) + rest; }

}  // namespace

// The order of the definitions is the order in which the methods enter the class, so a new method
// has to be placed where it should be listed. The header states the same order and needs to change
// with it.
void define_media_methods(nb::class_<PyFalProvider>& cls,
                          const std::function<void(nb::class_<PyFalProvider>&)>& between) {
  using namespace travik::compute;
  // Joined at run time, unlike the literal docstrings below, so they need storage of their own.
  // Being static, they outlast this call and the pointers from c_str() stay valid for the class.
  static const std::string upscale = doc_of("Upscale an image.", kUpscaleArgs);
  static const std::string aura = doc_of("Upscale an image via the aura-sr model.", kUpscaleArgs);
  static const std::string clarity = doc_of("Upscale an image via the clarity-upscaler model.", kUpscaleArgs);
  static const std::string creative = doc_of("Upscale an image via the creative-upscaler model.", kUpscaleArgs);
  define_media<ImageRequest>(
      cls, "generate_image", "def generate_image(self, request)",
      "Generate images from a text prompt.\n\nArgs:\n    request: An [`ImageRequest`] with prompt, "
      "dimensions, etc.\n\nReturns:\n    An [`ImageResult`] with images, timing, cost, and metadata.",
      TRAVIK_FAL_OP(generate_image));
  // The four upscale methods take the same request record and differ in the library operation they
  // call; the model variant is picked by the method, not by a field set here.
  define_media<UpscaleRequest>(cls, "upscale_image", "def upscale_image(self, request)", upscale.c_str(),
                               TRAVIK_FAL_OP(upscale_image));
  define_media<UpscaleRequest>(cls, "upscale_image_aura", "def upscale_image_aura(self, request)", aura.c_str(),
                               TRAVIK_FAL_OP(upscale_image_aura));
  define_media<UpscaleRequest>(cls, "upscale_image_clarity", "def upscale_image_clarity(self, request)",
                               clarity.c_str(), TRAVIK_FAL_OP(upscale_image_clarity));
  define_media<UpscaleRequest>(cls, "upscale_image_creative", "def upscale_image_creative(self, request)",
                               creative.c_str(), TRAVIK_FAL_OP(upscale_image_creative));
  define_media<BackgroundRemovalRequest>(
      cls, "remove_background", "def remove_background(self, request)",
      "Remove the background from an image.\n\nArgs:\n    request: A [`BackgroundRemovalRequest`] with image_url and "
      "optional model.\n\nReturns:\n    An [`ImageResult`] with the matted image, timing, cost, and metadata.",
      TRAVIK_FAL_OP(remove_background));
  define_media<ThreeDRequest>(
      cls, "generate_3d", "def generate_3d(self, request)",
      "Generate a 3D model from a text prompt or source image.\n\nArgs:\n    request: A [`ThreeDRequest`] with prompt "
      "and/or image_url.\n\nReturns:\n    A [`ThreeDResult`] with the generated 3D model, timing, cost, and metadata.",
      TRAVIK_FAL_OP(generate_3d));
  // Runs at once, while the class is half filled, which is what puts the caller's method between
  // generate_3d and text_to_video. `between` must hold a callable, as calling an empty
  // std::function throws std::bad_function_call.
  between(cls);
  define_media<VideoRequest>(
      cls, "text_to_video", "def text_to_video(self, request)",
      "Generate a video from a text prompt.\n\nArgs:\n    request: A [`VideoRequest`] with prompt and optional "
      "parameters.\n\nReturns:\n    A [`VideoResult`] with videos, timing, cost, and metadata.",
      TRAVIK_FAL_OP(text_to_video));
  // Takes the same VideoRequest as text_to_video. The conversion sees the same record class in
  // both cases, so whether an image_url is present is not checked in this binding.
  define_media<VideoRequest>(
      cls, "image_to_video", "def image_to_video(self, request)",
      "Generate a video from a source image and prompt.\n\nArgs:\n    request: A [`VideoRequest`] with prompt and "
      "image_url.\n\nReturns:\n    A [`VideoResult`] with videos, timing, cost, and metadata.",
      TRAVIK_FAL_OP(image_to_video));
  define_media<SpeechRequest>(
      cls, "text_to_speech", "def text_to_speech(self, request)",
      "Synthesize speech from text.\n\nArgs:\n    request: A [`SpeechRequest`] with text and optional "
      "voice/language.\n\nReturns:\n    An [`AudioResult`] with audio clips, timing, cost, and metadata.",
      TRAVIK_FAL_OP(text_to_speech));
  define_media<MusicRequest>(
      cls, "generate_music", "def generate_music(self, request)",
      "Generate music from a prompt.\n\nArgs:\n    request: A [`MusicRequest`] with prompt and optional "
      "duration.\n\nReturns:\n    An [`AudioResult`] with audio clips, timing, cost, and metadata.",
      TRAVIK_FAL_OP(generate_music));
  define_media<MusicRequest>(
      cls, "generate_sfx", "def generate_sfx(self, request)",
      "Generate sound effects from a prompt.\n\nArgs:\n    request: A [`MusicRequest`] with prompt and optional "
      "duration.\n\nReturns:\n    An [`AudioResult`] with audio clips, timing, cost, and metadata.",
      TRAVIK_FAL_OP(generate_sfx));
  // The Python name and the library's differ here: `transcribe` calls transcribe_audio.
  define_media<TranscriptionRequest>(
      cls, "transcribe", "def transcribe(self, request)",
      "Transcribe audio to text.\n\nArgs:\n    request: A [`TranscriptionRequest`] with audio_url and options.\n\n"
      "Returns:\n    A [`TranscriptionResult`] with text, segments, language, timing,\n    cost, and metadata.",
      TRAVIK_FAL_OP(transcribe_audio));
}

// The job methods go through define_call directly, since status and cancel name their argument
// `job` and convert their results in their own way. The Python names are shorter than the
// library's: submit calls submit_job, status calls job_status and cancel calls cancel_job.
void define_job_methods(nb::class_<PyFalProvider>& cls) {
  using namespace travik::compute;
  // Written as a lambda because run_with_poll_limit takes a second argument, which TRAVIK_FAL_OP
  // cannot pass. The limit is fixed at 300 here, and Python callers have no parameter to change
  // it.
  define_call<ComputeRequest>(
      cls, "run", "request", "def run(self, request)",
      "Submit a compute job and wait for the result.\n\nArgs:\n    request: A [`ComputeRequest`] naming the "
      "application "
      "and its input.\n\nReturns:\n    A [`ComputeResult`] with the job, output, timing, cost, and metadata.",
      [](core_fal::FalProvider& p, ComputeRequest request) { return p.run_with_poll_limit(std::move(request), 300); },
      [](auto result) { return result_to_py(std::move(result)); });
  define_call<ComputeRequest>(cls, "submit", "request", "def submit(self, request)",
                              "Submit a compute job without waiting.\n\nArgs:\n    request: A [`ComputeRequest`] "
                              "naming the application and its "
                              "input.\n\nReturns:\n    A [`JobHandle`] for status, cancel and await_completion.",
                              TRAVIK_FAL_OP(submit_job), [](auto result) { return result_to_py(std::move(result)); });
  define_call<JobHandle>(
      cls, "status", "job", "def status(self, job)",
      "Poll the status of a submitted job.\n\nArgs:\n    job: A [`JobHandle`] from submit.\n\nReturns:\n    One of "
      "\"queued\", \"running\", \"completed\", \"failed\", \"cancelled\".",
      TRAVIK_FAL_OP(job_status), [](llm::LlmResult<JobStatus> result) -> nb::object {
        // A status goes to Python as plain text and not as a JobStatus object, so callers compare
        // the result with a string such as "completed". Compute.status answers in the same form.
        if (!result) bridge::raise_travik_error(result.error());
        return nb::str(result->kind_name().data(), result->kind_name().size());
      });
  define_call<JobHandle>(cls, "cancel", "job", "def cancel(self, job)",
                         "Cancel a running or queued job.\n\nArgs:\n    job: A [`JobHandle`] from submit.",
                         TRAVIK_FAL_OP(cancel_job), [](llm::LlmResult<void> result) -> nb::object {
                           // There is no record to convert after a successful cancel, so
                           // result_to_py, which reads the value, does not fit.
                           if (!result) bridge::raise_travik_error(result.error());
                           return nb::none();
                         });
}

}  // namespace travik::python::compute
