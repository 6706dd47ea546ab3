#pragma once
// Citation: a web or document source backing a statement of the answer.
//
// JSON: "url" required; the optional texts and byte offsets absent when missing or null; "metadata"
// null when missing. The array form needs the first six fields and may leave off the metadata.
// Offsets are non-negative integers (expectation "usize" in messages). Written with all seven keys.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/boxed_json.h"
#include "base/json/record_fwd.h"

namespace travik::llm {

struct Citation {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> snippet;
  std::optional<std::uint64_t> start;  // byte offset in the response text
  std::optional<std::uint64_t> end;
  std::optional<std::string> document_id;
  BoxedJson metadata;  // provider-specific; null when none

  friend bool operator==(const Citation&, const Citation&) = default;
  static const json::RecordSpec& json_spec();
};

}  // namespace travik::llm
