/*
 * Declares the JSON layout of the request and response records, one table of fields for each. The
 * tables hold no conversion logic: a field's position gives its place in the array form, and its
 * flags decide whether it may be missing on reading or is left out on writing. Both tables are
 * function-local statics, built on the first call and shared by reference afterwards.
 */
#include "llm/completion.h"

#include <nlohmann/json.hpp>

#include "base/json/record.h"

namespace travik::llm {

using json::field;
using json::kDefault;
using json::kSkipNone;

// The options carry no kDefault: an array form must hold all ten fields.
const json::RecordSpec& CompletionRequest::json_spec() {
  // Field order is part of the format: moving an entry changes which array element it reads. The
  // eight options are skipped when absent, but tools has no such flag, so a request with one
  // message and nothing else is written with two keys, "messages" and an empty "tools".
  static const json::RecordSpec spec("struct CompletionRequest",
                                     {
                                         field<&CompletionRequest::messages>("messages"),
                                         field<&CompletionRequest::tools>("tools"),
                                         field<&CompletionRequest::temperature>("temperature", kSkipNone),
                                         field<&CompletionRequest::max_tokens>("max_tokens", kSkipNone),
                                         field<&CompletionRequest::top_p>("top_p", kSkipNone),
                                         field<&CompletionRequest::response_format>("response_format", kSkipNone),
                                         field<&CompletionRequest::model>("model", kSkipNone),
                                         field<&CompletionRequest::modalities>("modalities", kSkipNone),
                                         field<&CompletionRequest::image_config>("image_config", kSkipNone),
                                         field<&CompletionRequest::audio_config>("audio_config", kSkipNone),
                                     });
  return spec;
}

// Every field but "model" is kDefault: an array form may stop anywhere after the model element.
const json::RecordSpec& CompletionResponse::json_spec() {
  // No entry has kSkipNone, so absent options are still written, as null. The model is the seventh
  // entry, so an array needs at least seven elements, while an object may consist of "model"
  // alone. A new field placed before the model would raise that minimum and shift the later
  // elements.
  static const json::RecordSpec spec("struct CompletionResponse",
                                     {
                                         field<&CompletionResponse::content>("content", kDefault),
                                         field<&CompletionResponse::tool_calls>("tool_calls", kDefault),
                                         field<&CompletionResponse::reasoning>("reasoning", kDefault),
                                         field<&CompletionResponse::citations>("citations", kDefault),
                                         field<&CompletionResponse::artifacts>("artifacts", kDefault),
                                         field<&CompletionResponse::usage>("usage", kDefault),
                                         field<&CompletionResponse::model>("model"),
                                         field<&CompletionResponse::finish_reason>("finish_reason", kDefault),
                                         field<&CompletionResponse::cost>("cost", kDefault),
                                         field<&CompletionResponse::timing>("timing", kDefault),
                                         field<&CompletionResponse::images>("images", kDefault),
                                         field<&CompletionResponse::audio>("audio", kDefault),
                                         field<&CompletionResponse::videos>("videos", kDefault),
                                         field<&CompletionResponse::metadata>("metadata", kDefault),
                                     });
  return spec;
}

}  // namespace travik::llm
