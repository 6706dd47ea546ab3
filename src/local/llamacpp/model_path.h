#pragma once
// Where a llama.cpp model_path leads: an existing local file as it is, else a model hub file
// ("org/repo/model.gguf") fetched into the model cache. Outside text never picks a path outside the cache:
// every part of a hub reference is a plain name, and the cached file must lie under the cache root.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "local/llm_options.h"
#include "local/llamacpp/llamacpp_error.h"

namespace travik::local::llamacpp {

struct HubReference {
  std::string repo_id;   // everything before the last '/'
  std::string filename;  // everything after it
};

// The hub reference a model_path that names no local file stands for, or the error for it: a bare name is a
// missing file, so are absolute and "./" paths; a single '/' lacks the file name; every '/'-separated part
// must match [A-Za-z0-9][A-Za-z0-9._-]* without "..".
LlamaCppResult<HubReference> parse_hub_reference(std::string_view model_path);

// The local path of `options.model_path`, downloading it first when it is a hub reference.
asio::awaitable<LlamaCppResult<std::filesystem::path>> resolve_model_path(const local::LlamaCppOptions& options);

}  // namespace travik::local::llamacpp
