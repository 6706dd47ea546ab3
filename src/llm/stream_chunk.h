#pragma once
// StreamChunk: one increment of a streamed completion, as the provider stream readers produce it and
// the stream bindings hand it on. It has no JSON form of its own: Python receives each chunk as a dict
// built by the binding layer.

#include <optional>
#include <string>
#include <vector>

#include "llm/artifact.h"
#include "llm/citation.h"
#include "llm/tool.h"
#include "llm/usage.h"

namespace travik::llm {

struct StreamChunk {
  std::optional<std::string> delta;            // text added by this chunk
  std::vector<ToolCall> tool_calls;            // calls that arrived with this chunk
  std::optional<std::string> finish_reason;    // the provider's raw text; set on the terminal chunk
  std::optional<std::string> reasoning_delta;  // reasoning text added by this chunk
  std::vector<Citation> citations;
  std::vector<Artifact> artifacts;
  // The stream's token counts and their price, on the chunk that reports them (usually the last). Not
  // part of the chunk's Python dict: they reach usage recording (decorators/usage_recording.h).
  std::optional<TokenUsage> usage;
  std::optional<double> cost;  // US dollars

  friend bool operator==(const StreamChunk&, const StreamChunk&) = default;
};

}  // namespace travik::llm
