#pragma once
// ReasoningTrace: the chain-of-thought text of models that expose one, with its provider handle.
//
// JSON: {"text", "signature", "redacted", "effort"}; "text" and "redacted" required, the two optional
// texts absent when missing or null; or an array of all four. Written with all four keys.

#include <optional>
#include <string>

#include "base/json/record_fwd.h"

namespace travik::llm {

struct ReasoningTrace {
  std::string text;
  std::optional<std::string> signature;  // the provider's signature or redaction handle
  bool redacted = false;
  std::optional<std::string> effort;  // "low", "medium", "high", "max", ... as the provider says

  friend bool operator==(const ReasoningTrace&, const ReasoningTrace&) = default;
  static const json::RecordSpec& json_spec();
};

}  // namespace travik::llm
