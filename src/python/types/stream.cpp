// Python stream classes: StreamChunk (a value class Python code may build; streams themselves hand out
// dicts, see python/bridge/completion_dicts.h) and the two workflow-style payloads StreamChunkEvent and
// StreamCompleteEvent.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_text.h"
#include "python/families.h"
#include "python/types/artifacts.h"
#include "python/types/completion_types.h"
#include "python/types/message_types.h"
#include "python/types/usage.h"

namespace nb = nanobind;

namespace travik::python::types {

using bridge::py_optional_str;
using bridge::py_str;

namespace {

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

const llm::StreamChunk& chunk_of(nb::handle self) {
  return bridge::self_instance<PyStreamChunk>(self, "StreamChunk").record;
}
const PyStreamChunkEvent& chunk_event_of(nb::handle self) {
  return bridge::self_instance<PyStreamChunkEvent>(self, "StreamChunkEvent");
}
const PyStreamCompleteEvent& complete_event_of(nb::handle self) {
  return bridge::self_instance<PyStreamCompleteEvent>(self, "StreamCompleteEvent");
}

template <class Py, class Record>
nb::list objects_of(const std::vector<Record>& records) {
  nb::list out;
  for (const Record& record : records) out.append(nb::cast(Py{record}));
  return out;
}

}  // namespace

void register_stream(nb::module_& m) {
  nb::class_<PyStreamChunk> chunk(m, "StreamChunk", nb::is_final(), kStreamChunkDoc);
  chunk.def(
          "__init__",
          [](PyStreamChunk* self, nb::handle delta, nb::handle tool_calls, nb::handle finish_reason,
             nb::handle reasoning_delta) {
            llm::StreamChunk record;
            record.delta = bridge::arg_opt_str(delta, "delta");
            if (!tool_calls.is_none()) {
              for (const PyToolCall* call : bridge::arg_instance_list<PyToolCall>(tool_calls, "tool_calls", "ToolCall")) {
                record.tool_calls.push_back(call->record);
              }
            }
            record.finish_reason = bridge::arg_opt_str(finish_reason, "finish_reason");
            record.reasoning_delta = bridge::arg_opt_str(reasoning_delta, "reasoning_delta");
            new (self) PyStreamChunk{std::move(record)};
          },
          nb::kw_only(), nb::arg("delta").none() = nb::none(), nb::arg("tool_calls").none() = nb::none(),
          nb::arg("finish_reason").none() = nb::none(), nb::arg("reasoning_delta").none() = nb::none());
  bridge::def_getter(chunk, 
          "delta", [](nb::handle self) { return py_optional_str(chunk_of(self).delta); },
          "Incremental text content from this chunk, if any.");
  bridge::def_getter(chunk, 
          "tool_calls", [](nb::handle self) { return tool_calls_to_py(chunk_of(self).tool_calls); },
          "Tool invocations completed in this chunk.");
  bridge::def_getter(chunk, 
          "finish_reason", [](nb::handle self) { return py_optional_str(chunk_of(self).finish_reason); },
          "Finish reason on the terminal chunk.");
  bridge::def_getter(chunk, 
          "reasoning_delta", [](nb::handle self) { return py_optional_str(chunk_of(self).reasoning_delta); },
          "Reasoning text delta (Anthropic thinking, R1 reasoning_content, o-series).");
  bridge::def_getter(chunk, 
          "citations", [](nb::handle self) { return objects_of<PyCitation>(chunk_of(self).citations); },
          "Citations completed in this chunk.");
  bridge::def_getter(chunk, 
          "artifacts", [](nb::handle self) { return objects_of<PyArtifact>(chunk_of(self).artifacts); },
          "Artifacts completed in this chunk.");
  chunk.def("__repr__", [](nb::handle self) {
        const auto& c = chunk_of(self);
        return fmt::format("StreamChunk(delta={}, finish_reason={})", debug_optional(c.delta),
                           debug_optional(c.finish_reason));
      });
  bridge::finish_class(chunk);

  nb::class_<PyStreamChunkEvent> chunk_event(m, "StreamChunkEvent", nb::is_final(), kStreamChunkEventDoc);
  chunk_event.def(
          "__init__",
          [](PyStreamChunkEvent* self, nb::handle delta, nb::handle model, nb::handle finish_reason) {
            PyStreamChunkEvent event;
            event.delta = bridge::arg_str(delta, "delta");
            event.model = bridge::arg_str(model, "model");
            event.finish_reason = bridge::arg_opt_str(finish_reason, "finish_reason");
            new (self) PyStreamChunkEvent(std::move(event));
          },
          nb::kw_only(), nb::arg("delta").none(), nb::arg("model").none(),
          nb::arg("finish_reason").none() = nb::none());
  bridge::def_getter(chunk_event, 
          "delta", [](nb::handle self) { return py_str(chunk_event_of(self).delta); },
          "The incremental text content from this chunk.");
  bridge::def_getter(chunk_event, 
          "finish_reason", [](nb::handle self) { return py_optional_str(chunk_event_of(self).finish_reason); },
          "Finish reason set on the final chunk, if applicable.");
  bridge::def_getter(chunk_event, 
          "model", [](nb::handle self) { return py_str(chunk_event_of(self).model); },
          "The model that produced this chunk.");
  chunk_event.def("__repr__", [](nb::handle self) {
        const auto& e = chunk_event_of(self);
        return fmt::format("StreamChunkEvent(model={}, delta={})", debug_quoted(e.model), debug_quoted(e.delta));
      });
  bridge::finish_class(chunk_event);

  nb::class_<PyStreamCompleteEvent> complete_event(m, "StreamCompleteEvent", nb::is_final(), kStreamCompleteEventDoc);
  complete_event.def(
          "__init__",
          [](PyStreamCompleteEvent* self, nb::handle full_text, nb::handle model, nb::handle usage) {
            PyStreamCompleteEvent event;
            event.full_text = bridge::arg_str(full_text, "full_text");
            event.model = bridge::arg_str(model, "model");
            if (!usage.is_none()) event.usage = bridge::arg_instance<PyTokenUsage>(usage, "usage", "TokenUsage").record;
            new (self) PyStreamCompleteEvent(std::move(event));
          },
          nb::kw_only(), nb::arg("full_text").none(), nb::arg("model").none(), nb::arg("usage").none() = nb::none());
  bridge::def_getter(complete_event, 
          "full_text", [](nb::handle self) { return py_str(complete_event_of(self).full_text); },
          "The full concatenated text of the streamed response.");
  bridge::def_getter(complete_event, 
          "usage",
          [](nb::handle self) {
            const auto& usage = complete_event_of(self).usage;
            return usage ? nb::cast(PyTokenUsage{*usage}) : nb::none();
          },
          "Token usage statistics, if reported by the provider.");
  bridge::def_getter(complete_event, 
          "model", [](nb::handle self) { return py_str(complete_event_of(self).model); },
          "The model that produced the response.");
  complete_event.def("__repr__", [](nb::handle self) {
        const auto& e = complete_event_of(self);
        return fmt::format("StreamCompleteEvent(model={}, full_text_len={})", debug_quoted(e.model), e.full_text.size());
      });
  bridge::finish_class(complete_event);
}

}  // namespace travik::python::types
