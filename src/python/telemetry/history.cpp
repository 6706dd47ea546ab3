// WorkflowHistory, HistoryEvent, HistoryEventKind and PauseReason: one run's history built by its owner.
// Objects hold copies of the native values; the dict forms are the JSON forms parsed with their member
// order kept.
#include <fmt/format.h>

#include <array>

#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "base/time_text.h"
#include "python/bridge/args.h"
#include "python/bridge/binding_error.h"
#include "python/bridge/borrow.h"
#include "python/bridge/classes.h"
#include "python/bridge/enum_class.h"
#include "python/bridge/errors.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/families.h"
#include "python/telemetry/history_reader.h"

namespace travik::python::telemetry {
namespace {

namespace nb = nanobind;
namespace core_telemetry = travik::telemetry;
namespace core_history = travik::telemetry::history;

// Lets Python build, read and restore the history of a workflow run. Payloads are made by the
// factories of HistoryEventKind and pushed into a WorkflowHistory, which hands them back as
// HistoryEvent objects, each with a timestamp, a sequence number and its kind. Values are copied
// on the way out, so what Python holds is never a view into the history. Going to a dict passes
// through JSON text and Python's own json.loads, whereas from_dict reads the dict through the
// history reader. Failures to convert or parse are raised as serialization errors, wrong argument
// types as argument errors.
struct PyWorkflowHistory {
  core_telemetry::WorkflowHistory record;
  bridge::BorrowFlag borrow{0};
};
// Needs no borrow flag, unlike PyWorkflowHistory: the class registered for it only has readers, so
// nothing changes the record after it is made.
struct PyHistoryEvent {
  core_telemetry::HistoryEvent record;
};
struct PyHistoryEventKind {
  core_telemetry::HistoryEventKind record;
};
// The member is named `value` and not `record` because EnumClass is given a pointer to it in
// register_pause_reason.
struct PyPauseReason {
  core_telemetry::PauseReason value;
};

// Never returns, so callers can dereference their result right after the check that leads here.
[[noreturn]] void raise_serialization(std::string text) {
  bridge::raise_binding_error(bridge::BindingError::serialization(std::move(text)));
}

// The dict form: the JSON text parsed with its member order kept.
nb::object dict_of_text(const std::string& text) {
  // Allocated once and never deleted on purpose: a static object's destructor would run after the
  // interpreter has shut down, when dropping a Python reference is no longer allowed. If the
  // import throws, the static stays uninitialized and the next call tries again.
  static nb::object* loads = new nb::object(nb::module_::import_("json").attr("loads"));  // process lifetime
  try {
    return (*loads)(bridge::py_str(text));
  } catch (nb::python_error& e) {
    // Whatever json.loads raises is replaced by the binding's serialization error, so callers of
    // to_dict have a single error kind to catch.
    raise_serialization(bridge::exception_text(e));
  }
}

// Serves both events and payloads. The value is written as JSON text first and then parsed, so the
// dict has exactly the keys and nesting of the serialized form, at the cost of a full round trip
// on each call.
template <class T>
nb::object dict_of(const T& value) {
  auto text = json::to_json_text(value);
  if (!text) raise_serialization(text.error().message());
  return dict_of_text(*text);
}

// Makes the Python object without going through __init__, which would want a run id and a name.
// The order matters: inst_alloc gives raw storage, placement new builds the value in it, and
// inst_mark_ready then tells nanobind that the object is usable and its destructor must run.
// Marking it earlier would let the destructor run on unbuilt memory.
nb::object new_history(core_telemetry::WorkflowHistory value) {
  nb::object object = nb::inst_alloc(nb::type<PyWorkflowHistory>());
  new (nb::inst_ptr<PyWorkflowHistory>(object)) PyWorkflowHistory{std::move(value)};
  nb::inst_mark_ready(object);
  return object;
}

const char* const kHistoryDoc =
    "WorkflowHistory(run_id, name)\n--\n\n"
    "Append-only history of events for a single workflow run.\n\n"
    "Example::\n\n"
    "    from travik import WorkflowHistory, HistoryEventKind\n"
    "    h = WorkflowHistory(\"00000000-0000-0000-0000-000000000000\", \"demo\")\n"
    "    h.push(HistoryEventKind.workflow_started({\"q\": \"hi\"}))\n"
    "    h.push(HistoryEventKind.workflow_completed(duration_ms=42))\n"
    "    assert len(h) == 2";

const char* const kKindDoc =
    "A workflow history event payload. Construct one with the static factory methods such as\n"
    "`HistoryEventKind.workflow_started` or `HistoryEventKind.step_completed`. Use `to_dict()` to see the\n"
    "payload as a Python dict.";

// Only names are passed to the enum class, so their order has to match the order of the
// enumerators in core_telemetry::PauseReason.
constexpr std::array<const char*, 2> kPauseReasonNames = {"Manual", "InputRequired"};

void register_pause_reason(nb::module_& m) {
  bridge::EnumClass<&PyPauseReason::value> cls(m, "PauseReason", "Reason a workflow was paused.", kPauseReasonNames,
                                               {.receiver = bridge::EnumOptions::kTyped});
  cls.def_standard(bridge::EnumEquality::kIndexLenient);
  cls.add_members();
  bridge::finish_class(cls);
}

// Sets up a class without a constructor: Python gets its events from WorkflowHistory.events. The
// `kind` getter wraps a copy of the payload in a new object at each read, so two reads of
// `event.kind` give two distinct objects.
void register_history_event(nb::module_& m) {
  using E = core_telemetry::HistoryEvent;
  bridge::RecordClass<PyHistoryEvent> cls(m, "HistoryEvent", "A single timestamped event in a workflow's history.");
  cls.getter(
         "timestamp",
         [](const E& e) { return bridge::py_str(format_rfc3339(e.timestamp, FractionStyle::kAuto, false)); },
         "ISO-8601 UTC timestamp of when this event occurred.")
      .getter(
          "sequence", [](const E& e) { return e.sequence; }, "Monotonically increasing sequence number within the run.")
      .getter(
          "kind", [](const E& e) { return PyHistoryEventKind{e.kind}; }, "The event payload.")
      .method(
          "to_dict", [](const E& e) { return dict_of(e); },
          "Convert this event to a Python dict via its serialized representation.");
  // A typed receiver: nanobind refuses a foreign one with its own text.
  cls.def("__repr__", [](const PyHistoryEvent& e) {
    // Shows the position and the type but not the payload, for instance "HistoryEvent(seq=3,
    // kind=StepCompleted)".
    return bridge::py_str(fmt::format("HistoryEvent(seq={}, kind={})", e.record.sequence, e.record.kind.type_name()));
  });
}

// Turns any Python value the history reader accepts into boxed JSON. The argument name goes unused
// because a bad input is reported as a serialization error, not as an argument error; the
// parameter is there to fit the converter signature that bridge::Converted also uses for
// pause_reason_arg.
BoxedJson started_input_arg(nb::handle input, const char* /*name*/) {
  auto value = history_json_value(input);
  if (!value) raise_serialization(std::move(value.error()));
  return BoxedJson(std::move(*value));
}

// Accepts a PauseReason object only, so the string "Manual" is refused with an error that names
// the argument.
core_telemetry::PauseReason pause_reason_arg(nb::handle reason, const char* name) {
  return bridge::arg_instance<PyPauseReason>(reason, name).value;
}

// Adds one static factory per event type. Each call names the native struct, then its members in
// the order of the Python arguments; the nb::arg list and the signature text have to follow that
// same order. A new event type needs its own call here before Python code can create it.
void register_history_event_kind(nb::module_& m) {
  using K = PyHistoryEventKind;
  using Cls = bridge::RecordClass<K>;
  Cls cls(m, "HistoryEventKind", kKindDoc);
  using bridge::def_record_factory;
  // Shared by all the factories: it moves the finished event struct into the payload record, so
  // large inputs or error texts are not copied again.
  auto wrap = [](auto&& kind) { return K{std::move(kind)}; };
  // The input may be any JSON-like Python value, which the plain member conversion does not cover,
  // so this member goes through started_input_arg.
  def_record_factory<core_history::WorkflowStarted,
                     bridge::Converted<&core_history::WorkflowStarted::input, &started_input_arg>{}>(
      cls, "workflow_started", wrap, nb::arg("input").none(), nb::sig("def workflow_started(input)"),
      "Workflow started executing with the given JSON-serializable input.");
  def_record_factory<core_history::EventReceived, &core_history::EventReceived::event_type,
                     &core_history::EventReceived::source_step>(
      cls, "event_received", wrap, nb::arg("event_type").none(), nb::arg("source_step").none() = nb::none(),
      nb::sig("def event_received(event_type, source_step=None)"), "An event was received by the workflow engine.");
  def_record_factory<core_history::StepDispatched, &core_history::StepDispatched::step_name,
                     &core_history::StepDispatched::event_type>(
      cls, "step_dispatched", wrap, nb::arg("step_name").none(), nb::arg("event_type").none(),
      nb::sig("def step_dispatched(step_name, event_type)"), "A step was dispatched for execution.");
  def_record_factory<core_history::StepCompleted, &core_history::StepCompleted::step_name,
                     &core_history::StepCompleted::duration_ms, &core_history::StepCompleted::output_type>(
      cls, "step_completed", wrap, nb::arg("step_name").none(), nb::arg("duration_ms").none(),
      nb::arg("output_type").none(), nb::sig("def step_completed(step_name, duration_ms, output_type)"),
      "A step completed successfully.");
  def_record_factory<core_history::StepFailed, &core_history::StepFailed::step_name, &core_history::StepFailed::error,
                     &core_history::StepFailed::duration_ms>(
      cls, "step_failed", wrap, nb::arg("step_name").none(), nb::arg("error").none(), nb::arg("duration_ms").none(),
      nb::sig("def step_failed(step_name, error, duration_ms)"), "A step failed with an error.");
  def_record_factory<core_history::LlmCallStarted, &core_history::LlmCallStarted::provider,
                     &core_history::LlmCallStarted::model>(
      cls, "llm_call_started", wrap, nb::arg("provider").none(), nb::arg("model").none(),
      nb::sig("def llm_call_started(provider, model)"), "An LLM call was initiated.");
  using Done = core_history::LlmCallCompleted;
  // The three token counts and the duration are all numbers, so swapping two member pointers would
  // still compile and only show up as wrong data. total_tokens is the caller's figure; it is not
  // worked out from the other two here.
  def_record_factory<Done, &Done::provider, &Done::model, &Done::prompt_tokens, &Done::completion_tokens,
                     &Done::total_tokens, &Done::duration_ms>(
      cls, "llm_call_completed", wrap, nb::arg("provider").none(), nb::arg("model").none(),
      nb::arg("prompt_tokens").none(), nb::arg("completion_tokens").none(), nb::arg("total_tokens").none(),
      nb::arg("duration_ms").none(),
      nb::sig("def llm_call_completed(provider, model, prompt_tokens, completion_tokens, total_tokens, duration_ms)"),
      "An LLM call completed successfully.");
  using Failed = core_history::LlmCallFailed;
  def_record_factory<Failed, &Failed::provider, &Failed::model, &Failed::error, &Failed::duration_ms>(
      cls, "llm_call_failed", wrap, nb::arg("provider").none(), nb::arg("model").none(), nb::arg("error").none(),
      nb::arg("duration_ms").none(), nb::sig("def llm_call_failed(provider, model, error, duration_ms)"),
      "An LLM call failed.");
  // Mixes the two ways of filling a member: the reason goes through pause_reason_arg, the count
  // through the default conversion.
  def_record_factory<core_history::WorkflowPaused,
                     bridge::Converted<&core_history::WorkflowPaused::reason, &pause_reason_arg>{},
                     &core_history::WorkflowPaused::pending_count>(
      cls, "workflow_paused", wrap, nb::arg("reason").none(), nb::arg("pending_count").none(),
      nb::sig("def workflow_paused(reason, pending_count)"), "The workflow was paused.");
  // Has no members to fill, so the factory takes no arguments.
  def_record_factory<core_history::WorkflowResumed>(cls, "workflow_resumed", wrap, nb::sig("def workflow_resumed()"),
                                                    "The workflow resumed from a paused state.");
  def_record_factory<core_history::InputRequested, &core_history::InputRequested::request_id,
                     &core_history::InputRequested::prompt>(
      cls, "input_requested", wrap, nb::arg("request_id").none(), nb::arg("prompt").none(),
      nb::sig("def input_requested(request_id, prompt)"), "The workflow is requesting human input.");
  def_record_factory<core_history::InputReceived, &core_history::InputReceived::request_id>(
      cls, "input_received", wrap, nb::arg("request_id").none(), nb::sig("def input_received(request_id)"),
      "Human input was received.");
  def_record_factory<core_history::WorkflowCompleted, &core_history::WorkflowCompleted::duration_ms>(
      cls, "workflow_completed", wrap, nb::arg("duration_ms").none(), nb::sig("def workflow_completed(duration_ms)"),
      "The workflow completed successfully.");
  def_record_factory<core_history::WorkflowFailed, &core_history::WorkflowFailed::error,
                     &core_history::WorkflowFailed::duration_ms>(
      cls, "workflow_failed", wrap, nb::arg("error").none(), nb::arg("duration_ms").none(),
      nb::sig("def workflow_failed(error, duration_ms)"), "The workflow failed.");
  def_record_factory<core_history::WorkflowTimedOut, &core_history::WorkflowTimedOut::elapsed_ms>(
      cls, "workflow_timed_out", wrap, nb::arg("elapsed_ms").none(), nb::sig("def workflow_timed_out(elapsed_ms)"),
      "The workflow timed out.");
  using Kind = core_telemetry::HistoryEventKind;
  // Registered as a getter, so Python reads `kind.type_name` without parentheses, whereas to_dict
  // below is a method and must be called.
  cls.getter(
      "type_name", [](const Kind& k) { return bridge::py_str(k.type_name()); },
      "Return the variant tag (e.g. `\"WorkflowStarted\"`, `\"StepCompleted\"`).");
  cls.method(
      "to_dict", [](const Kind& k) { return dict_of(k); },
      "Convert this payload to a Python dict via its serialized representation.");
  // A typed receiver: nanobind refuses a foreign one with its own text.
  cls.def("__repr__",
          [](const K& k) { return bridge::py_str(fmt::format("HistoryEventKind({})", k.record.type_name())); });
}

// Sets up the one class here whose objects change after construction. `push` is registered as a
// mutator and the rest as readers, which is what the borrow flag in PyWorkflowHistory is for.
void register_workflow_history(nb::module_& m) {
  using H = core_telemetry::WorkflowHistory;
  bridge::RecordClass<PyWorkflowHistory> cls(m, "WorkflowHistory", kHistoryDoc);
  // nanobind passes `self` as raw storage. Everything that can fail on bad arguments is done first
  // and the placement new comes last, so an exception leaves no half-built history behind.
  cls.def(
      "__init__",
      [](PyWorkflowHistory* self, nb::handle run_id, nb::handle name) {
        const std::string id_text = bridge::arg_str(run_id, "run_id");
        // Both arguments are converted before the UUID is parsed. With a malformed run_id and a
        // name that is not a string, the error is therefore about the name.
        std::string workflow_name = bridge::arg_str(name, "name");
        auto parsed = Uuid::parse(id_text);
        if (!parsed) {
          bridge::raise_binding_error(bridge::BindingError::invalid_argument(
              fmt::format("invalid run_id UUID '{}': {}", id_text, parsed.error())));
        }
        new (self) PyWorkflowHistory{H(*parsed, std::move(workflow_name))};
      },
      nb::arg("run_id").none(), nb::arg("name").none());
  // The caller supplies the payload only; there is no argument for the time or the sequence
  // number. The kind is not moved from, so one HistoryEventKind object can be pushed several times
  // and gives a separate event each time.
  cls.mutator(
      "push",
      [](H& history, nb::handle kind) { history.push(bridge::arg_instance<PyHistoryEventKind>(kind, "kind").record); },
      nb::arg("kind").none(), nb::sig("def push(self, kind)"), "Append an event to the history.");
  // One lambda backs both `h.len()` and `len(h)`, so they cannot disagree. Because of __len__,
  // Python's truth test treats a history without events as false; code that means "no history"
  // should compare with None.
  auto count = [](const H& h) { return h.events().size(); };
  cls.method("len", count, "Number of events recorded.")
      .special("__len__", count)
      .method(
          "is_empty", [](const H& h) { return h.events().empty(); }, "True if no events have been recorded.")
      .method(
          "to_json", [](const H& h) { return bridge::py_str(h.to_json()); },
          "Serialize the full history to a JSON string.")
      .method(
          "to_dict", [](const H& h) { return dict_of_text(h.to_json()); },
          "Convert the full history to a Python dict via its serialized representation.");
  cls.def_static(
      "from_json",
      [](nb::handle json) {
        const std::string text = bridge::arg_str(json, "json");
        auto read = H::from_json(text);
        // The check must precede the dereference below, and it is the raise that ends the function
        // on bad text: no partly read history is returned.
        if (!read) raise_serialization(read.error().display());
        return new_history(std::move(*read));
      },
      nb::arg("json").none(), nb::sig("def from_json(json)"), "Reconstruct a `WorkflowHistory` from a JSON string.");
  // Reads the dict directly with read_history instead of dumping it to JSON text first, so this
  // path and from_json must be kept accepting the same shape when the format changes.
  cls.def_static(
      "from_dict",
      [](nb::handle data) {
        // Subclasses of dict pass this test, other mappings do not. None gets here because of
        // .none() and is reported as "'NoneType' object cannot be converted to 'PyDict'".
        if (!PyDict_Check(data.ptr())) {
          bridge::raise_argument_error(
              "data", fmt::format("'{}' object cannot be converted to 'PyDict'", Py_TYPE(data.ptr())->tp_name));
        }
        auto read = read_history(data);
        if (!read) raise_serialization(std::move(read.error()));
        return new_history(std::move(*read));
      },
      nb::arg("data").none(), nb::sig("def from_dict(data)"),
      "Reconstruct a `WorkflowHistory` from a Python dict (matching\nthe `to_dict()` shape).");
  cls.getter(
         "run_id", [](const H& h) { return bridge::py_str(h.run_id().to_string()); }, "The run UUID as a string.")
      .getter(
          "workflow_name", [](const H& h) { return bridge::py_str(h.workflow_name()); }, "The workflow name.")
      .getter(
          "events",
          [](const H& h) {
            // Every read builds a new list and copies each event, so appending to the list does
            // not touch the history. Indexing inside a loop is costly: going through 1000 events
            // as `h.events[i]` makes 1000 lists and 1,000,000 event copies. Callers should read
            // the attribute once and keep the list.
            nb::list out;
            for (const auto& event : h.events()) out.append(PyHistoryEvent{event});
            return out;
          },
          "All events recorded so far.");
  // Prints the number of events in place of the events, which keeps the text short for long runs:
  // the two-event example in the class doc ends in "name=demo, events=2)".
  cls.repr([](const H& h) {
    return bridge::py_str(fmt::format("WorkflowHistory(run_id={}, name={}, events={})", h.run_id().to_string(),
                                      h.workflow_name(), h.events().size()));
  });
}

}  // namespace

// The order is not tied to which class returns which: nanobind looks up the Python type when a
// getter runs, so all four only have to be registered before the first such call.
void register_history(nb::module_& m) {
  register_workflow_history(m);
  register_history_event(m);
  register_history_event_kind(m);
  register_pause_reason(m);
}

}  // namespace travik::python::telemetry
