#pragma once
// Finding artifacts in answer text: fenced blocks (```tag ... ```) first, then raw <svg> elements
// outside those blocks. Runs only when called; responses are never scanned automatically.

#include <string_view>
#include <vector>

#include "llm/artifact.h"

namespace travik::llm {

// Pass 1 yields one artifact per closed fenced block, in the order of the opening fences: the tag
// (info text trimmed of Unicode white space, compared ASCII-case-insensitively and whole) picks
// svg, html, md/markdown, mermaid, tex/latex, else a code block with the tag as written. A closing
// fence must follow a line feed directly. Pass 2 appends each "<svg" ... first "</svg>" whose start
// lies outside every closed block. Never fails; pure, safe on any thread.
std::vector<Artifact> extract_inline_artifacts(std::string_view text);

}  // namespace travik::llm
