// The field lists of the typed requests.
#include "compute/requests.h"

#include "base/json/record.h"

namespace travik::compute {

using json::field;
using json::kDefault;
using json::kSkipNone;
using json::RecordSpec;

// Tells the JSON layer how each media request maps to keys, as one ordered list of key and member
// pairs per record. A json_spec() builds its list on the first call, in a function-local static
// that C++ initialises once even when threads race, and returns a reference to that same object
// from then on. An entry without a flag is a key the input must have, kSkipNone leaves an absent
// optional out of the output, and kDefault lets a missing key read as the default while the field
// is still written. Entry order counts, since the array form is read by position.
const RecordSpec& ImageRequest::json_spec() {
  using R = ImageRequest;
  // A request with prompt "cat", width 512 and nothing else is written with three keys: parameters
  // (null), prompt and width. In the array form parameters is the seventh value, so a new entry
  // placed before it would shift how existing arrays are read.
  static const RecordSpec spec("struct ImageRequest", {
                                                          field<&R::prompt>("prompt"),
                                                          field<&R::negative_prompt>("negative_prompt", kSkipNone),
                                                          field<&R::width>("width", kSkipNone),
                                                          field<&R::height>("height", kSkipNone),
                                                          field<&R::num_images>("num_images", kSkipNone),
                                                          field<&R::model>("model", kSkipNone),
                                                          field<&R::parameters>("parameters", kDefault),
                                                      });
  return spec;
}

const RecordSpec& UpscaleRequest::json_spec() {
  using R = UpscaleRequest;
  // The scale member starts at 0, but its entry has no kDefault, so input without the key is
  // refused instead of read as a factor of 0. The float is widened on writing, so 1.1 comes out as
  // about 1.100000023841858.
  static const RecordSpec spec("struct UpscaleRequest", {
                                                            field<&R::image_url>("image_url"),
                                                            field<&R::scale>("scale"),
                                                            field<&R::model>("model", kSkipNone),
                                                            field<&R::parameters>("parameters", kDefault),
                                                        });
  return spec;
}

const RecordSpec& VideoRequest::json_spec() {
  using R = VideoRequest;
  // Text-to-video and image-to-video share this record, which is why image_url may be absent while
  // prompt may not. The array order differs from ImageRequest: negative_prompt is fourth here and
  // second there, so arrays of the two are not interchangeable.
  static const RecordSpec spec("struct VideoRequest", {
                                                          field<&R::prompt>("prompt"),
                                                          field<&R::image_url>("image_url", kSkipNone),
                                                          field<&R::duration_seconds>("duration_seconds", kSkipNone),
                                                          field<&R::negative_prompt>("negative_prompt", kSkipNone),
                                                          field<&R::width>("width", kSkipNone),
                                                          field<&R::height>("height", kSkipNone),
                                                          field<&R::model>("model", kSkipNone),
                                                          field<&R::parameters>("parameters", kDefault),
                                                      });
  return spec;
}

const RecordSpec& MusicRequest::json_spec() {
  using R = MusicRequest;
  // An absent duration_seconds leaves no key at all, which keeps "no length requested" apart from
  // an explicit 0.
  static const RecordSpec spec("struct MusicRequest", {
                                                          field<&R::prompt>("prompt"),
                                                          field<&R::duration_seconds>("duration_seconds", kSkipNone),
                                                          field<&R::model>("model", kSkipNone),
                                                          field<&R::parameters>("parameters", kDefault),
                                                      });
  return spec;
}

const RecordSpec& TranscriptionRequest::json_spec() {
  using R = TranscriptionRequest;
  // A plain bool has no absent state, so diarize takes kDefault: a missing key reads as false, and
  // false is still written out. The audio_url key stays required even when audio_source carries
  // the audio for a local backend.
  static const RecordSpec spec("struct TranscriptionRequest", {
                                                                  field<&R::audio_url>("audio_url"),
                                                                  field<&R::audio_source>("audio_source", kSkipNone),
                                                                  field<&R::language>("language", kSkipNone),
                                                                  field<&R::diarize>("diarize", kDefault),
                                                                  field<&R::model>("model", kSkipNone),
                                                                  field<&R::parameters>("parameters", kDefault),
                                                              });
  return spec;
}

const RecordSpec& ThreeDRequest::json_spec() {
  using R = ThreeDRequest;
  // Here prompt has kDefault, unlike in the other requests with a prompt, so a job driven by an
  // image alone can omit it; it then reads as an empty string and is written back as "". No entry
  // is mandatory, so the list does not itself check that a prompt or an image was given.
  static const RecordSpec spec("struct ThreeDRequest", {
                                                           field<&R::prompt>("prompt", kDefault),
                                                           field<&R::image_url>("image_url", kSkipNone),
                                                           field<&R::format>("format", kSkipNone),
                                                           field<&R::model>("model", kSkipNone),
                                                           field<&R::parameters>("parameters", kDefault),
                                                       });
  return spec;
}

const RecordSpec& BackgroundRemovalRequest::json_spec() {
  using R = BackgroundRemovalRequest;
  // Only image_url must be present; the array form has three places, with parameters last.
  static const RecordSpec spec("struct BackgroundRemovalRequest", {
                                                                      field<&R::image_url>("image_url"),
                                                                      field<&R::model>("model", kSkipNone),
                                                                      field<&R::parameters>("parameters", kDefault),
                                                                  });
  return spec;
}

const RecordSpec& VoiceCloneRequest::json_spec() {
  using R = VoiceCloneRequest;
  // This request has no model entry, so language comes third, straight after the two required
  // keys, and a provider-specific choice has to travel in parameters.
  static const RecordSpec spec("struct VoiceCloneRequest", {
                                                               field<&R::name>("name"),
                                                               field<&R::reference_urls>("reference_urls"),
                                                               field<&R::language>("language", kSkipNone),
                                                               field<&R::description>("description", kSkipNone),
                                                               field<&R::parameters>("parameters", kDefault),
                                                           });
  return spec;
}

}  // namespace travik::compute
