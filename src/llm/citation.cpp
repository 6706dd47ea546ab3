/*
 * Declares how a citation maps to JSON. The two offsets go through their own codec, which turns
 * null into an absent value and back, and reads other values as unsigned 64-bit integers; the
 * remaining fields use the default handling for their types.
 */
#include "llm/citation.h"

#include <limits>

#include "base/json/record.h"

namespace travik::llm {
namespace {

// Byte offsets are machine-word sizes; their messages name the expectation "usize".
struct OffsetCodec {
  static json::Status read(json::Decoder& d, std::optional<std::uint64_t>& out) {
    bool is_null = false;
    // Null has to be ruled out first, since read_unsigned is asked for a number.
    if (auto st = d.next_is_null(is_null); !st) return st;
    if (is_null) {
      // Clears a value that out may already hold, so null overwrites it.
      out.reset();
      return {};
    }
    std::uint64_t value = 0;
    if (auto st = d.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "usize", value); !st) return st;
    out = value;
    return {};
  }
  static void write(json::Encoder& e, const std::optional<std::uint64_t>& v) {
    if (v) {
      e.write_u64(*v);
    } else {
      // Null keeps the key in the output, and read turns it back into an absent offset.
      e.write_null();
    }
  }
};

}  // namespace

const json::RecordSpec& Citation::json_spec() {
  static const json::RecordSpec spec("struct Citation",
                                     {
                                         json::field<&Citation::url>("url"),
                                         json::field<&Citation::title>("title"),
                                         json::field<&Citation::snippet>("snippet"),
                                         json::field<&Citation::start, OffsetCodec>("start"),
                                         json::field<&Citation::end, OffsetCodec>("end"),
                                         json::field<&Citation::document_id>("document_id"),
                                         json::field<&Citation::metadata>("metadata", json::kDefault),
                                     });
  return spec;
}

}  // namespace travik::llm
