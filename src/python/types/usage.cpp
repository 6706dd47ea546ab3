// Python classes TokenUsage and RequestTiming.
#include "python/types/usage.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python::types {
namespace {

constexpr const char* kTokenUsageDoc =
    "TokenUsage(*, prompt_tokens=0, completion_tokens=0, total_tokens=0, reasoning_tokens=0, "
    "cached_input_tokens=0, audio_input_tokens=0, audio_output_tokens=0)\n--\n\n"
    "Token usage statistics for a completion request.\n\n"
    "Example:\n"
    "    usage = response.usage\n"
    "    if usage is not None:\n"
    "        print(usage.prompt_tokens, usage.completion_tokens, usage.total_tokens)";

constexpr const char* kRequestTimingDoc = "Breakdown of request timing (queue, execution, total) in milliseconds.";

const llm::TokenUsage& usage_of(nb::handle self) { return bridge::self_instance<PyTokenUsage>(self, "TokenUsage").record; }
const llm::RequestTiming& timing_of(nb::handle self) {
  return bridge::self_instance<PyRequestTiming>(self, "RequestTiming").record;
}

std::string optional_count(const std::optional<std::uint64_t>& value) {
  return debug_optional(value, [](std::uint64_t v) { return std::to_string(v); });
}

void register_token_usage(nb::module_& m) {
  nb::class_<PyTokenUsage> cls(m, "TokenUsage", nb::is_final(), kTokenUsageDoc);
  cls.def(
      "__init__",
      [](PyTokenUsage* self, nb::handle prompt, nb::handle completion, nb::handle total, nb::handle reasoning,
         nb::handle cached_input, nb::handle audio_input, nb::handle audio_output) {
        llm::TokenUsage usage;
        usage.prompt_tokens = bridge::arg_u32(prompt, "prompt_tokens");
        usage.completion_tokens = bridge::arg_u32(completion, "completion_tokens");
        usage.total_tokens = bridge::arg_u32(total, "total_tokens");
        usage.reasoning_tokens = bridge::arg_u32(reasoning, "reasoning_tokens");
        usage.cached_input_tokens = bridge::arg_u32(cached_input, "cached_input_tokens");
        usage.audio_input_tokens = bridge::arg_u32(audio_input, "audio_input_tokens");
        usage.audio_output_tokens = bridge::arg_u32(audio_output, "audio_output_tokens");
        new (self) PyTokenUsage{usage};
      },
      nb::kw_only(), nb::arg("prompt_tokens").none() = 0, nb::arg("completion_tokens").none() = 0, nb::arg("total_tokens").none() = 0,
      nb::arg("reasoning_tokens").none() = 0, nb::arg("cached_input_tokens").none() = 0, nb::arg("audio_input_tokens").none() = 0,
      nb::arg("audio_output_tokens").none() = 0);

  bridge::def_getter(cls, 
      "prompt_tokens", [](nb::handle self) { return usage_of(self).prompt_tokens; },
      "Number of tokens in the prompt / input.");
  bridge::def_getter(cls, 
      "completion_tokens", [](nb::handle self) { return usage_of(self).completion_tokens; },
      "Number of tokens in the completion / output.");
  bridge::def_getter(cls, 
      "total_tokens", [](nb::handle self) { return usage_of(self).total_tokens; },
      "Total tokens consumed (prompt + completion).");
  bridge::def_getter(cls, 
      "reasoning_tokens", [](nb::handle self) { return usage_of(self).reasoning_tokens; },
      "Tokens spent on hidden reasoning (o-series, R1, Anthropic thinking).");
  bridge::def_getter(cls, 
      "cached_input_tokens", [](nb::handle self) { return usage_of(self).cached_input_tokens; },
      "Tokens served from a prompt cache, if the provider reports them.");
  bridge::def_getter(cls, 
      "audio_input_tokens", [](nb::handle self) { return usage_of(self).audio_input_tokens; },
      "Tokens consumed by audio input.");
  bridge::def_getter(cls, 
      "audio_output_tokens", [](nb::handle self) { return usage_of(self).audio_output_tokens; },
      "Tokens consumed by audio output.");

  cls.def_static(
      "zero", []() { return PyTokenUsage{llm::TokenUsage::zero()}; }, nb::sig("def zero()"),
      "A usage with every counter 0.\n\n"
      "Equivalent to calling the class without arguments; an explicit factory for call sites that build\n"
      "running tallies.");
  cls.def(
      "add",
      [](nb::handle self, nb::handle other) {
        const llm::TokenUsage& mine = usage_of(self);
        const llm::TokenUsage& theirs = bridge::arg_instance<PyTokenUsage>(other, "other", "TokenUsage").record;
        return PyTokenUsage{mine.add(theirs)};
      },
      nb::arg("other").none(), nb::sig("def add(self, other)"),
      "The field-wise sum of two usages, each counter saturating at 4294967295.\n\n"
      "The class is a frozen value: this returns a new instance rather than changing this one.");
  cls.def("__repr__", [](nb::handle self) {
    const llm::TokenUsage& u = usage_of(self);
    return fmt::format("TokenUsage(prompt={}, completion={}, total={}, reasoning={})", u.prompt_tokens,
                       u.completion_tokens, u.total_tokens, u.reasoning_tokens);
  });
  bridge::finish_class(cls);
}

void register_request_timing(nb::module_& m) {
  nb::class_<PyRequestTiming> cls(m, "RequestTiming", nb::is_final(), kRequestTimingDoc);
  bridge::def_getter(cls, 
      "queue_ms", [](nb::handle self) { return timing_of(self).queue_ms; },
      "Time spent in the provider queue, in milliseconds.");
  bridge::def_getter(cls, 
      "execution_ms", [](nb::handle self) { return timing_of(self).execution_ms; },
      "Time spent executing the request, in milliseconds.");
  bridge::def_getter(cls, 
      "total_ms", [](nb::handle self) { return timing_of(self).total_ms; },
      "Total wall-clock time for the request, in milliseconds.");
  cls.def("__repr__", [](nb::handle self) {
    const llm::RequestTiming& t = timing_of(self);
    return fmt::format("RequestTiming(queue_ms={}, execution_ms={}, total_ms={})", optional_count(t.queue_ms),
                       optional_count(t.execution_ms), optional_count(t.total_ms));
  });
  bridge::finish_class(cls);
}

}  // namespace

void register_usage(nb::module_& m) {
  register_token_usage(m);
  register_request_timing(m);
}

}  // namespace travik::python::types
