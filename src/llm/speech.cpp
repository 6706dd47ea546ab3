// The field lists of the speech records.
#include "llm/speech.h"

#include "base/json/record.h"

namespace travik::llm {

using json::field;
using json::kDefault;
using json::kSkipNone;
using json::RecordSpec;

// The table is built on the first call and lives until the process ends, so callers may keep the
// returned reference. C++ guarantees that threads racing on that first call construct it once.
const RecordSpec& SpeechRequest::json_spec() {
  using R = SpeechRequest;
  // Each entry ties a member to its JSON key, so a member can be renamed without changing the
  // JSON. The std::optional fields carry kSkipNone, which leaves an unset one out; parameters is a
  // plain BoxedJson and takes kDefault instead.
  static const RecordSpec spec("struct SpeechRequest", {
                                                           field<&R::text>("text"),
                                                           field<&R::voice>("voice", kSkipNone),
                                                           field<&R::voice_url>("voice_url", kSkipNone),
                                                           field<&R::language>("language", kSkipNone),
                                                           field<&R::speed>("speed", kSkipNone),
                                                           field<&R::model>("model", kSkipNone),
                                                           field<&R::parameters>("parameters", kDefault),
                                                       });
  return spec;
}

const RecordSpec& AudioResult::json_spec() {
  using R = AudioResult;
  // Flags are chosen per field: audio, timing and metadata carry none, cost may be left out, and
  // usage combines both flags with a bitwise or.
  static const RecordSpec spec("struct AudioResult", {
                                                         field<&R::audio>("audio"),
                                                         field<&R::timing>("timing"),
                                                         field<&R::cost>("cost", kSkipNone),
                                                         field<&R::usage>("usage", kSkipNone | kDefault),
                                                         field<&R::audio_seconds>("audio_seconds", kDefault),
                                                         field<&R::metadata>("metadata"),
                                                     });
  return spec;
}

}  // namespace travik::llm
