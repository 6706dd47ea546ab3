// Python classes InferenceUsage, InferenceToolCall, InferenceResult and InferenceChunk: immutable mirrors of
// the multimodal chat engine's output records.
#include "python/local/inference_records.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <vector>

#include "base/debug_text.h"
#include "base/float_text.h"
#include "python/bridge/args.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python::local {
namespace {

using Usage = core_shells::InferenceUsage;
using ToolCall = core_shells::InferenceToolCall;
using Result = core_shells::InferenceResult;
using Chunk = core_shells::InferenceChunk;

// Presents the engine's output to Python as read-only records. Usage figures and tool calls are
// the building blocks: a result holds both, a chunk holds tool calls. Python code can build the
// records with keyword arguments, while chunks coming from the engine are wrapped whole by
// inference_chunk_to_py and skip the constructor's argument handling. Registration runs from the
// building blocks to the records that contain them.
constexpr const char* kUsageDoc =
    "InferenceUsage(*, prompt_tokens=0, completion_tokens=0, total_tokens=0, total_time_sec=0.0)\n--\n\n"
    "Token usage statistics of one inference call of the engine behind MistralRsProvider.";
constexpr const char* kToolCallDoc =
    "InferenceToolCall(*, id, name, arguments)\n--\n\n"
    "A tool call returned by the engine behind MistralRsProvider.";
constexpr const char* kResultDoc =
    "InferenceResult(*, finish_reason, model, usage, content=None, reasoning_content=None, tool_calls=None)\n--\n\n"
    "The result of a single non-streaming inference call of the engine behind MistralRsProvider.";
constexpr const char* kChunkDoc =
    "InferenceChunk(*, delta=None, reasoning_delta=None, tool_calls=None, finish_reason=None)\n--\n\n"
    "A single chunk from streaming inference of the engine behind MistralRsProvider.";

void register_usage(nb::module_& m) {
  using Cls = bridge::RecordClass<PyInferenceUsage>;
  Cls cls(m, "InferenceUsage", kUsageDoc);
  // Omitted figures are zero, and the total is not derived from the others: prompt_tokens=10 with
  // completion_tokens=5 leaves total_tokens at 0 unless it is passed too. An explicit None does
  // not select the default; it goes to the field's converter.
  cls.init<&Usage::prompt_tokens, &Usage::completion_tokens, &Usage::total_tokens, &Usage::total_time_sec>(
      nb::kw_only(), nb::arg("prompt_tokens").none() = 0, nb::arg("completion_tokens").none() = 0,
      nb::arg("total_tokens").none() = 0, nb::arg("total_time_sec").none() = 0.0);
  cls.field<&Usage::prompt_tokens>("prompt_tokens", "Tokens in the prompt.")
      .field<&Usage::completion_tokens>("completion_tokens", "Tokens generated.")
      .field<&Usage::total_tokens>("total_tokens", "Total tokens, prompt plus completion.")
      .field<&Usage::total_time_sec>("total_time_sec", "Total wall-clock inference time in seconds.");
  // The labels are shorter than the constructor's keywords (prompt for prompt_tokens), so the
  // printed text cannot be pasted back as a call.
  cls.repr([](const Usage& u) {
    return fmt::format("InferenceUsage(prompt={}, completion={}, total={}, time_sec={})", u.prompt_tokens,
                       u.completion_tokens, u.total_tokens, display_float_text(u.total_time_sec));
  });
}

void register_tool_call(nb::module_& m) {
  using Cls = bridge::RecordClass<PyInferenceToolCall>;
  Cls cls(m, "InferenceToolCall", kToolCallDoc);
  // All three are required, since none has a default. The arguments stay a plain string: nothing
  // here parses the JSON, so malformed text is stored as given.
  cls.init<&ToolCall::id, &ToolCall::name, &ToolCall::arguments>(nb::kw_only(), nb::arg("id").none(),
                                                                 nb::arg("name").none(), nb::arg("arguments").none());
  cls.field<&ToolCall::id>("id", "Provider-assigned call identifier.")
      .field<&ToolCall::name>("name", "Tool function name.")
      .field<&ToolCall::arguments>("arguments", "Tool arguments as a JSON string.");
  // Leaves the arguments out, so only the id and the name appear in logs.
  cls.repr([](const ToolCall& c) {
    return fmt::format("InferenceToolCall(id={}, name={})", debug_quoted(c.id), debug_quoted(c.name));
  });
}

void register_result(nb::module_& m) {
  using Cls = bridge::RecordClass<PyInferenceResult>;
  Cls cls(m, "InferenceResult", kResultDoc);
  // The required values come first, then the optional ones, in the same order as the nb::arg
  // entries; they are matched by position. Tool calls go through a list converter that turns None
  // into an empty list, whereas a content of None stays unset. Callers therefore test tool_calls
  // for emptiness and content for None.
  cls.init<&Result::finish_reason, &Result::model, &Result::usage, &Result::content, &Result::reasoning_content,
           bridge::Converted<&Result::tool_calls, &bridge::arg_opt_record_list<PyInferenceToolCall>>{}>(
      nb::kw_only(), nb::arg("finish_reason").none(), nb::arg("model").none(), nb::arg("usage").none(),
      nb::arg("content").none() = nb::none(), nb::arg("reasoning_content").none() = nb::none(),
      nb::arg("tool_calls").none() = nb::none());
  cls.field<&Result::content>("content", "The generated text content, if any.")
      .field<&Result::reasoning_content>("reasoning_content",
                                         "Reasoning or chain-of-thought content, if the model exposes it.")
      .field<&Result::tool_calls>("tool_calls", "Tool calls requested by the model.")
      .field<&Result::finish_reason>("finish_reason", "Why the model stopped generating.")
      .field<&Result::model>("model", "The model identifier that produced this result.")
      .field<&Result::usage>("usage", "Token usage statistics.");
  // The generated text is not shown, so printing a result does not reveal what the model wrote; a
  // chunk's repr, by contrast, includes its delta.
  cls.repr([](const Result& r) {
    return fmt::format("InferenceResult(model={}, finish_reason={})", debug_quoted(r.model),
                       debug_quoted(r.finish_reason));
  });
}

void register_chunk(nb::module_& m) {
  using Cls = bridge::RecordClass<PyInferenceChunk>;
  Cls cls(m, "InferenceChunk", kChunkDoc);
  // Every argument is optional, so InferenceChunk() is valid and describes a chunk with no text,
  // no tool calls and no finish reason. Tool calls stand third, before the finish reason, both
  // here and in the nb::arg entries.
  cls.init<&Chunk::delta, &Chunk::reasoning_delta,
           bridge::Converted<&Chunk::tool_calls, &bridge::arg_opt_record_list<PyInferenceToolCall>>{},
           &Chunk::finish_reason>(
      nb::kw_only(), nb::arg("delta").none() = nb::none(), nb::arg("reasoning_delta").none() = nb::none(),
      nb::arg("tool_calls").none() = nb::none(), nb::arg("finish_reason").none() = nb::none());
  cls.field<&Chunk::delta>("delta", "Incremental text content.")
      .field<&Chunk::reasoning_delta>("reasoning_delta", "Incremental reasoning content.")
      .field<&Chunk::tool_calls>("tool_calls", "Tool calls completed in this chunk.")
      .field<&Chunk::finish_reason>("finish_reason", "Set on the final chunk when generation stops.");
  // An unset delta and an empty one print differently, which helps to tell a chunk without text
  // from one whose text is "".
  cls.repr([](const Chunk& c) {
    return fmt::format("InferenceChunk(delta={}, finish_reason={})", debug_optional(c.delta),
                       debug_optional(c.finish_reason));
  });
}

}  // namespace

// The signature matches the ChunkToPy pointer type of the chunk stream, so this function can serve
// as its converter. The chunk is taken by value and moved into the wrapper, which avoids a second
// copy of its strings.
nb::object inference_chunk_to_py(core_shells::InferenceChunk chunk) {
  // The cast needs the InferenceChunk class, so register_inference_records must have run before
  // the first chunk is converted.
  return nb::cast(PyInferenceChunk{std::move(chunk)});
}

void register_inference_records(nb::module_& m) {
  // Tool calls and usage come before the result and the chunk, whose constructors take instances
  // of them.
  register_usage(m);
  register_tool_call(m);
  register_result(m);
  register_chunk(m);
}

}  // namespace travik::python::local
