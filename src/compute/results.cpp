// The field lists of the typed results, the transcript segment and the voice handle.
#include "compute/results.h"

#include "base/json/record.h"

namespace travik::compute {

using json::field;
using json::kDefault;
using json::kSkipNone;
using json::RecordSpec;

// Maps the media results, the transcript segment and the voice handle to JSON keys, so that
// answers from providers in a host language can be read and results written by the same lists.
// Each list is built once, on the first call of its json_spec(), and shared by reference
// afterwards. The outputs and metadata carry no flag and must be present, cost and usage may be
// missing, and the counters fall back to their defaults. Array input is matched by position, so
// entries must keep their order.
const RecordSpec& ImageResult::json_spec() {
  using R = ImageResult;
  // The count is not derived from the list: an answer with two images and no image_count reads as
  // image_count 0. A provider that wants its images counted has to send the number.
  static const RecordSpec spec("struct ImageResult", {
                                                         field<&R::images>("images"),
                                                         field<&R::timing>("timing"),
                                                         field<&R::cost>("cost", kSkipNone),
                                                         field<&R::usage>("usage", kSkipNone | kDefault),
                                                         field<&R::image_count>("image_count", kDefault),
                                                         field<&R::metadata>("metadata"),
                                                     });
  return spec;
}

const RecordSpec& VideoResult::json_spec() {
  using R = VideoResult;
  // A missing video_seconds reads as 0 and is then written as 0, so after a round trip an
  // unreported length looks the same as a reported zero.
  static const RecordSpec spec("struct VideoResult", {
                                                         field<&R::videos>("videos"),
                                                         field<&R::timing>("timing"),
                                                         field<&R::cost>("cost", kSkipNone),
                                                         field<&R::usage>("usage", kSkipNone | kDefault),
                                                         field<&R::video_seconds>("video_seconds", kDefault),
                                                         field<&R::metadata>("metadata"),
                                                     });
  return spec;
}

const RecordSpec& ThreeDResult::json_spec() {
  using R = ThreeDResult;
  // There is no counter here, so metadata is the fifth array value, not the sixth as in the image
  // and video results. The key "models" holds the generated 3D outputs and is unrelated to the
  // "model" key of the requests.
  static const RecordSpec spec("struct ThreeDResult", {
                                                          field<&R::models>("models"),
                                                          field<&R::timing>("timing"),
                                                          field<&R::cost>("cost", kSkipNone),
                                                          field<&R::usage>("usage", kSkipNone | kDefault),
                                                          field<&R::metadata>("metadata"),
                                                      });
  return spec;
}

const RecordSpec& TranscriptionSegment::json_spec() {
  using R = TranscriptionSegment;
  // Both times are required although the members start at 0, so a segment that lacks start or end
  // is refused, not placed at the beginning of the audio. A segment without a speaker is written
  // with three keys.
  static const RecordSpec spec("struct TranscriptionSegment", {
                                                                  field<&R::text>("text"),
                                                                  field<&R::start>("start"),
                                                                  field<&R::end>("end"),
                                                                  field<&R::speaker>("speaker", kSkipNone),
                                                              });
  return spec;
}

const RecordSpec& TranscriptionResult::json_spec() {
  using R = TranscriptionResult;
  // The language entry sits before timing, which makes timing the fourth array value here but the
  // second in the other results. The segments key is required, so a provider with no segments
  // sends an empty array.
  static const RecordSpec spec("struct TranscriptionResult", {
                                                                 field<&R::text>("text"),
                                                                 field<&R::segments>("segments"),
                                                                 field<&R::language>("language", kSkipNone),
                                                                 field<&R::timing>("timing"),
                                                                 field<&R::cost>("cost", kSkipNone),
                                                                 field<&R::usage>("usage", kSkipNone | kDefault),
                                                                 field<&R::audio_seconds>("audio_seconds", kDefault),
                                                                 field<&R::metadata>("metadata"),
                                                             });
  return spec;
}

const RecordSpec& VoiceHandle::json_spec() {
  using R = VoiceHandle;
  // A handle returned by cloning or listing is later passed back for deletion, so id, name and
  // provider are required and survive the trip through JSON. An unknown language or description
  // leaves no key, while metadata must be there even when null.
  static const RecordSpec spec("struct VoiceHandle", {
                                                         field<&R::id>("id"),
                                                         field<&R::name>("name"),
                                                         field<&R::provider>("provider"),
                                                         field<&R::language>("language", kSkipNone),
                                                         field<&R::description>("description", kSkipNone),
                                                         field<&R::metadata>("metadata"),
                                                     });
  return spec;
}

}  // namespace travik::compute
