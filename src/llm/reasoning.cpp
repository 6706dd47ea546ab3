/*
 * Ties the four JSON keys of ReasoningTrace to its members in one RecordSpec. It is built on the
 * first call and lives until the program ends, so callers may keep the reference.
 */
#include "llm/reasoning.h"

#include "base/json/record.h"

namespace travik::llm {

const json::RecordSpec& ReasoningTrace::json_spec() {
  static const json::RecordSpec spec("struct ReasoningTrace", {
                                                                  json::field<&ReasoningTrace::text>("text"),
                                                                  json::field<&ReasoningTrace::signature>("signature"),
                                                                  json::field<&ReasoningTrace::redacted>("redacted"),
                                                                  json::field<&ReasoningTrace::effort>("effort"),
                                                              });
  return spec;
}

}  // namespace travik::llm
