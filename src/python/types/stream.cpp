// Python stream classes: StreamChunk (a value class Python code may build; streams themselves hand out
// dicts, see python/bridge/completion_dicts.h) and the two workflow-style payloads StreamChunkEvent and
// StreamCompleteEvent.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "python/bridge/args.h"
#include "python/bridge/record_class.h"
#include "python/families.h"
#include "python/types/artifacts.h"
#include "python/types/tools.h"
#include "python/types/stream.h"
#include "python/types/usage.h"

namespace nb = nanobind;

namespace travik::python::types {

namespace {

// The signature line lists what `init` accepts, which is less than the class exposes: citations
// and artifacts have getters but no constructor argument. Any change to the init list needs the
// same change here.
const char* const kStreamChunkDoc =
    "StreamChunk(*, delta=None, tool_calls=None, finish_reason=None, reasoning_delta=None)\n--\n\n"
    "A single chunk from a streaming completion response.\n\n"
    "Yielded by ``CompletionModel.stream(...)`` through async iteration or the ``on_chunk`` callback. Carries\n"
    "an incremental text ``delta`` plus any tool calls, reasoning deltas, citations or artifacts that landed\n"
    "in this chunk; ``finish_reason`` is set on the terminal chunk.";

const char* const kStreamChunkEventDoc =
    "StreamChunkEvent(*, delta, model, finish_reason=None)\n--\n\n"
    "Workflow event emitted for each incremental chunk during a streaming completion.\n\n"
    "Steps that bridge model streaming into the workflow event bus publish one per chunk, so consumers can\n"
    "observe progress in real time.";

const char* const kStreamCompleteEventDoc =
    "StreamCompleteEvent(*, full_text, model, usage=None)\n--\n\n"
    "Workflow event emitted once a streaming completion has fully finished.\n\n"
    "Carries the concatenated full text, optional usage stats and the model id.";

void register_stream_chunk(nb::module_& m) {
  using R = llm::StreamChunk;
  bridge::RecordClass<PyStreamChunk> chunk(m, "StreamChunk", kStreamChunkDoc);
  // Members pair with the nb::arg entries by position, so both lists must keep the same order.
  // Converted replaces the default conversion of tool_calls with one that takes an optional list
  // of PyToolCall wrappers and yields their records. A chunk built from Python keeps the default
  // citations and artifacts of llm::StreamChunk.
  chunk.init<&R::delta, bridge::Converted<&R::tool_calls, &bridge::arg_opt_record_list<PyToolCall>>{},
             &R::finish_reason, &R::reasoning_delta>(
      nb::kw_only(), nb::arg("delta").none() = nb::none(), nb::arg("tool_calls").none() = nb::none(),
      nb::arg("finish_reason").none() = nb::none(), nb::arg("reasoning_delta").none() = nb::none());
  chunk.field<&R::delta>("delta", "Incremental text content from this chunk, if any.")
      .field<&R::tool_calls>("tool_calls", "Tool invocations completed in this chunk.")
      .field<&R::finish_reason>("finish_reason", "Finish reason on the terminal chunk.")
      .field<&R::reasoning_delta>("reasoning_delta",
                                  "Reasoning text delta (Anthropic thinking, R1 reasoning_content, o-series).")
      .field<&R::citations>("citations", "Citations completed in this chunk.")
      .field<&R::artifacts>("artifacts", "Artifacts completed in this chunk.")
      .repr([](const R& c) {
        // Shows two of the six fields; debug_optional takes the optionals as they are, so no check
        // for an unset value is needed here.
        return fmt::format("StreamChunk(delta={}, finish_reason={})", debug_optional(c.delta),
                           debug_optional(c.finish_reason));
      });
}

// The record type is the plain struct from stream.h, as the event has no counterpart in llm. It
// has no PyOf entry there either, unlike llm::StreamChunk.
void register_stream_chunk_event(nb::module_& m) {
  using R = StreamChunkEvent;
  bridge::RecordClass<PyStreamChunkEvent> chunk_event(m, "StreamChunkEvent", kStreamChunkEventDoc);
  // `delta` and `model` have no default and must be passed. Their .none() only lets a None through
  // to the member's conversion. The getters below are listed in another order, which has no
  // effect; the order here does, because it pairs members with argument names.
  chunk_event.init<&R::delta, &R::model, &R::finish_reason>(
      nb::kw_only(), nb::arg("delta").none(), nb::arg("model").none(), nb::arg("finish_reason").none() = nb::none());
  chunk_event.field<&R::delta>("delta", "The incremental text content from this chunk.")
      .field<&R::finish_reason>("finish_reason", "Finish reason set on the final chunk, if applicable.")
      .field<&R::model>("model", "The model that produced this chunk.")
      .repr([](const R& e) {
        return fmt::format("StreamChunkEvent(model={}, delta={})", debug_quoted(e.model), debug_quoted(e.delta));
      });
}

// Follows the pattern of the chunk event, with `usage` as the optional member: an llm::TokenUsage
// record instead of a string.
void register_stream_complete_event(nb::module_& m) {
  using R = StreamCompleteEvent;
  bridge::RecordClass<PyStreamCompleteEvent> complete_event(m, "StreamCompleteEvent", kStreamCompleteEventDoc);
  complete_event.init<&R::full_text, &R::model, &R::usage>(
      nb::kw_only(), nb::arg("full_text").none(), nb::arg("model").none(), nb::arg("usage").none() = nb::none());
  complete_event.field<&R::full_text>("full_text", "The full concatenated text of the streamed response.")
      .field<&R::usage>("usage", "Token usage statistics, if reported by the provider.")
      .field<&R::model>("model", "The model that produced the response.")
      .repr([](const R& e) {
        // Prints the length instead of the text, which may be a whole response. size() counts
        // bytes, not Python characters: a text of "é" held as UTF-8 shows full_text_len=2.
        return fmt::format("StreamCompleteEvent(model={}, full_text_len={})", debug_quoted(e.model),
                           e.full_text.size());
      });
}

}  // namespace

// None of the three classes is a base of another, so their order is free.
void register_stream(nb::module_& m) {
  register_stream_chunk(m);
  register_stream_chunk_event(m);
  register_stream_complete_event(m);
}

}  // namespace travik::python::types
