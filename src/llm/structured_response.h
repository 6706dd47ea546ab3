#pragma once
// StructuredResponse: the value a typed structured-extraction entry point returns: the extracted JSON value
// with the model, usage, cost, timing and metadata of the call. Built from Python only; no trace, citations or
// artifacts are ever filled in, though the record holds them like a completion response does.

#include <optional>
#include <string>
#include <vector>

#include "base/json/boxed_json.h"
#include "llm/artifact.h"
#include "llm/citation.h"
#include "llm/reasoning.h"
#include "llm/usage.h"

namespace travik::llm {

struct StructuredResponse {
  BoxedJson data;  // null when none
  std::string model;
  std::optional<TokenUsage> usage;
  std::optional<double> cost;  // US dollars
  std::optional<RequestTiming> timing;
  BoxedJson metadata;  // null when none
  std::optional<ReasoningTrace> reasoning;
  std::vector<Citation> citations;
  std::vector<Artifact> artifacts;
};

}  // namespace travik::llm
