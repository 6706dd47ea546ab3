#pragma once
// CompletionOptions, the per-call options of `complete` and `stream`, and the one request builder behind
// every Python completion call. Interpreter lock held throughout; failures raise (nb::python_error).

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "llm/completion.h"
#include "python/bridge/typed_call.h"
#include "python/types/messages.h"

namespace travik::python::providers {

struct CompletionOptionsRecord {
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> top_p;
  std::optional<std::string> model;
  std::optional<std::vector<nanobind::object>> tools;  // the very ToolDef objects given, read at build time
  nanobind::object response_format;                    // the very object given; converted at build time
};

// The Python objects the options hold, reported to the cycle collector and dropped (for bridge::gc_slots).
int gc_visit(const CompletionOptionsRecord& record, visitproc visit, void* arg);
void gc_clear(CompletionOptionsRecord& record);

struct PyCompletionOptions {
  CompletionOptionsRecord record;
};

// The `options` argument: None gives nullptr; anything else must be a CompletionOptions.
const PyCompletionOptions* completion_options_arg(nanobind::handle value, const char* name);

// The `messages` and `options` parameters of a declared complete() or stream() (typed_call.h).
using MessagesParam = bridge::Via<&types::messages_from_py>;
using OptionsParam = bridge::Via<&completion_options_arg>;

// The request of `messages` and `options` (nullptr: none). Raises the converter's error for a
// response_format without a JSON form.
llm::CompletionRequest build_request(std::vector<llm::ChatMessage> messages, const PyCompletionOptions* options);

// The options a request carries, as a new CompletionOptions, or None when it carries none.
nanobind::object options_from_request(const llm::CompletionRequest& request);

void register_completion_options(nanobind::module_& m);

}  // namespace travik::python::providers
