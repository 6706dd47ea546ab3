// Workflow: a description (name, step wrappers, settings) that every run turns into a fresh engine workflow,
// so one Workflow can run many times and each run sees the step wrappers as they are at that moment.
#include "python/bridge/gc_slots.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/call_span.h"
#include "python/bridge/classes.h"
#include "python/bridge/loop_delivery.h"
#include "python/bridge/loop_executor.h"
#include "python/bridge/enum_class.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/convert/json_value.h"
#include "python/decorators/configs.h"
#include "python/families.h"
#include "python/workflow/current_session.h"
#include "python/workflow/handler.h"
#include "python/workflow/pickle_session_refs.h"
#include "python/workflow/step_decorator.h"
#include "python/workflow/sub_workflow.h"
#include "python/workflow/workflow_class.h"
#include "python/bridge/loop_executor.h"
#include "python/workflow/workflow_errors.h"
#include "base/diag/diagnostics.h"
#include "workflow/snapshot.h"
#include "workflow/workflow.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace travik::python::workflow {

namespace core_workflow = travik::workflow;

namespace {

constexpr const char* kWorkflowDoc =
    "Workflow(name, steps, timeout=None, session_pause_policy=None, auto_publish_events=None, "
    "retry_config=None)\n--\n\n"
    "A validated, ready-to-run workflow.\n\n"
    "A ``Workflow`` is constructed from a name and a list of step wrappers created with the ``@step``\n"
    "decorator:\n\n"
    "    @step\n"
    "    async def hello(ctx, ev):\n"
    "        return StopEvent(result=f\"hello {ev.name}\")\n\n"
    "    wf = Workflow(\"greet\", [hello])\n"
    "    handler = await wf.run(name=\"Ada\")\n"
    "    print((await handler.result()).result)\n";
constexpr const char* kPolicyDoc =
    "The policy applied to live session references when a workflow is paused or snapshotted; pass it as\n"
    "the ``session_pause_policy`` argument of the ``Workflow`` constructor.\n\n"
    "PickleOrError: the default: best-effort pickling of each live reference; the pause fails with a\n"
    "    descriptive error if a reference cannot be pickled.\n"
    "PickleOrSerialize: as PickleOrError, and values whose class defines ``__travik_serialize__`` /\n"
    "    ``__travik_deserialize__`` are captured as type-tagged bytes in the snapshot's metadata.\n"
    "WarnDrop: each live reference is dropped with a warning.\n"
    "HardError: the pause fails at once if any live reference exists.";

constexpr const char* kPolicyNames[] = {"PickleOrError", "PickleOrSerialize", "WarnDrop", "HardError"};

std::vector<nb::object> steps_arg(nb::handle steps, const char* argument) {
  bridge::require_sequence(steps, argument);
  auto items = bridge::arg_sequence_items(steps, argument);
  for (const auto& item : items) bridge::arg_instance<PyStepWrapper>(item, argument);
  return items;
}

core_workflow::SessionPausePolicy pause_policy_arg(nb::handle value, const char* argument) {
  if (value.is_none()) return core_workflow::SessionPausePolicy::PickleOrError;
  return bridge::arg_instance<PySessionPausePolicy>(value, argument).value;
}

bool auto_publish_arg(nb::handle value, const char* argument) {
  return value.is_none() || bridge::arg_bool(value, argument);
}

std::vector<core_workflow::StepRegistration> registrations(const std::vector<nb::object>& steps,
                                                           const bridge::CallerLoop& caller,
                                                           std::optional<core_workflow::Duration> step_timeout) {
  std::vector<core_workflow::StepRegistration> out;
  out.reserve(steps.size());  // a run builds these afresh: no regrowth moving every registration of a long chain
  for (const auto& step : steps)
    out.push_back(make_step_registration(*nb::inst_ptr<PyStepWrapper>(step), caller, step_timeout));
  return out;
}

}  // namespace

core_workflow::SharedRetryConfig shared_retry_config_arg(nb::handle value, const char* argument) {
  if (value.is_none()) return nullptr;
  return std::make_shared<const retry::RetryConfig>(decorators::retry_config_required(value, argument));
}

namespace {

// `builder` given the workflow's run settings (`limit` its run limit), then built.
Result<std::shared_ptr<core_workflow::Workflow>, core_workflow::WorkflowError> build_with_settings(
    core_workflow::WorkflowBuilder builder, const PyWorkflow& workflow, std::optional<core_workflow::Duration> limit) {
  builder = limit ? std::move(builder).timeout(*limit) : std::move(builder).no_timeout();
  if (workflow.retry_config) builder = std::move(builder).retry_config(*workflow.retry_config);
  builder = std::move(builder).auto_publish_events(workflow.auto_publish_events);
  return std::move(builder).session_pause_policy(workflow.session_pause_policy).build();
}

// One workflow of the nest being built: its own steps are bound on the way down, its children are built
// (in the order of child_workflows) before it.
struct NestLevel {
  const PyWorkflow* workflow;
  std::vector<core_workflow::StepRegistration> steps;
  std::vector<const PyWorkflow*> children;
  std::vector<std::shared_ptr<core_workflow::Workflow>> built;
};

NestLevel enter_level(const PyWorkflow& workflow, const bridge::CallerLoop& caller) {
  return NestLevel{
      &workflow, registrations(workflow.steps, caller, workflow.step_timeout), child_workflows(workflow), {}};
}

std::shared_ptr<core_workflow::Workflow> finish_level(NestLevel level) {
  const PyWorkflow& workflow = *level.workflow;
  core_workflow::WorkflowBuilder builder(workflow.name);
  for (auto& registration : level.steps) builder = std::move(builder).step(std::move(registration));
  builder = add_sub_workflow_steps(std::move(builder), workflow, std::move(level.built));
  auto built = build_with_settings(std::move(builder), workflow, run_time_limit(workflow));
  if (!built) raise_workflow_error(built.error());
  return *built;
}

}  // namespace

std::shared_ptr<core_workflow::Workflow> build_core_workflow(const PyWorkflow& workflow,
                                                             const bridge::CallerLoop& caller) {
  // A loop over the levels being built rather than a call per level, so a nest costs no native stack per level
  // (a run may start on a thread with a small stack); one past the bound is refused before it is entered.
  std::vector<NestLevel> nest;
  nest.push_back(enter_level(workflow, caller));
  for (;;) {
    NestLevel& level = nest.back();
    if (level.built.size() < level.children.size()) {
      if (nest.size() >= core_workflow::kMaxSubWorkflowDepth) {
        raise_workflow_error(core_workflow::WorkflowError::validation_failed(core_workflow::sub_workflow_depth_text()));
      }
      const PyWorkflow& child = *level.children[level.built.size()];
      nest.push_back(enter_level(child, caller));
      continue;
    }
    auto built = finish_level(std::move(level));
    nest.pop_back();
    if (nest.empty()) return built;
    nest.back().built.push_back(std::move(built));
  }
}

int gc_visit(const PreparedSteps& prepared, visitproc visit, void* arg) {
  for (PyObject* function : prepared.functions) Py_VISIT(function);
  return 0;
}

void gc_clear(PreparedSteps& prepared) {
  PreparedSteps released = std::move(prepared);
  prepared.functions.clear();
  prepared.workflow.reset();
  prepared.at_home = false;
}

void prepare_steps(const PyWorkflow& workflow) {
  gc_clear(workflow.prepared);
  workflow.prepared.generation = step_wrappers_generation();
  if (!workflow.sub_workflow_steps.empty() || !workflow.parallel_steps.empty() || workflow.steps.empty()) return;
  PreparedSteps prepared;
  prepared.generation = workflow.prepared.generation;
  prepared.at_home = true;
  core_workflow::WorkflowBuilder builder(workflow.name);
  prepared.functions.reserve(workflow.steps.size());
  for (const auto& object : workflow.steps) {
    const auto& wrapper = *nb::inst_ptr<PyStepWrapper>(object);
    // A limit's semaphore is per run, and a refused wrapper must raise when a run builds it.
    if (wrapper.max_concurrency != 0 || !wrapper.function) return;
    prepared.functions.push_back(wrapper.function.get().ptr());
    builder = std::move(builder).step(make_run_bound_step_registration(wrapper, workflow.step_timeout));
  }
  std::optional<core_workflow::Duration> limit;
  try {
    limit = run_time_limit(workflow);
  } catch (nb::python_error&) {
    return;  // raised again by the run that builds it
  }
  auto built = build_with_settings(std::move(builder), workflow, limit);
  if (!built) return;
  prepared.workflow = std::move(*built);
  workflow.prepared = std::move(prepared);
}

namespace {

// Homes `workflow` on the ready queue of `caller`'s loop, when the loop has one, and gives that queue back.
std::optional<bridge::LoopExecutor> home_on_loop(core_workflow::Workflow& workflow, const bridge::CallerLoop& caller) {
  auto home = bridge::LoopExecutor::for_caller(caller);
  if (home) workflow.home = runtime::Executor(*home);
  return home;
}

// A run whose steps are all Python functions runs on the loop's thread: its loop then starts and finishes each
// coroutine step without a thread hand-off, and hands each plain step to a kept thread and takes its result back.
// Sub-workflow steps and their children still run on the worker pool. Lock held.
std::optional<bridge::LoopExecutor> route_on_loop(core_workflow::Workflow& workflow, const bridge::CallerLoop& caller) {
  if (!workflow.steps_run_at_home()) return std::nullopt;
  return home_on_loop(workflow, caller);
}

nb::object handler_or_raise(Result<core_workflow::WorkflowHandler, core_workflow::WorkflowError> started,
                            std::optional<bridge::LoopExecutor> home = std::nullopt) {
  if (!started) raise_workflow_error(started.error());
  return make_handler_object(std::move(*started), std::move(home));
}

// A run started from inside a running step borrows that step's registry, so the child resolves the
// parent's session references; elsewhere the run owns a fresh registry. Starting only queues the run's
// loop, so it is done here, on the caller's thread: the future handed back is already resolved, and
// awaiting it costs no hand-off to a worker and back. Lock held.
nb::object start_here(const bridge::CallerLoop& caller, const core_workflow::Workflow& workflow, Json input,
                      core_workflow::SharedRegistry lent, std::optional<bridge::LoopExecutor> home) {
  std::optional<Result<core_workflow::WorkflowHandler, core_workflow::WorkflowError>> started;
  {
    // A run started by code under a span (a step's) hangs under that span, and under nothing else current here.
    diag::EnteredAlone in_span(bridge::calling_span());
    started.emplace(lent ? workflow.run_with_registry(std::move(input), std::move(lent))
                         : workflow.run(std::move(input)));
  }
  nb::object future = bridge::new_future(caller);
  try {
    bridge::settle_future(future, handler_or_raise(std::move(*started), std::move(home)));
  } catch (nb::python_error& error) {
    bridge::fail_future(future, error.value());
  }
  return future;
}

asio::awaitable<Result<core_workflow::WorkflowHandler, core_workflow::WorkflowError>> start_resume(
    core_workflow::WorkflowSnapshot snapshot, std::vector<core_workflow::StepRegistration> steps,
    std::optional<core_workflow::Duration> timeout, bool with_session_refs) {
  core_workflow::DeserializerTable readers;
  if (with_session_refs) {
    add_session_ref_readers(snapshot, readers);
  } else {
    add_pickled_ref_reader(snapshot, readers);  // live references pickled by the default pause policy
  }
  co_return co_await core_workflow::Workflow::resume(std::move(snapshot), std::move(steps), timeout,
                                                     std::move(readers));
}

nb::object resume_run(nb::handle snapshot_json, nb::handle steps, nb::handle timeout, bool with_session_refs) {
  auto text = bridge::arg_str(snapshot_json, "snapshot_json");
  auto wrappers = steps_arg(steps, "steps");
  auto seconds = bridge::arg_opt_f64(timeout, "timeout");
  // A malformed or too-new snapshot is refused here, before anything starts.
  auto parsed = core_workflow::WorkflowSnapshot::from_json(text);
  if (!parsed) raise_workflow_error(parsed.error());
  auto caller = bridge::CallerLoop::current();
  std::optional<core_workflow::Duration> limit;
  if (seconds) limit = seconds_to_duration(*seconds);
  auto regs = registrations(wrappers, caller, std::nullopt);
  return bridge::to_python_awaitable(caller,
                                     start_resume(std::move(*parsed), std::move(regs), limit, with_session_refs),
                                     [](Result<core_workflow::WorkflowHandler, core_workflow::WorkflowError> started) {
                                       return handler_or_raise(std::move(started));
                                     });
}

}  // namespace

void register_workflow_class(nb::module_& m) {
  // One object per member while any is alive: a weak cache, so no member outlives the interpreter's teardown
  // (a strong one held by the class would be reported as leaked) and identity holds wherever it can be seen.
  bridge::EnumClass<&PySessionPausePolicy::value> policy(
      m, "SessionPausePolicy", kPolicyDoc, kPolicyNames,
      {.receiver = bridge::EnumOptions::kTyped, .named_other = true, .members = bridge::EnumMembers::kWeak},
      nb::is_weak_referenceable());
  policy.def_standard(bridge::EnumEquality::kIndexAsInt).add_members();

  // The step wrappers reach their functions and so the module holding this workflow: take part in cycle
  // collection.
  using W = PyWorkflow;
  using bridge::Converted;
  bridge::RecordClass<W> cls(
      m, "Workflow", kWorkflowDoc,
      nb::type_slots(bridge::gc_slots<&W::steps, &W::sub_workflow_steps, &W::parallel_steps, &W::prepared>()));
  cls.init_then<&W::name, Converted<&W::steps, &steps_arg>{}, &W::timeout,
                Converted<&W::session_pause_policy, &pause_policy_arg>{},
                Converted<&W::auto_publish_events, &auto_publish_arg>{},
                Converted<&W::retry_config, &shared_retry_config_arg>{}>(
      &prepare_steps, nb::arg("name").none(), nb::arg("steps").none(), nb::arg("timeout").none() = nb::none(),
      nb::arg("session_pause_policy").none() = nb::none(), nb::arg("auto_publish_events").none() = nb::none(),
      nb::arg("retry_config").none() = nb::none(),
      nb::sig("def __init__(self, name, steps, timeout=None, session_pause_policy=None, auto_publish_events=None, "
              "retry_config=None)"));
  cls.def(
         "run",
         [](const PyWorkflow& self, nb::args args, nb::kwargs kwargs) {
           if (args.size() != 0) {
             bridge::raise_type_error(fmt::format("Workflow.run() takes 0 positional arguments but {} {} given",
                                                  args.size(), args.size() == 1 ? "was" : "were"));
           }
           Json input = convert::py_dict_to_json_with_refs(kwargs);
           auto caller = bridge::CallerLoop::current();
           if (self.prepared.generation != step_wrappers_generation()) prepare_steps(self);
           if (self.prepared.workflow) {
             core_workflow::Workflow bound = *self.prepared.workflow;
             std::optional<bridge::LoopExecutor> home;
             if (self.prepared.at_home) home = home_on_loop(bound, caller);
             bound.run_extension = std::make_shared<bridge::CallerLoop>(caller);
             return start_here(caller, bound, std::move(input), current_registry(), std::move(home));
           }
           auto workflow = build_core_workflow(self, caller);
           auto home = route_on_loop(*workflow, caller);
           return start_here(caller, *workflow, std::move(input), current_registry(), std::move(home));
         },
         nb::sig("def run(self, **kwargs)"),
         "Execute the workflow.\n\nThe payload is wrapped in a ``StartEvent`` and dispatched to the workflow "
         "engine; the result is a\n``WorkflowHandler`` for awaiting results or streaming events.")
      .def_static(
          "resume",
          [](nb::handle json, nb::handle steps, nb::handle timeout) { return resume_run(json, steps, timeout, false); },
          nb::arg("snapshot_json").none(), nb::arg("steps").none(), nb::arg("timeout").none() = nb::none(),
          nb::sig("def resume(snapshot_json, steps, timeout=None)"),
          "Resume a workflow from a snapshot; call it as ``Workflow.resume(...)``.\n\n"
          "The steps must be the same set, or a compatible superset, of the steps registered when the "
          "workflow\nwas first created. Resume only snapshots you wrote yourself: their stored state may "
          "be unpickled.")
      .def_static(
          "resume_with_session_refs",
          [](nb::handle json, nb::handle steps, nb::handle timeout) { return resume_run(json, steps, timeout, true); },
          nb::arg("snapshot_json").none(), nb::arg("steps").none(), nb::arg("timeout").none() = nb::none(),
          nb::sig("def resume_with_session_refs(snapshot_json, steps, timeout=None)"),
          "Resume a workflow from a snapshot, rebuilding its serialized session references.\n\n"
          "The resume-side counterpart of a ``session_pause_policy`` of ``PickleOrSerialize``: each "
          "serialized\nsession-ref entry is rebuilt through the ``__travik_deserialize__`` classmethod of "
          "the class the\nvalue had when it was captured and put back into the resumed run's registry under "
          "the ``RegistryKey``\nit had in the snapshot, so that ``__travik_session_ref__`` markers in "
          "re-injected events keep\nresolving. Snapshots without serialized entries work with plain "
          "``resume``.")
      .def("__repr__", [](nb::handle) { return "Workflow(...)"; });
  bridge::finish_type(nb::type<PySessionPausePolicy>());
}

}  // namespace travik::python::workflow
