// FalProvider's job operations: run, status and cancel of raw jobs, and the typed media operations, each one
// job on an application (the request's model, else the operation's default) with its input built from the
// request and its output read into the typed result.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/diag/diagnostics.h"
#include "base/time_text.h"
#include "compute/fal/fal_diag.h"
#include "compute/fal/fal_provider.h"
#include "compute/fal/llm_bodies.h"
#include "compute/fal/media_outputs.h"
#include "llm/provider_http_error.h"

namespace travik::compute::fal {

namespace {

using llm::LlmResult;
using llm::TravikError;

// A NaN or infinite value goes into the body as JSON null, since JSON has no number for it. A
// finite float is widened exactly, so 0.1f is stored as about 0.100000001490116 rather than 0.1.
Json widened_number(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

// Entries of an object `parameters` replace keys of the same name; any other value adds nothing.
void merge_parameters(Json& body, const BoxedJson& parameters) {
  if (!parameters.get().is_object()) return;
  // The body builders call this last, so a "prompt" entry in the parameters wins over the typed
  // prompt already set. The merge is shallow: an object value replaces the old one whole.
  for (const auto& [key, value] : parameters.get().items()) body[key] = value;
}

// Only an absent model takes the fallback; a model that is present but empty is passed on as it
// stands.
std::string app_of(const std::optional<std::string>& model, std::string_view fallback) {
  return model ? *model : std::string(fallback);
}

// Whole seconds, truncated toward zero, as decimal text: NaN and negatives give 0, too large saturates.
std::string whole_seconds(float seconds) {
  // NaN needs its own test because NaN <= 0 is false, and converting NaN to an integer below would
  // be undefined.
  if (std::isnan(seconds) || seconds <= 0) return "0";
  // As a float this limit rounds up to 4294967296, and the next float below it is 4294967040, so
  // whatever gets past this line fits the 32-bit cast. A duration of 5.9 then gives "5" and 0.5
  // gives "0".
  if (seconds >= 4294967295.0f) return "4294967295";
  return std::to_string(static_cast<std::uint32_t>(seconds));
}

// Copies from the job only what the typed results share; the raw output and the job handle stay
// behind. The result is taken by value so that callers can move it in and get it back without
// copying the media.
template <class Result>
Result with_job(Result result, const ComputeResult& job) {
  result.timing = job.timing;
  result.cost = job.cost;
  result.metadata = job.metadata;
  return result;
}

// A finished job's typed result holding its one output, with the job's timing, cost and metadata.
template <class Result, class Output, class Items>
LlmResult<Result> with_one_output(const ComputeResult& job, LlmResult<Output> output, Items Result::*items) {
  // A reader's error is returned alone, so a job that finished with an unreadable output loses its
  // timing and metadata here.
  if (!output) return std::unexpected(output.error());
  Result result;
  (result.*items).push_back(std::move(*output));
  // Decided at compile time, so result types other than ImageResult need no image_count member.
  if constexpr (std::is_same_v<Result, ImageResult>) result.image_count = 1;
  return with_job(std::move(result), job);
}

// Shared by both video operations. The duration is sent as text in whole seconds (6.8 becomes
// "6"), unlike the music body, which sends a number.
Json video_body(const VideoRequest& request, bool with_image) {
  Json body = Json::object();
  body["prompt"] = request.prompt;
  // Text-to-video passes false, so an image_url set on its request is left out rather than sent.
  if (with_image && request.image_url) body["image_url"] = *request.image_url;
  if (request.duration_seconds) body["duration"] = whole_seconds(*request.duration_seconds);
  if (request.negative_prompt) body["negative_prompt"] = *request.negative_prompt;
  merge_parameters(body, request.parameters);
  return body;
}

// The duration keeps its fraction and its number type here, so 12.5 is sent as 12.5.
Json music_body(const MusicRequest& request) {
  Json body = Json::object();
  body["prompt"] = request.prompt;
  if (request.duration_seconds) body["duration"] = widened_number(*request.duration_seconds);
  merge_parameters(body, request.parameters);
  return body;
}

// The URL the transcription application fetches: the request's, else one its audio source names. fal reads
// audio only from a URL, so local files and inline data are refused rather than sent as an empty URL.
LlmResult<std::string> transcription_audio(const TranscriptionRequest& request) {
  // A non-empty audio_url wins, and audio_source is then not looked at.
  if (!request.audio_url.empty()) return request.audio_url;
  if (request.audio_source) {
    if (const auto* url = request.audio_source->get_if<llm::ImageSource::Url>()) return url->url;
    // A file id is used as the URL only when the file belongs to fal; an id from another provider
    // falls through to the validation error below.
    if (const auto* file = request.audio_source->get_if<llm::ImageSource::ProviderFile>();
        file && file->provider == llm::ProviderId::Fal)
      return file->id;
  }
  return std::unexpected(TravikError::validation(
      "fal transcription needs the audio as a URL (audio_url); a local file or base64 audio cannot be sent — "
      "upload it first (for example to fal storage) and pass its URL",
      std::string("audio_url")));
}

}  // namespace

// The common path of the typed operations: submit to the queue, poll until the job is complete,
// then pack its output. The request is held by value because the coroutine reads it again after
// its first suspension.
asio::awaitable<LlmResult<ComputeResult>> FalProvider::run_with_poll_limit(ComputeRequest request,
                                                                           std::uint32_t max_polls) const {
  const QueueAccess access = queue_access();
  auto submitted = co_await queue_submit(access, request.model, std::move(request.input), std::move(request.webhook));
  if (!submitted) co_return std::unexpected(submitted.error());
  // The model can still be read here because only the input and the webhook were moved into the
  // submission. The handle is built after the submission succeeded, so its time is taken after the
  // service's answer.
  JobHandle job{submitted->request_id, std::string(kProviderName), request.model, wide_now()};
  TRAVIK_DEBUG(kDiagTarget, "fal compute job submitted through run", diag::field("request_id", job.id),
               diag::field("model", job.model));
  // Named, not a braced temporary in the co_await: g++ 12 destroys such temporaries twice.
  PollTarget target{job.model, job.id, std::move(submitted->status_url), std::move(submitted->response_url)};
  // Polling uses the status and response URLs that the submission returned, whereas await_job has
  // only the model and the id to go by.
  auto wait = co_await poll_until_complete(access, std::move(target), poll_interval_, max_polls);
  if (!wait) co_return std::unexpected(wait.error());
  // The empty value is the cost: a job run this way carries none, so the typed results built from
  // it have none either.
  co_return ComputeResult{std::move(job), std::move(wait->output), wait->timing, std::nullopt,
                          std::move(wait->metadata)};
}

// Asks the queue once and does not wait. An error result means the query failed; a job that itself
// failed is a successful answer holding JobStatus::failed.
asio::awaitable<LlmResult<JobStatus>> FalProvider::job_status(JobHandle job) const {
  auto answer = co_await queue_status(queue_access(), job.model, job.id);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status == "IN_QUEUE") co_return JobStatus::queued();
  if (answer->status == "IN_PROGRESS") co_return JobStatus::running();
  if (answer->status == "COMPLETED") {
    // A completed job may still carry an error, so this is tested before reporting success. The
    // API key is removed from the text first, in case the service quoted it.
    if (answer->error) co_return JobStatus::failed(llm::provider_error::redact_secret(*answer->error, api_key_));
    co_return JobStatus::completed();
  }
  TRAVIK_WARN(kDiagTarget, "fal queue status unknown; treated as queued", diag::field("status", answer->status));
  // An unknown status counts as unfinished, so a caller that checks repeatedly goes on checking
  // instead of giving the job up.
  co_return JobStatus::queued();
}

asio::awaitable<LlmResult<void>> FalProvider::cancel_job(JobHandle job) const {
  co_return co_await queue_cancel(queue_access(), job.model, job.id);
}

// Returns as soon as the job is queued. The handle is what job_status, cancel_job and await_job
// need later, possibly on another provider object with the same access.
asio::awaitable<LlmResult<JobHandle>> FalProvider::submit_job(ComputeRequest request) const {
  auto submitted =
      co_await queue_submit(queue_access(), request.model, std::move(request.input), std::move(request.webhook));
  if (!submitted) co_return std::unexpected(submitted.error());
  TRAVIK_DEBUG(kDiagTarget, "fal compute job submitted", diag::field("request_id", submitted->request_id),
               diag::field("model", request.model));
  // The id and model are moved only now, because the log entry above still reads them.
  co_return JobHandle{std::move(submitted->request_id), std::string(kProviderName), std::move(request.model),
                      wide_now()};
}

asio::awaitable<LlmResult<ComputeResult>> FalProvider::await_job(JobHandle job) const {
  // A handle holds no queue URLs, so both are left empty. Model and id are copied because the job
  // itself is moved into the result at the end.
  PollTarget target{job.model, job.id, {}, {}};
  // The limit is fixed at 300 polls, so a video job awaited by its handle gets a quarter of the
  // 1200 that the video operations allow.
  auto wait = co_await poll_until_complete(queue_access(), std::move(target), poll_interval_, 300);
  if (!wait) co_return std::unexpected(wait.error());
  co_return ComputeResult{std::move(job), std::move(wait->output), wait->timing, std::nullopt,
                          std::move(wait->metadata)};
}

asio::awaitable<LlmResult<ImageResult>> FalProvider::generate_image(ImageRequest request) const {
  Json body = Json::object();
  body["prompt"] = request.prompt;
  // The size is sent only when both sides are known; a width alone is dropped. The nested braces
  // build an object such as {"width": 1024, "height": 768}.
  if (request.width && request.height) body["image_size"] = {{"width", *request.width}, {"height", *request.height}};
  if (request.num_images) body["num_images"] = *request.num_images;
  if (request.negative_prompt) body["negative_prompt"] = *request.negative_prompt;
  merge_parameters(body, request.parameters);
  // The empty last field means no webhook: this coroutine waits for the output itself.
  ComputeRequest job_request{app_of(request.model, "fal-ai/flux/schnell"), std::move(body), {}};
  auto job = co_await run_with_poll_limit(std::move(job_request), 300);
  if (!job) co_return std::unexpected(job.error());
  auto images = read_image_output(job->output.get());
  if (!images) co_return std::unexpected(images.error());
  ImageResult result;
  // The count is taken before the images are moved out on the next statement, and is capped so
  // that it cannot wrap in 32 bits.
  result.image_count =
      static_cast<std::uint32_t>(std::min<std::size_t>(images->size(), std::numeric_limits<std::uint32_t>::max()));
  result.images = std::move(*images);
  co_return with_job(std::move(result), *job);
}

// The scale is always sent, unlike the optional fields of other operations, and a non-finite scale
// is sent as null. The variants below reuse this method and differ only in the default
// application.
asio::awaitable<LlmResult<ImageResult>> FalProvider::upscale_image(UpscaleRequest request) const {
  Json body = Json::object();
  body["image_url"] = request.image_url;
  body["scale"] = widened_number(request.scale);
  merge_parameters(body, request.parameters);
  ComputeRequest job_request{app_of(request.model, "fal-ai/esrgan"), std::move(body), {}};
  auto job = co_await run_with_poll_limit(std::move(job_request), 300);
  if (!job) co_return std::unexpected(job.error());
  co_return with_one_output(*job, read_upscale_output(job->output.get()), &ImageResult::images);
}

asio::awaitable<LlmResult<ImageResult>> FalProvider::upscale_image_aura(UpscaleRequest request) const {
  // Filling the model in before delegating keeps upscale_image from applying its own default; a
  // model named by the caller is kept.
  if (!request.model) request.model = "fal-ai/aura-sr";
  co_return co_await upscale_image(std::move(request));
}

asio::awaitable<LlmResult<ImageResult>> FalProvider::upscale_image_clarity(UpscaleRequest request) const {
  if (!request.model) request.model = "fal-ai/clarity-upscaler";
  co_return co_await upscale_image(std::move(request));
}

asio::awaitable<LlmResult<ImageResult>> FalProvider::upscale_image_creative(UpscaleRequest request) const {
  if (!request.model) request.model = "fal-ai/creative-upscaler";
  co_return co_await upscale_image(std::move(request));
}

// Same course as an upscale, but with its own reader, which also evens out a missing URL and the
// metadata.
asio::awaitable<LlmResult<ImageResult>> FalProvider::remove_background(BackgroundRemovalRequest request) const {
  Json body = Json::object();
  body["image_url"] = request.image_url;
  merge_parameters(body, request.parameters);
  ComputeRequest job_request{app_of(request.model, "fal-ai/birefnet"), std::move(body), {}};
  auto job = co_await run_with_poll_limit(std::move(job_request), 300);
  if (!job) co_return std::unexpected(job.error());
  co_return with_one_output(*job, read_background_output(job->output.get()), &ImageResult::images);
}

asio::awaitable<LlmResult<VideoResult>> FalProvider::text_to_video(VideoRequest request) const {
  Json body = video_body(request, false);
  ComputeRequest job_request{app_of(request.model, "fal-ai/minimax/video-01"), std::move(body), {}};
  // Video jobs get 1200 polls, four times the 300 allowed for images, at the same poll interval.
  auto job = co_await run_with_poll_limit(std::move(job_request), 1200);
  if (!job) co_return std::unexpected(job.error());
  co_return with_one_output(*job, read_video_output(job->output.get()), &VideoResult::videos);
}

asio::awaitable<LlmResult<VideoResult>> FalProvider::image_to_video(VideoRequest request) const {
  // Checked before anything is submitted, so a missing image costs no job. An image_url given only
  // in the parameters does not satisfy this check.
  if (!request.image_url)
    co_return std::unexpected(
        TravikError::validation("image_url is required for image-to-video", std::string("image_url")));
  Json body = video_body(request, true);
  ComputeRequest job_request{app_of(request.model, "fal-ai/kling-video/v2.1/pro/image-to-video"), std::move(body), {}};
  auto job = co_await run_with_poll_limit(std::move(job_request), 1200);
  if (!job) co_return std::unexpected(job.error());
  co_return with_one_output(*job, read_video_output(job->output.get()), &VideoResult::videos);
}

// Only the text is always sent; voice, language and speed are left out when unset, so the
// application's own defaults hold.
asio::awaitable<LlmResult<AudioResult>> FalProvider::text_to_speech(SpeechRequest request) const {
  Json body = Json::object();
  body["text"] = request.text;
  if (request.voice) body["voice"] = *request.voice;
  if (request.voice_url) body["voice_url"] = *request.voice_url;
  if (request.language) body["language"] = *request.language;
  if (request.speed) body["speed"] = widened_number(*request.speed);
  merge_parameters(body, request.parameters);
  ComputeRequest job_request{app_of(request.model, "fal-ai/kokoro"), std::move(body), {}};
  auto job = co_await run_with_poll_limit(std::move(job_request), 240);
  if (!job) co_return std::unexpected(job.error());
  co_return with_one_output(*job, read_audio_output(job->output.get()), &AudioResult::audio);
}

asio::awaitable<LlmResult<AudioResult>> FalProvider::generate_music(MusicRequest request) const {
  Json body = music_body(request);
  ComputeRequest job_request{app_of(request.model, "fal-ai/stable-audio"), std::move(body), {}};
  auto job = co_await run_with_poll_limit(std::move(job_request), 300);
  if (!job) co_return std::unexpected(job.error());
  co_return with_one_output(*job, read_audio_output(job->output.get()), &AudioResult::audio);
}

asio::awaitable<LlmResult<AudioResult>> FalProvider::generate_sfx(MusicRequest request) const {
  // Sound effects share the music operation entirely, including its default application, body and
  // poll limit.
  co_return co_await generate_music(std::move(request));
}

asio::awaitable<LlmResult<TranscriptionResult>> FalProvider::transcribe_audio(TranscriptionRequest request) const {
  // The audio is settled first, so a request without a usable URL fails before a job is submitted.
  auto audio = transcription_audio(request);
  if (!audio) co_return std::unexpected(audio.error());
  Json body = Json::object();
  body["audio_url"] = std::move(*audio);
  if (request.language) body["language"] = *request.language;
  // The key is sent only when diarization is asked for; false leaves it out rather than sending
  // false.
  if (request.diarize) body["diarize"] = true;
  merge_parameters(body, request.parameters);
  ComputeRequest job_request{app_of(request.model, "fal-ai/whisper"), std::move(body), {}};
  auto job = co_await run_with_poll_limit(std::move(job_request), 300);
  if (!job) co_return std::unexpected(job.error());
  auto transcript = read_transcript_output(job->output.get());
  if (!transcript) co_return std::unexpected(transcript.error());
  // The reader has already built the whole typed result, so it only needs the job's data, not
  // with_one_output.
  co_return with_job(std::move(*transcript), *job);
}

asio::awaitable<LlmResult<ThreeDResult>> FalProvider::generate_3d(ThreeDRequest request) const {
  Json body = Json::object();
  // The prompt is sent even when an image is given, and even if it is empty.
  body["prompt"] = request.prompt;
  if (request.image_url) body["image_url"] = *request.image_url;
  if (request.format) body["output_format"] = *request.format;
  merge_parameters(body, request.parameters);
  ComputeRequest job_request{app_of(request.model, "fal-ai/triposr"), std::move(body), {}};
  auto job = co_await run_with_poll_limit(std::move(job_request), 300);
  if (!job) co_return std::unexpected(job.error());
  co_return with_one_output(*job, read_threed_output(job->output.get()), &ThreeDResult::models);
}

}  // namespace travik::compute::fal
