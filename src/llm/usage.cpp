/*
 * Holds the JSON field table of RequestTiming, built on first use and then shared by every caller.
 */
#include "llm/usage.h"

#include "base/json/record.h"

namespace travik::llm {

const json::RecordSpec& RequestTiming::json_spec() {
  using json::field;
  // No field carries a flag, so none of the three is marked as one that may be left out.
  static const json::RecordSpec spec("struct RequestTiming", {
                                                                 field<&RequestTiming::queue_ms>("queue_ms"),
                                                                 field<&RequestTiming::execution_ms>("execution_ms"),
                                                                 field<&RequestTiming::total_ms>("total_ms"),
                                                             });
  return spec;
}

}  // namespace travik::llm
