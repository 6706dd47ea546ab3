/*
 * Ties the JSON keys of a stream chunk to the members of its records, one table per struct, which
 * the record reader follows to decode a data line. The tables nest as the members do: a chunk
 * leads to its choices, a choice to its delta, a delta to its tool calls and a call to its
 * function. Reading a further key takes both a member and an entry here.
 */
#include "llm/providers/openai/sse_records.h"

#include "base/json/record.h"

namespace travik::llm::providers::sse {

using json::field;
using json::kDefault;

const json::RecordSpec& OaiStreamFunction::json_spec() {
  // Built on the first call and shared by later ones; C++ guarantees that a function-local static
  // is initialised once even when threads race to it.
  static const json::RecordSpec spec("struct OaiStreamFunction", {
                                                                     field<&OaiStreamFunction::name>("name"),
                                                                     field<&OaiStreamFunction::arguments>("arguments"),
                                                                 });
  return spec;
}

const json::RecordSpec& OaiStreamToolCall::json_spec() {
  static const json::RecordSpec spec("struct OaiStreamToolCall", {
                                                                     field<&OaiStreamToolCall::index>("index"),
                                                                     field<&OaiStreamToolCall::id>("id"),
                                                                     field<&OaiStreamToolCall::function>("function"),
                                                                 });
  return spec;
}

const json::RecordSpec& OaiStreamDelta::json_spec() {
  // The two vectors are not optional, so kDefault is what lets a delta leave them out:
  // {"content":"Hi"} reads with both empty. A field added here for "role" or "refusal" would stay
  // unset on lines taken by read_common_chunk, which skips those keys without storing them.
  static const json::RecordSpec spec("struct OaiStreamDelta",
                                     {
                                         field<&OaiStreamDelta::content>("content"),
                                         field<&OaiStreamDelta::tool_calls>("tool_calls", kDefault),
                                         field<&OaiStreamDelta::reasoning_content>("reasoning_content"),
                                         field<&OaiStreamDelta::reasoning>("reasoning"),
                                         field<&OaiStreamDelta::citations>("citations", kDefault),
                                     });
  return spec;
}

const json::RecordSpec& OaiStreamChoice::json_spec() {
  // A choice without "delta" fails the whole chunk, while a missing "finish_reason" just leaves
  // its member empty.
  static const json::RecordSpec spec("struct OaiStreamChoice",
                                     {
                                         field<&OaiStreamChoice::delta>("delta"),
                                         field<&OaiStreamChoice::finish_reason>("finish_reason"),
                                     });
  return spec;
}

const json::RecordSpec& OaiStreamChunk::json_spec() {
  static const json::RecordSpec spec("struct OaiStreamChunk", {
                                                                  field<&OaiStreamChunk::choices>("choices"),
                                                                  field<&OaiStreamChunk::model>("model"),
                                                                  field<&OaiStreamChunk::usage>("usage"),
                                                              });
  return spec;
}

}  // namespace travik::llm::providers::sse
