// The compute records: the JSON form of the typed requests (keys in byte order as a value, widened floats,
// parameters always written), the reading tables of requests, results and voice handles with their exact texts,
// and the job status kinds.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "compute/job.h"
#include "compute/requests.h"
#include "compute/results.h"
#include "llm/error.h"
#include "support/record_cases.h"

namespace travik::compute {
namespace {

using testing::Case;
using testing::read_value;

// Goes through a Json value, where object keys are sorted, instead of writing the record straight
// to text. That is why the order here differs from the declaration order seen in the reading
// tables.
template <class T>
std::string value_text(const T& record) {
  Json value;
  EXPECT_TRUE(json::to_json_value(record, value));
  return json::write_json_text(value);
}

TEST(ComputeRequests, WrittenAsValuesWithSortedKeys) {
  // Unset optional fields are left out, while `parameters` is written as null even when nobody set
  // it.
  ImageRequest prompt_only{.prompt = "a cat"};
  EXPECT_EQ(value_text(prompt_only), R"({"parameters":null,"prompt":"a cat"})");

  // Sorting reaches into nested objects as well: z before a and y before b in the input come out
  // as a, z and b, y.
  ImageRequest image{.prompt = "p",
                     .negative_prompt = "n",
                     .width = 512,
                     .height = 256,
                     .num_images = 2,
                     .model = "m",
                     .parameters = Json::parse(R"({"z":1,"a":{"y":2,"b":3}})")};
  EXPECT_EQ(value_text(image),
            R"({"height":256,"model":"m","negative_prompt":"n","num_images":2,"parameters":{"a":{"b":3,"y":2},"z":1},)"
            R"("prompt":"p","width":512})");
  // The float is widened to double before it is printed, so 1.1f shows the digits of its nearest
  // float value, 1.100000023841858. The 0.7f below does the same, while 1.25f is exact in binary
  // and stays 1.25.
  EXPECT_EQ(value_text(UpscaleRequest{.image_url = "u", .scale = 1.1f}),
            R"({"image_url":"u","parameters":null,"scale":1.100000023841858})");
  EXPECT_EQ(value_text(VideoRequest{.prompt = "v", .duration_seconds = 0.7f}),
            R"({"duration_seconds":0.699999988079071,"parameters":null,"prompt":"v"})");
  EXPECT_EQ(value_text(SpeechRequest{.text = "hi", .voice = "af", .speed = 1.25f}),
            R"({"parameters":null,"speed":1.25,"text":"hi","voice":"af"})");
  EXPECT_EQ(value_text(MusicRequest{.prompt = "drums"}), R"({"parameters":null,"prompt":"drums"})");
  // `diarize` is a plain bool and is written even when false; the unset `audio_source` is omitted.
  EXPECT_EQ(value_text(TranscriptionRequest{.audio_url = "a.wav"}),
            R"({"audio_url":"a.wav","diarize":false,"parameters":null})");
  // `audio_url` is a plain string, so it is still written, as "", when the audio comes from a file
  // source.
  EXPECT_EQ(value_text(TranscriptionRequest{.audio_source = llm::MediaSource::file("/t/a.wav"), .diarize = true}),
            R"({"audio_source":{"path":"/t/a.wav","type":"file"},"audio_url":"","diarize":true,"parameters":null})");
  EXPECT_EQ(value_text(ThreeDRequest{}), R"({"parameters":null,"prompt":""})");
  EXPECT_EQ(value_text(BackgroundRemovalRequest{.image_url = "i"}), R"({"image_url":"i","parameters":null})");
  EXPECT_EQ(value_text(VoiceCloneRequest{.name = "n", .reference_urls = {"a", "b"}, .description = "d"}),
            R"({"description":"d","name":"n","parameters":null,"reference_urls":["a","b"]})");
}

TEST(ComputeRequests, ReadingTable) {
  // read_value gives "ok " plus the record written back in declaration order, or the error text. A
  // null width reads like an absent one and unknown keys are skipped. 4294967296 is 2^32, one more
  // than a u32 can hold. The array form is positional: it needs all seven elements, optional ones
  // included, and refuses an eighth with a different text.
  const std::vector<Case> image = {
      {R"({"prompt":"p"})", R"(ok {"prompt":"p","parameters":null})"},
      {R"({"prompt":"p","width":null,"extra":1})", R"(ok {"prompt":"p","parameters":null})"},
      {R"({"width":1})", "missing field `prompt`"},
      {R"({"prompt":"p","width":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"prompt":"p","width":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"(["p"])", "invalid length 1, expected struct ImageRequest with 7 elements"},
      {R"(["p",null,null,null,null,null,{"k":1}])", R"(ok {"prompt":"p","parameters":{"k":1}})"},
      {R"(["p",null,null,null,null,null,null,1])", "invalid length 8, expected fewer elements in array"},
      {R"("p")", R"(invalid type: string "p", expected struct ImageRequest)"},
  };
  for (const Case& c : image) EXPECT_EQ(read_value<ImageRequest>(c.input), c.expected) << c.input;
  // `scale` has no default, unlike the `prompt` of ThreeDRequest below, which may be absent and
  // then reads as "".
  EXPECT_EQ(read_value<UpscaleRequest>(R"({"image_url":"u"})"), "missing field `scale`");
  EXPECT_EQ(read_value<UpscaleRequest>("[]"), "invalid length 0, expected struct UpscaleRequest with 4 elements");
  EXPECT_EQ(read_value<ThreeDRequest>("{}"), R"(ok {"prompt":"","parameters":null})");
  EXPECT_EQ(read_value<TranscriptionRequest>(R"({"audio_url":"a"})"),
            R"(ok {"audio_url":"a","diarize":false,"parameters":null})");
  // The first 24 characters reach just past the quoted name and the comma, so the list of known
  // variants that follows is not pinned here.
  EXPECT_EQ(read_value<TranscriptionRequest>(R"({"audio_url":"a","audio_source":{"type":"ftp"}})").substr(0, 24),
            "unknown variant `ftp`, e");
  // A single string is not accepted as a list of one.
  EXPECT_EQ(read_value<VoiceCloneRequest>(R"({"name":"n","reference_urls":"a"})"),
            R"(invalid type: string "a", expected a sequence)");
  EXPECT_EQ(read_value<BackgroundRemovalRequest>("7"),
            "invalid type: integer `7`, expected struct BackgroundRemovalRequest");
  // The element counts in these texts equal the number of fields in the record, so adding or
  // removing a field changes the expected text here.
  EXPECT_EQ(read_value<SpeechRequest>("[]"), "invalid length 0, expected struct SpeechRequest with 7 elements");
  EXPECT_EQ(read_value<MusicRequest>("[]"), "invalid length 0, expected struct MusicRequest with 4 elements");
  EXPECT_EQ(read_value<VideoRequest>("[]"), "invalid length 0, expected struct VideoRequest with 8 elements");
  EXPECT_EQ(read_value<TranscriptionRequest>("[]"),
            "invalid length 0, expected struct TranscriptionRequest with 6 elements");
  EXPECT_EQ(read_value<VoiceCloneRequest>("[]"), "invalid length 0, expected struct VoiceCloneRequest with 5 elements");
}

TEST(ComputeResults, ReadingTable) {
  // Shared by the image cases as a complete timing object. All three of its keys are present, two
  // of them null, so it writes back unchanged.
  const std::string timing = R"("timing":{"queue_ms":null,"execution_ms":5,"total_ms":null})";
  // `image_count` may be absent and reads as 0, but `timing` and `metadata` must be present, even
  // if the metadata is only null. An unknown media type lists the accepted names in full, so a new
  // media type has to be added to this text.
  const std::vector<Case> image = {
      {R"({"images":[],)" + timing + R"(,"metadata":null})",
       R"(ok {"images":[],)" + timing + R"(,"image_count":0,"metadata":null})"},
      {R"({"images":[],"metadata":null})", "missing field `timing`"},
      {R"({"images":[],)" + timing + "}", "missing field `metadata`"},
      {R"({"images":[],)" + timing + R"(,"image_count":-2,"metadata":1})", "invalid value: integer `-2`, expected u32"},
      {R"({"images":[{"media":{"media_type":{"type":"tif"},"metadata":null}}],)" + timing + R"(,"metadata":1})",
       "unknown variant `tif`, expected one of `png`, `jpeg`, `web_p`, `gif`, `svg`, `bmp`, `tiff`, `avif`, `ico`, "
       "`mp4`, `web_m`, `mov`, `avi`, `mkv`, `mp3`, `wav`, `ogg`, `flac`, `aac`, `m4a`, `webm_audio`, `glb`, `gltf`, "
       "`obj`, `fbx`, `usdz`, `stl`, `ply`, `pdf`, `other`"},
      {"[[],{}]", "invalid length 2, expected struct ImageResult with 6 elements"},
      {"true", "invalid type: boolean `true`, expected struct ImageResult"},
  };
  for (const Case& c : image) EXPECT_EQ(read_value<ImageResult>(c.input), c.expected) << c.input;

  // Whole numbers are accepted for the f64 times and written back as 0.0 and 3.0; a quoted number
  // is refused. `speaker` may be absent or null in an object, yet the array form still needs its
  // slot, so three elements are too few and five too many.
  const std::vector<Case> segments = {
      {R"({"text":"hi","start":0,"end":3})", R"(ok {"text":"hi","start":0.0,"end":3.0})"},
      {R"({"text":"hi","start":0,"end":1.5,"speaker":null,"x":[]})", R"(ok {"text":"hi","start":0.0,"end":1.5})"},
      {R"({"text":"hi","start":0})", "missing field `end`"},
      {R"(["hi",0,1])", "invalid length 3, expected struct TranscriptionSegment with 4 elements"},
      {R"(["hi",0,1,"A",5])", "invalid length 5, expected fewer elements in array"},
      {R"({"text":"hi","start":"0","end":1})", R"(invalid type: string "0", expected f64)"},
      {"1", "invalid type: integer `1`, expected struct TranscriptionSegment"},
  };
  for (const Case& c : segments) EXPECT_EQ(read_value<TranscriptionSegment>(c.input), c.expected) << c.input;

  // `metadata` follows the same rule as in the image results: null is fine, absence is not. In the
  // array form the null fifth element belongs to an optional field and drops out of the written
  // record.
  const std::vector<Case> voices = {
      {R"({"id":"v","name":"n","provider":"p","metadata":null})",
       R"(ok {"id":"v","name":"n","provider":"p","metadata":null})"},
      {R"({"id":"v","name":"n","provider":"p"})", "missing field `metadata`"},
      {R"(["v","n","p",null,null])", "invalid length 5, expected struct VoiceHandle with 6 elements"},
      {R"(["v","n","p","en",null,{}])", R"(ok {"id":"v","name":"n","provider":"p","language":"en","metadata":{}})"},
  };
  for (const Case& c : voices) EXPECT_EQ(read_value<VoiceHandle>(c.input), c.expected) << c.input;

  // Read from text directly, because a parsed Json object keeps one entry per key and the
  // repetition would be lost. The duplicate is reported even though `name`, `provider` and
  // `metadata` are missing as well.
  EXPECT_EQ(json::from_json_text<VoiceHandle>(R"({"id":"v","id":"w"})").error().message(), "duplicate field `id`");
  EXPECT_EQ(read_value<VideoResult>("[]"), "invalid length 0, expected struct VideoResult with 6 elements");
  EXPECT_EQ(read_value<AudioResult>("[]"), "invalid length 0, expected struct AudioResult with 6 elements");
  EXPECT_EQ(read_value<ThreeDResult>("[]"), "invalid length 0, expected struct ThreeDResult with 5 elements");
  EXPECT_EQ(read_value<TranscriptionResult>("[]"),
            "invalid length 0, expected struct TranscriptionResult with 8 elements");
}

TEST(JobStatus, KindsAndEquality) {
  // Listed in the order of the kind enumeration and of kJobStatusKinds, because the loop uses one
  // index for all three. Reordering any of them alone fails the test.
  const std::vector<JobStatus> all = {JobStatus::queued(), JobStatus::running(), JobStatus::completed(),
                                      JobStatus::failed("boom"), JobStatus::cancelled()};
  for (std::size_t k = 0; k < all.size(); ++k) {
    EXPECT_EQ(all[k].kind_name(), kJobStatusKinds[k]);
    EXPECT_EQ(static_cast<std::size_t>(all[k].kind()), k);
  }
  // The failure message takes part in the comparison, so two failed jobs are equal only when their
  // messages match.
  EXPECT_EQ(JobStatus::failed("a"), JobStatus::failed("a"));
  EXPECT_NE(JobStatus::failed("a"), JobStatus::failed("b"));
  // Ties the job failure to the text a caller sees: the kind adds "job failed: " and the error
  // adds "compute error: ".
  EXPECT_EQ(llm::TravikError::compute(llm::ComputeErrorKind::job_failed("boom")).display(),
            "compute error: job failed: boom");
}

}  // namespace
}  // namespace travik::compute
