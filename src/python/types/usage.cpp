// Python classes TokenUsage and RequestTiming.
#include "python/types/usage.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "python/bridge/record_class.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python::types {
namespace {

using U = llm::TokenUsage;

// The signature line repeats the names and defaults of the constructor by hand, so a new counter
// has to be added here, in init and as a field.
constexpr const char* kTokenUsageDoc =
    "TokenUsage(*, prompt_tokens=0, completion_tokens=0, total_tokens=0, reasoning_tokens=0, "
    "cached_input_tokens=0, audio_input_tokens=0, audio_output_tokens=0)\n--\n\n"
    "Token usage statistics for a completion request.\n\n"
    "Example:\n"
    "    usage = response.usage\n"
    "    if usage is not None:\n"
    "        print(usage.prompt_tokens, usage.completion_tokens, usage.total_tokens)";

// There is no signature line because RequestTiming gets no constructor; Python code receives
// instances but cannot make them.
constexpr const char* kRequestTimingDoc = "Breakdown of request timing (queue, execution, total) in milliseconds.";

// Renders one optional counter for a repr. The lambda formats a present value as plain decimal
// digits, and debug_optional decides how presence and absence are shown.
std::string optional_count(const std::optional<std::uint64_t>& value) {
  return debug_optional(value, [](std::uint64_t v) { return std::to_string(v); });
}

// Binds the counters, the two ways to get a new usage (zero and add) and the repr. The alias Cls
// is needed again inside add, where it unwraps the receiver.
void register_token_usage(nb::module_& m) {
  using Cls = bridge::RecordClass<PyTokenUsage>;
  Cls cls(m, "TokenUsage", kTokenUsageDoc);
  // Seven pointers match seven names by position. Exchanging two of them would most likely compile
  // and silently report one counter under another's name, so check the order whenever a counter is
  // added.
  cls.init<&U::prompt_tokens, &U::completion_tokens, &U::total_tokens, &U::reasoning_tokens, &U::cached_input_tokens,
           &U::audio_input_tokens, &U::audio_output_tokens>(
      nb::kw_only(), nb::arg("prompt_tokens").none() = 0, nb::arg("completion_tokens").none() = 0,
      nb::arg("total_tokens").none() = 0, nb::arg("reasoning_tokens").none() = 0,
      nb::arg("cached_input_tokens").none() = 0, nb::arg("audio_input_tokens").none() = 0,
      nb::arg("audio_output_tokens").none() = 0);
  cls.field<&U::prompt_tokens>("prompt_tokens", "Number of tokens in the prompt / input.")
      .field<&U::completion_tokens>("completion_tokens", "Number of tokens in the completion / output.")
      .field<&U::total_tokens>("total_tokens", "Total tokens consumed (prompt + completion).")
      .field<&U::reasoning_tokens>("reasoning_tokens",
                                   "Tokens spent on hidden reasoning (o-series, R1, Anthropic thinking).")
      .field<&U::cached_input_tokens>("cached_input_tokens",
                                      "Tokens served from a prompt cache, if the provider reports them.")
      .field<&U::audio_input_tokens>("audio_input_tokens", "Tokens consumed by audio input.")
      .field<&U::audio_output_tokens>("audio_output_tokens", "Tokens consumed by audio output.");
  cls.def_static(
      "zero", []() { return PyTokenUsage{U::zero()}; }, nb::sig("def zero()"),
      "A usage with every counter 0.\n\n"
      "Equivalent to calling the class without arguments; an explicit factory for call sites that build\n"
      "running tallies.");
  // The receiver and the argument both arrive as raw handles and are unwrapped in the body, which
  // lets a wrong type be reported under the name "other".
  cls.def(
      "add",
      [](nb::handle self, nb::handle other) {
        // The sum goes into a fresh wrapper and neither operand changes, so a running tally must
        // rebind: total = total.add(u). Prompt counts of 10 and 5 give 15, while 4294967290 and 10
        // stop at 4294967295 instead of wrapping to 4.
        return PyTokenUsage{Cls::of(self).add(bridge::arg_instance<PyTokenUsage>(other, "other").record)};
      },
      nb::arg("other").none(), nb::sig("def add(self, other)"),
      "The field-wise sum of two usages, each counter saturating at 4294967295.\n\n"
      "The class is a frozen value: this returns a new instance rather than changing this one.");
  // Prints four of the seven counters under shortened labels. Usages that differ only in cached or
  // audio tokens look the same here, so compare the fields themselves.
  cls.repr([](const U& u) {
    return fmt::format("TokenUsage(prompt={}, completion={}, total={}, reasoning={})", u.prompt_tokens,
                       u.completion_tokens, u.total_tokens, u.reasoning_tokens);
  });
}

void register_request_timing(nb::module_& m) {
  // The counters stay std::optional for nanobind's caster, so the getters' rendered type reads `int | None`.
  bridge::RecordClass<PyRequestTiming> cls(m, "RequestTiming", kRequestTimingDoc);
  // Each getter returns the optional itself, which the included optional caster turns into an int
  // or None. A time that is absent thus stays distinct from a measured 0.
  cls.getter(
         "queue_ms", [](const llm::RequestTiming& t) { return t.queue_ms; },
         "Time spent in the provider queue, in milliseconds.")
      .getter(
          "execution_ms", [](const llm::RequestTiming& t) { return t.execution_ms; },
          "Time spent executing the request, in milliseconds.")
      .getter(
          "total_ms", [](const llm::RequestTiming& t) { return t.total_ms; },
          "Total wall-clock time for the request, in milliseconds.")
      .repr([](const llm::RequestTiming& t) {
        return fmt::format("RequestTiming(queue_ms={}, execution_ms={}, total_ms={})", optional_count(t.queue_ms),
                           optional_count(t.execution_ms), optional_count(t.total_ms));
      });
}

}  // namespace

// Call this before C++ code casts a TokenUsage or RequestTiming to Python, since nanobind needs
// the class registered first.
void register_usage(nb::module_& m) {
  register_token_usage(m);
  register_request_timing(m);
}

}  // namespace travik::python::types
