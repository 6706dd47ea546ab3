#pragma once
// The process-wide set of loaded encodings. Each encoding is built at most once per process and then shared
// read-only; concurrent first loads of one encoding wait for a single build. A failed load is not remembered,
// so a later call tries again (for instance after a network failure).
//
// Rank files are found as described in rank_source_internal.h: the directory in TRAVIK_TIKTOKEN_DIR, the
// download cache (TIKTOKEN_CACHE_DIR, else $XDG_CACHE_HOME/travik/tiktoken or ~/.cache/travik/tiktoken), or a
// one-time download checked against the published SHA-256.

#include <memory>
#include <string_view>

#include "llm/error.h"
#include "tokenizers/tiktoken/encoding.h"

namespace travik::llm::counting {

// The named encoding ("cl100k_base", "o200k_base", ...). Fails with an Unsupported error whose message is
// the reason alone (unknown encoding, no rank data, unreadable or mismatching file, failed download). May
// block on file or network I/O the first time an encoding is loaded.
[[nodiscard]] LlmResult<std::shared_ptr<const tokenizers::tiktoken::Encoding>> load_encoding(std::string_view name);

}  // namespace travik::llm::counting
