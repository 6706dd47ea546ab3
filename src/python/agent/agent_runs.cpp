// run_agent and run_agent_with_callback: the agent loop from Python.
//
// The event callback is called on a runtime worker under the interpreter lock, one event at a time. An
// exception it raises is logged at WARN (target "travik_llm::agent", with the iteration, the event kind and
// the model) and the run goes on. An awaitable it returns (an `async def` callback) is run on the caller's
// loop, after the previous event's awaitable has settled, so callbacks see events in order and one at a
// time; the run's result is delivered only after the last of them has settled.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <stdexcept>

#include "base/diag/diagnostics.h"
#include "llm/agent/agent.h"
#include "python/agent/agent_classes.h"
#include "python/agent/tool_def.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/errors.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/instance.h"
#include "python/bridge/python_method_call.h"
#include "python/bridge/python_source.h"
#include "python/bridge/typed_call.h"
#include "python/families.h"
#include "python/providers/completion_model.h"
#include "python/types/messages.h"

namespace nb = nanobind;

namespace travik::python::agent {

namespace {

constexpr const char* kTarget = "travik_llm::agent";

// Runs async callbacks in order on the caller's loop. `_settle` waits for a concurrent future without
// raising its outcome (the done-callback has logged it) and marks it retrieved.
constexpr const char kHelperSource[] =
    "import asyncio\n"
    "\n"
    "async def _settle(future):\n"
    "    wrapped = asyncio.wrap_future(future)\n"
    "    await asyncio.wait([wrapped])\n"
    "    if not wrapped.cancelled():\n"
    "        wrapped.exception()\n"
    "\n"
    "async def _chain(previous, awaitable):\n"
    "    if previous is not None:\n"
    "        await _settle(previous)\n"
    "    return await awaitable\n";

struct Helpers {
  nb::object settle;
  nb::object chain;
  nb::object isawaitable;
};

const Helpers& helpers() {
  static Helpers* cached = [] {
    nb::dict ns = bridge::run_python_source(kHelperSource);
    auto* h = new Helpers();  // lives as long as the process
    h->settle = ns["_settle"];
    h->chain = ns["_chain"];
    h->isawaitable = nb::module_::import_("inspect").attr("isawaitable");
    return h;
  }();
  return *cached;
}

void warn_callback_failed(std::uint32_t iteration, std::string_view kind, const std::string& model,
                          const std::string& error) {
  TRAVIK_WARN(kTarget, "agent event callback failed", diag::field("iteration", iteration), diag::field("event", kind),
              diag::field("model", model), diag::field("error", error));
}

// What a run with a callback shares with its sink: read and written with the lock held.
struct CallbackRun {
  bridge::PyRef callback;
  bridge::CallerLoop caller;
  std::string model_id;
  bridge::PyRef last_pending;  // the concurrent future of the latest async callback, until the run drains it
};

// Schedules an async callback's awaitable on the caller's loop behind the previous one. Lock held.
void schedule_awaitable(const std::shared_ptr<CallbackRun>& run, nb::handle awaitable,
                        const llm::agent::AgentEvent& event) {
  const Helpers& h = helpers();
  nb::handle previous = run->last_pending ? run->last_pending.get() : nb::none();
  nb::object future = bridge::submit_to_loop(run->caller, h.chain(previous, awaitable));
  std::uint32_t iteration = event.iteration();
  std::string kind(event.kind());
  std::string model = run->model_id;
  future.attr("add_done_callback")(nb::cpp_function([iteration, kind, model](nb::handle done) {
    try {
      if (nb::cast<bool>(done.attr("cancelled")())) return;
      nb::object exception = done.attr("exception")();
      if (!exception.is_none()) warn_callback_failed(iteration, kind, model, bridge::describe_exception(exception));
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("agent event callback");
    }
  }));
  run->last_pending = bridge::PyRef(future);
}

llm::agent::AgentEventSink event_sink(std::shared_ptr<CallbackRun> run) {
  return [run = std::move(run)](llm::agent::AgentEvent event) {
    std::string failure;
    {
      nb::gil_scoped_acquire gil;
      try {
        nb::object py_event = nb::cast(PyAgentEvent{event});
        nb::object value = nb::steal(PyObject_CallOneArg(run->callback.get().ptr(), py_event.ptr()));
        if (!value.is_valid()) throw nb::python_error();
        if (!value.is_none() && nb::cast<bool>(helpers().isawaitable(value))) schedule_awaitable(run, value, event);
      } catch (nb::python_error& e) {
        failure = bridge::describe_exception(e.value());
      }
    }
    if (!failure.empty()) throw std::runtime_error(failure);  // logged by the loop with the run's context
  };
}

// The run, then every async callback it started settled.
asio::awaitable<llm::LlmResult<llm::agent::AgentResult>> run_with_callback(std::shared_ptr<llm::CompletionModel> model,
                                                                           std::vector<llm::ChatMessage> messages,
                                                                           llm::agent::AgentConfig config,
                                                                           std::shared_ptr<CallbackRun> run) {
  auto result = co_await llm::agent::run_agent_with_callback(std::move(model), std::move(messages), std::move(config),
                                                             event_sink(run));
  bridge::PyRef settle;
  bridge::PyRef args;
  {
    nb::gil_scoped_acquire gil;
    if (run->last_pending) {
      settle = bridge::PyRef(helpers().settle);
      args = bridge::PyRef::steal(nb::make_tuple(run->last_pending.get()));
      run->last_pending.reset();
    }
  }
  if (settle) {
    (void)co_await bridge::call_python<bool>(run->caller, std::move(settle), std::move(args),
                                             [](nb::handle) { return true; });
  }
  co_return result;
}

nb::object result_or_raise(llm::LlmResult<llm::agent::AgentResult> result) {
  if (!result) bridge::raise_runtime_error(result.error());
  return nb::cast(PyAgentResult{std::move(*result)});
}

// The model argument, checked; its native model is taken once every argument is converted.
nb::handle model_arg(nb::handle model, const char* name) {
  providers::downcast(model, name);
  return model;
}

std::vector<llm::ChatMessage> messages_arg(nb::handle messages, const char* name) {
  bridge::require_sequence(messages, name);
  return types::messages_from_py(messages, name);
}

using ModelArg = bridge::Via<&model_arg>;
using MessagesArg = bridge::Via<&messages_arg>;
using ToolsArg = bridge::Via<&tool_defs_arg>;

const char* const kRunAgentDoc =
    "Run the agent loop: the model answers, the tools it asks for run, their results go back to it, until it\n"
    "answers without tools, calls an exit tool or the iterations run out. Resolves to an ``AgentResult``;\n"
    "any failure raises RuntimeError with the error's text.";

const char* const kRunAgentWithCallbackDoc =
    "Run the agent loop as ``run_agent`` does, with the settings of ``config``, calling ``callback`` with an\n"
    "``AgentEvent`` for every tool call, tool result and finished iteration. An ``async def`` callback is\n"
    "awaited on the caller's event loop; an exception it raises is logged and does not stop the run.";

}  // namespace

void register_agent_runs(nb::module_& m) {
  bridge::def_function(
      m, "run_agent",
      [](ModelArg model, MessagesArg messages, ToolsArg tools, std::uint32_t max_iterations,
         std::optional<std::string> system_prompt, std::optional<double> temperature,
         std::optional<std::uint32_t> max_tokens, bool add_finish_tool, std::uint64_t tool_concurrency) {
        std::shared_ptr<llm::CompletionModel> handle = providers::to_dyn_model(*model);
        llm::agent::AgentConfig config;
        config.max_iterations = max_iterations;
        config.system_prompt = std::move(system_prompt);
        if (temperature) config.temperature = static_cast<float>(*temperature);
        config.max_tokens = max_tokens;
        config.add_finish_tool = add_finish_tool;
        config.tool_concurrency = tool_concurrency;
        bridge::CallerLoop caller = bridge::CallerLoop::current();
        config.tools = tool_adapters(*tools, caller);
        return bridge::to_python_awaitable(
            caller, llm::agent::run_agent(std::move(handle), std::move(*messages), std::move(config)), result_or_raise);
      },
      nb::arg("model").none(), nb::arg("messages").none(), nb::kw_only(), nb::arg("tools").none(),
      nb::arg("max_iterations").none() = 10, nb::arg("system_prompt").none() = nb::none(),
      nb::arg("temperature").none() = nb::none(), nb::arg("max_tokens").none() = nb::none(),
      nb::arg("add_finish_tool").none() = false, nb::arg("tool_concurrency").none() = 0,
      nb::sig("def run_agent(model, messages, *, tools, max_iterations=10, system_prompt=None, temperature=None, "
              "max_tokens=None, add_finish_tool=False, tool_concurrency=0)"),
      kRunAgentDoc);

  bridge::def_function(
      m, "run_agent_with_callback",
      [](ModelArg model, MessagesArg messages, ToolsArg tools, nb::handle config, nb::handle callback) {
        std::shared_ptr<llm::CompletionModel> handle = providers::to_dyn_model(*model);
        llm::agent::AgentConfig settings = bridge::arg_instance<PyAgentConfig>(config, "config").record;
        bridge::CallerLoop caller = bridge::CallerLoop::current();
        settings.tools = tool_adapters(*tools, caller);
        auto run = std::make_shared<CallbackRun>();
        run->callback = bridge::PyRef(callback);
        run->caller = caller;
        run->model_id = handle->model_id();
        helpers();  // built here, with the lock and without a pending error
        return bridge::to_python_awaitable(
            caller, run_with_callback(std::move(handle), std::move(*messages), std::move(settings), run),
            result_or_raise);
      },
      nb::arg("model").none(), nb::arg("messages").none(), nb::kw_only(), nb::arg("tools").none(),
      nb::arg("config").none(), nb::arg("callback").none(),
      nb::sig("def run_agent_with_callback(model, messages, *, tools, config, callback)"), kRunAgentWithCallbackDoc);
}

}  // namespace travik::python::agent
