#pragma once
// The file operations of the JSON-lines backend, blocking (run them on the blocking pool). A rewrite goes
// to a temporary file in the same directory that is flushed to the device and renamed over the file, so
// the file is always either the old or the new content; files are created with mode 0600.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "memory/memory_error.h"

namespace travik::memory::backends {

// The whole file; none when the file does not exist. Any other failure, or content that is not UTF-8,
// is MemoryError::io.
[[nodiscard]] MemoryOutcome<std::optional<std::string>> read_jsonl_file(const std::filesystem::path& path);

// Appends one line. A failure part way cuts the file back to its former length, so no torn line stays.
[[nodiscard]] MemoryOutcome<void> append_jsonl_line(const std::filesystem::path& path, std::string_view line);

// Replaces the file's content atomically.
[[nodiscard]] MemoryOutcome<void> replace_jsonl_file(const std::filesystem::path& path, std::string_view content);

}  // namespace travik::memory::backends
