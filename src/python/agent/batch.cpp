// complete_batch, BatchConfig and BatchResult: many completions against one model with bounded concurrency.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/float_text.h"
#include "llm/batch/batch.h"
#include "python/agent/tool_def.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/families.h"
#include "python/providers/completion_model.h"
#include "python/providers/completion_options.h"
#include "python/types/completion.h"
#include "python/types/messages.h"
#include "python/types/usage.h"

namespace nb = nanobind;

namespace travik::python::agent {

// Exposes a batch of completions to Python: a settings class, a result class and the function that
// starts the run. Each wrapper struct holds one native record, which the registered properties
// read through member pointers and lambdas. complete_batch checks and converts its arguments while
// the caller waits, builds one native request per conversation, and returns an awaitable over
// run_batch. When that finishes, the native result is moved into a PyBatchResult.
struct PyBatchConfig {
  llm::batch::BatchConfig record;
};
struct PyBatchResult {
  llm::batch::BatchResult record;
};

}  // namespace travik::python::agent

namespace travik::python::bridge {
// Links the native record to its Python-facing wrapper, so that generic conversions such as arg_as
// can find the wrapper type from the record type. The specialization belongs in the template's own
// namespace, which is why the agent namespace is closed and reopened around it.
template <>
struct PyOf<llm::batch::BatchConfig> {
  using type = agent::PyBatchConfig;
};
template <>
struct PyOf<llm::batch::BatchResult> {
  using type = agent::PyBatchResult;
};
}  // namespace travik::python::bridge

namespace travik::python::agent {

namespace {

using llm::batch::BatchResult;

// The first line and the "--" after it follow the interpreter's text signature convention, so they
// must keep this exact layout and match the arguments given to init below.
const char* const kBatchConfigDoc =
    "BatchConfig(*, concurrency=0)\n--\n\n"
    "The settings of ``complete_batch``: the most requests in flight at once (0: no limit).";

const char* const kBatchResultDoc =
    "The outcome of ``complete_batch``: one response or error text per request, in input order, with the\n"
    "usage and cost summed over the successes.";

const char* const kCompleteBatchDoc =
    "Complete every conversation of ``requests`` against ``model``, at most ``concurrency`` at once (0: no\n"
    "limit; a ``config`` wins over ``concurrency``), with the same ``options`` for each. Resolves to a\n"
    "``BatchResult``; a failed request never fails the batch, its error text is kept at its position.";

void register_batch_config(nb::module_& m) {
  bridge::RecordClass<PyBatchConfig> cls(m, "BatchConfig", kBatchConfigDoc);
  // none() lets an explicit None through to the argument conversion, so the refusal names the
  // argument like other bad values instead of being a generic signature mismatch.
  cls.init<&llm::batch::BatchConfig::concurrency>(nb::kw_only(), nb::arg("concurrency").none() = 0);
  // Returns a value-initialized record, so the meaning of this method depends on the default that
  // BatchConfig gives its concurrency.
  cls.def_static(
      "unlimited", []() { return PyBatchConfig{}; }, nb::sig("def unlimited()"),
      "A configuration without a concurrency limit.");
  cls.field<&llm::batch::BatchConfig::concurrency>("concurrency", "The most requests in flight at once (0: no limit).");
  cls.repr([](const llm::batch::BatchConfig& c) { return fmt::format("BatchConfig(concurrency={})", c.concurrency); });
}

void register_batch_result(nb::module_& m) {
  bridge::RecordClass<PyBatchResult> cls(m, "BatchResult", kBatchResultDoc);
  // This list and the one from errors are built from the same outcomes and stay parallel. With
  // three requests of which the second failed, responses is [r0, None, r2] and errors is [None,
  // text, None].
  cls.getter(
         "responses",
         [](const BatchResult& r) {
           // A new list is built on every read, so changing it from Python leaves the stored
           // result as it was.
           nb::list out;
           for (const auto& outcome : r.outcomes) {
             out.append(outcome ? types::completion_response_to_py(*outcome) : nb::none());
           }
           return out;
         },
         "One CompletionResponse per request, None where the request failed.")
      .getter(
          "errors",
          [](const BatchResult& r) {
            nb::list out;
            for (const auto& outcome : r.outcomes) {
              // The nb::object conversion gives both arms of the conditional one type.
              out.append(outcome ? nb::none() : nb::object(bridge::to_py(outcome.error().display())));
            }
            return out;
          },
          "One error text per request, None where the request succeeded.")
      .field<&BatchResult::total_usage>("total_usage", "The usage summed over the successes, or None.")
      .field<&BatchResult::total_cost>("total_cost", "The cost summed over the successes, or None.")
      .getter(
          "success_count", [](const BatchResult& r) { return bridge::to_py(r.success_count()); },
          "The number of successful requests.")
      .getter(
          "failure_count", [](const BatchResult& r) { return bridge::to_py(r.failure_count()); },
          "The number of failed requests.");
  // Counts outcomes, not successes: three requests with one failure give a length of 3.
  cls.special("__len__", [](const BatchResult& r) { return r.outcomes.size(); });
  cls.repr([](const BatchResult& r) {
    return fmt::format("BatchResult(total={}, succeeded={}, failed={}, cost={})", r.outcomes.size(), r.success_count(),
                       r.failure_count(),
                       debug_optional(r.total_cost, [](double value) { return debug_float_text(value); }));
  });
}

}  // namespace

// Both classes have to be registered before a batch completes, since nb::cast can only wrap a
// PyBatchResult whose type nanobind knows.
void register_batch(nb::module_& m) {
  register_batch_config(m);
  register_batch_result(m);
  m.def(
      "complete_batch",
      [](nb::handle model, nb::handle requests, nb::handle config, nb::handle concurrency, nb::handle options) {
        providers::downcast(model, "model");
        bridge::require_sequence(requests, "requests");
        // Owning references are kept because a sequence may create its items as they are read, and
        // nothing else would then hold them.
        std::vector<nb::object> conversations = bridge::arg_sequence_items(requests, "requests");
        // Every conversation is checked before any message is converted, so a bad last entry is
        // refused without converting the earlier ones.
        for (const nb::object& conversation : conversations) bridge::require_sequence(conversation, "requests");
        std::vector<std::vector<llm::ChatMessage>> messages;
        messages.reserve(conversations.size());
        for (const nb::object& conversation : conversations) {
          messages.push_back(types::messages_from_py(conversation, "requests"));
        }
        // Points into the caller's config object, so it is used only during this call and is not
        // carried into the asynchronous work.
        const PyBatchConfig* batch_config =
            config.is_none() ? nullptr : &bridge::arg_instance<PyBatchConfig>(config, "config");
        // Converted even when a config is given, so an invalid concurrency raises in both cases.
        std::uint64_t limit = bridge::arg_u64(concurrency, "concurrency");
        const providers::PyCompletionOptions* opts = providers::completion_options_arg(options, "options");
        std::vector<llm::CompletionRequest> built;
        built.reserve(messages.size());
        // Moves each conversation out of messages, which must not be read after this loop. The
        // same opts pointer serves every request.
        for (auto& conversation : messages) built.push_back(providers::build_request(std::move(conversation), opts));
        // The config replaces the limit outright: a config of 2 with concurrency=8 gives 2, and a
        // config of 0 with concurrency=8 gives 0, meaning no limit.
        if (batch_config != nullptr) limit = batch_config->record.concurrency;
        std::shared_ptr<llm::CompletionModel> handle = providers::to_dyn_model(model);
        // Errors from the conversions above are raised by the call itself, before there is
        // anything to await. The model handle and the requests are moved into the run.
        return bridge::to_python_awaitable(
            llm::batch::run_batch(std::move(handle), std::move(built), llm::batch::BatchConfig{limit}),
            [](BatchResult result) { return nb::cast(PyBatchResult{std::move(result)}); });
      },
      nb::arg("model").none(), nb::arg("requests").none(), nb::kw_only(), nb::arg("config").none() = nb::none(),
      nb::arg("concurrency").none() = 0, nb::arg("options").none() = nb::none(),
      nb::sig("def complete_batch(model, requests, *, config=None, concurrency=0, options=None)"), kCompleteBatchDoc);
}

}  // namespace travik::python::agent
