// run_agent and run_agent_with_callback: the agent loop from Python.
//
// The event callback is called on a runtime worker under the interpreter lock, one event at a time; a coroutine
// from an `async def` callback runs on the caller's loop and the run goes on once it has ended. What it raises is
// dropped unlogged: the callback only observes the run, it cannot change or stop it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "base/runtime/kept_worker.h"
#include "llm/agent/agent.h"
#include "python/agent/agent_classes.h"
#include "python/agent/tool_def.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/item_callback.h"
#include "python/bridge/typed_call.h"
#include "python/families.h"
#include "python/providers/completion_model.h"
#include "python/types/messages.h"

namespace nb = nanobind;

namespace travik::python::agent {

namespace {

// One event: the callback called with its object, and a coroutine it answers awaited on the caller's loop.
asio::awaitable<void> deliver(std::shared_ptr<bridge::PyRef> callback, bridge::CallerLoop caller,
                              llm::agent::AgentEvent event) {
  bridge::PyRef pending;
  {
    nb::gil_scoped_acquire gil;
    try {
      nb::object py_event = nb::cast(PyAgentEvent{std::move(event)});
      nb::object returned;
      {
        runtime::KeptWorker kept;  // the callback may do I/O or wait
        returned = nb::steal(PyObject_CallOneArg(callback->get().ptr(), py_event.ptr()));
      }
      if (!returned.is_valid()) throw nb::python_error();
      if (bridge::is_pending_answer(returned)) pending = bridge::PyRef::steal(std::move(returned));
    } catch (nb::python_error&) {
      // Making the event object failed, or the callback raised: dropped.
    }
  }
  if (!pending) co_return;
  auto awaited = co_await bridge::await_answer(std::move(caller), std::move(pending));
  (void)awaited;  // its exception is dropped as a plain callback's is
}

llm::agent::AsyncAgentEventSink event_sink(std::shared_ptr<bridge::PyRef> callback, bridge::CallerLoop caller) {
  return [callback = std::move(callback), caller = std::move(caller)](llm::agent::AgentEvent event) {
    return deliver(callback, caller, std::move(event));
  };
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
    "awaited on the caller's event loop before the run goes on; an exception it raises is dropped unlogged:\n"
    "the callback does not change the run.";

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
        auto sink = event_sink(std::make_shared<bridge::PyRef>(callback), caller);
        return bridge::to_python_awaitable(
            caller,
            llm::agent::run_agent_with_async_callback(std::move(handle), std::move(*messages), std::move(settings),
                                                      std::move(sink)),
            result_or_raise);
      },
      nb::arg("model").none(), nb::arg("messages").none(), nb::kw_only(), nb::arg("tools").none(),
      nb::arg("config").none(), nb::arg("callback").none(),
      nb::sig("def run_agent_with_callback(model, messages, *, tools, config, callback)"), kRunAgentWithCallbackDoc);
}

}  // namespace travik::python::agent
