#pragma once
// What llama.cpp asserts on, checked before a GGUF file is handed to it: its loaders abort the process (a failed
// assertion) instead of returning an error for some malformed files, so those are found here first and become
// the engine's own load error.

#include <filesystem>
#include <optional>
#include <string>

namespace travik::local::llamacpp {

struct GgufProblem {
  bool unreadable = false;  // not a file ggml's reader takes at all (llama.cpp would refuse it too)
  std::string text;
};

// Nothing when the file may go to llama.cpp, else why not: it cannot be read, or ggml's reader refuses it
// (unreadable); the token list is not a list of strings, or two of its entries are the same text; a tensor's
// data lies past the end of the file.
std::optional<GgufProblem> gguf_file_problem(const std::filesystem::path& path);

}  // namespace travik::local::llamacpp
