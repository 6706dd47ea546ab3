#pragma once
// A direct reader of the chunk lines most OpenAI-format streams send: one object with at most one choice whose
// delta carries text, its strings free of escapes, no tool calls, no usage. It reads such a line with no
// decoder, so the common chunk costs one scan of its text. Anything else is left to the record reader
// (sse_records.h), which reads every line this one accepts to the same record and is the only one to report
// errors: a line this reader declines may still be valid, and an invalid one is always declined.

#include <string_view>

#include "llm/providers/openai/sse_records.h"

namespace travik::llm::providers::sse {

// Reads `text` (well-formed UTF-8) into `out` when it has the common shape and returns true; returns false,
// leaving `out` in no particular state, when it has not. Strings already in `out` keep their room.
[[nodiscard]] bool read_common_chunk(std::string_view text, OaiStreamChunk& out);

}  // namespace travik::llm::providers::sse
