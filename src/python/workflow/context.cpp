// Context state storage. The tiers, tried in order: bytes, plain JSON, pickle, live object. A write stores
// its value and, in the same critical section, clears the key in the other store and the key's object-state
// record, so a later get never returns an older value from another tier.
#include "python/bridge/errors.h"
#include "python/bridge/unlocked.h"
#include "python/workflow/context.h"

#include "base/runtime/runtime.h"
#include "python/bridge/args.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/bridge/py_ref.h"
#include "python/bridge/py_text.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/workflow/event_conversions.h"
#include "python/workflow/events.h"
#include "python/workflow/travik_state.h"
#include "python/workflow/usage_events.h"
#include "python/workflow/workflow_errors.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace travik::python::workflow {

namespace core_workflow = travik::workflow;

namespace {

// Binds the step context and its two key/value namespaces to Python, each a thin record around a
// copy of the engine context handle. Context and the state namespace share one set of accessors,
// so an entry written through either is read through the other, while the session namespace goes
// straight to the live-object map. Storage calls convert Python values with the interpreter lock
// held, then hand the engine operation to block(), which gives the lock up for the wait. State
// objects take a detour: they are written and read through ContextObjectStore, which calls back
// into the same set and get functions. register_context ties these functions to the Python
// classes.
constexpr const char* kContextDoc =
    "Shared workflow context accessible by all steps.\n\n"
    "Provides typed key/value storage, event emission, and stream publishing.\n\n"
    "Any Python value is accepted: JSON-serialisable values, raw bytes, picklable objects, or live\n"
    "references for unpicklable objects such as database connections:\n\n"
    "    @step\n"
    "    async def remember(ctx, ev):\n"
    "        ctx.set(\"answer\", 42)\n"
    "        ctx.set(\"model\", model)\n"
    "        ctx.set(\"db\", sqlite3.connect(\":memory:\"))\n"
    "        ctx.get(\"answer\")  # 42\n"
    "        ctx.get(\"db\")      # the same connection\n";
constexpr const char* kStateNamespaceDoc =
    "Namespace for persistable workflow state.\n\n"
    "Routes through the same four tiers as ``ctx.set`` / ``ctx.get``; the first three survive\n"
    "``pause()`` / ``resume()`` and checkpoint stores, the live-object tier is in-process only.";
constexpr const char* kSessionNamespaceDoc =
    "Namespace for live in-process references.\n\n"
    "Values are held as shared references in the context's live-object map; identity is preserved within a\n"
    "single workflow run, and the entries are not serialised into snapshots (the workflow's\n"
    "``session_pause_policy`` decides what happens at pause time).";
constexpr const char* kSetDoc =
    "Store a value under ``key``.\n\n"
    "Storage tiers (tried in order):\n"
    "  1. bytes or bytearray: stored raw (survives snapshots)\n"
    "  2. JSON-serializable: stored as JSON (survives snapshots)\n"
    "  3. picklable: stored as pickle bytes (survives snapshots)\n"
    "  4. unpicklable: kept as a live in-process reference (does not survive snapshots)";

// The live-object map's holder of a Python object.
struct LiveObject {
  // Held as a PyRef because the last owner may let go while the interpreter lock is released;
  // PyRef then queues the release instead of touching the reference count.
  bridge::PyRef object;
};

// Runs an engine operation to completion on the calling thread, without the interpreter lock while it waits.
template <class T>
T block(asio::awaitable<T> task) {
  // The caller must hold the lock. Keeping it during the wait could deadlock, since the awaited
  // work may itself need Python. The guard's destructor takes the lock back after the result is
  // built, and also when block_on throws.
  bridge::Unlocked release;
  return runtime::block_on(std::move(task));
}

// Takes its own copy of the context handle and owns key and value, so nothing here depends on the
// caller's Python objects while the lock is released. Copies of a handle refer to the same run
// state.
void store_durable(core_workflow::Context context, std::string key, core_workflow::StateValue value) {
  block(context.store_value(std::move(key), std::move(value)));
}

void store_live(core_workflow::Context context, std::string key, nb::handle value) {
  // The PyRef is made while evaluating the argument, before block() gives up the lock, so the
  // reference is taken with the lock held.
  block(context.store_object(std::move(key), std::make_shared<LiveObject>(LiveObject{bridge::PyRef(value)})));
}

// The value must be bytes or bytearray: whatever is not bytes is read as a bytearray through
// unchecked macros, so callers test the type first. The content is copied because a bytearray can
// be changed or resized by other Python code once the lock is released.
std::vector<std::uint8_t> bytes_of(nb::handle value) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_Check(value.ptr())) {
    data = PyBytes_AS_STRING(value.ptr());
    size = PyBytes_GET_SIZE(value.ptr());
  } else {
    data = PyByteArray_AS_STRING(value.ptr());
    size = PyByteArray_GET_SIZE(value.ptr());
  }
  // Each char converts to an unsigned byte modulo 256, so 0xFF, which is -1 where char is signed,
  // is stored as 255.
  return std::vector<std::uint8_t>(data, data + size);
}

// The size is passed explicitly, so zero bytes inside the data survive and an empty vector gives
// b"".
nb::bytes to_bytes(const std::vector<std::uint8_t>& bytes) {
  return nb::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Declared early because ContextObjectStore below calls it, while its definition needs that class
// to be complete.
nb::object get_py_value(const core_workflow::Context& context, std::string key, nb::handle default_value);

// The state-object walk's view of one context: every call is one ordinary context operation.
class ContextObjectStore final : public StateObjectStore {
 public:
  // Keeps a reference, not a copy, so a store must not outlive its context; both uses are locals
  // that last for one read or write.
  explicit ContextObjectStore(const core_workflow::Context& context) : context_(context) {}
  void set_py_value(const std::string& key, nb::handle value) override;
  void set_live_object(const std::string& key, nb::handle value) override { store_live(context_, key, value); }
  // The workflow:: qualifier is needed because the member of the same name hides the free
  // function. A missing key comes back as None here.
  nb::object get_py_value(const std::string& key) override { return workflow::get_py_value(context_, key, nb::none()); }
  // Writes JSON that is already built, skipping the choice of tier that set_py_value makes.
  void set_json(const std::string& key, const Json& value) override {
    store_durable(context_, key, core_workflow::StateValue::of_json(value));
  }
  nb::object context_object() override { return make_context_object(context_); }

 private:
  const core_workflow::Context& context_;
};

// Picks the first form that fits and returns. For example, 42 converts to JSON, b"ab" is stored
// raw, and an open database connection has neither a JSON nor a pickle form and ends up live.
void set_py_value(const core_workflow::Context& context, std::string key, nb::handle value) {
  // Tested first so that a state object is not caught by one of the general tiers. The walk can
  // come back into this function through the store's set_py_value.
  if (is_travik_state(value)) {
    ContextObjectStore store(context);
    write_state_object(store, key, value);
    return;
  }
  // Both types are stored as the same kind, so a bytearray reads back as bytes.
  if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
    store_durable(context, std::move(key), core_workflow::StateValue::of_bytes(bytes_of(value)));
    return;
  }
  std::optional<Json> json;
  // Only Python exceptions mean "no JSON form"; any C++ exception leaves the function. Catching
  // the error also clears it from the interpreter, so the pickle import below starts without a
  // pending exception.
  try {
    json = convert::py_to_plain_json(value);
  } catch (const nb::python_error&) {
    // No JSON form (the converter runs no code of the value's own): pickled below, else kept live.
  }
  if (json) {
    store_durable(context, std::move(key), core_workflow::StateValue::of_json(std::move(*json)));
    return;
  }
  // Imported outside the try block, so a failing import reaches the caller instead of turning the
  // value into a live reference.
  nb::object dumps = nb::module_::import_("pickle").attr("dumps");
  nb::object pickled;
  try {
    // Pickling can run the value's own code, so any exception may come out of it, not just
    // pickle's own errors.
    pickled = dumps(value);
  } catch (const nb::python_error& error) {
    if (!bridge::probe_may_swallow(error)) throw;  // not picklable: kept live
  }
  // Still invalid if the error was swallowed above, which leads to the live store at the end.
  if (pickled.is_valid()) {
    // bytes_of reads anything that is not bytes as a bytearray without checking, so a replaced
    // dumps returning another type has to be stopped here.
    if (!PyBytes_Check(pickled.ptr())) {
      bridge::raise_type_error("pickle.dumps did not return bytes");
    }
    // Stored as Native rather than Bytes, so the read unpickles this value but returns raw bytes
    // from the user unchanged.
    store_durable(context, std::move(key), core_workflow::StateValue::of_native(bytes_of(pickled)));
    return;
  }
  store_live(context, std::move(key), value);
}

void ContextObjectStore::set_py_value(const std::string& key, nb::handle value) {
  workflow::set_py_value(context_, key, value);
}

// State values this library stored itself (the run's own data); pickles are read back from them only.
nb::object get_py_value(const core_workflow::Context& context, std::string key, nb::handle default_value) {
  nb::object result = nb::none();
  core_workflow::Context copy = context;
  // The object-state record has a key of its own and is looked up first: if it holds JSON, the
  // value is rebuilt from it and the plain key is not looked up by this call. Otherwise the lookup
  // falls through to the plain key.
  auto record = block(copy.lookup<LiveObject>(core_workflow::state_record_key(key)));
  if (record.value && record.value->kind == core_workflow::StateValue::Kind::Json) {
    ContextObjectStore store(context);
    // The walk can read further values through the store and so re-enter this function, each read
    // blocking separately.
    result = read_state_object(store, key, record.value->json.get());
    if (result.is_none() && !default_value.is_none()) return nb::borrow(default_value);
    return result;
  }
  // One lookup covers both stores: the result carries a durable value, a live object, or neither
  // when the key is missing.
  auto stored = block(copy.lookup<LiveObject>(key));
  if (stored.value) {
    const auto& value = *stored.value;
    switch (value.kind) {
      case core_workflow::StateValue::Kind::Json: result = convert::json_to_py_with_refs(value.json.get()); break;
      case core_workflow::StateValue::Kind::Bytes: result = to_bytes(value.bytes); break;
      case core_workflow::StateValue::Kind::Native:
        // An exception from loads reaches the caller; the default does not stand in for a value
        // that fails to load.
        result = nb::module_::import_("pickle").attr("loads")(to_bytes(value.bytes));
        break;
    }
  } else if (stored.object) {
    // Returns the stored object itself, not a copy, so identity is kept.
    result = stored.object->object.object();
  }
  // None counts as missing: with a default of 5, both an absent key and a stored None give 5.
  // Other falsy values such as 0, "" or False are returned as stored.
  if (result.is_none() && !default_value.is_none()) return nb::borrow(default_value);
  return result;
}

// Accepts bytes, bytearray or a sequence of integers from 0 to 255, so [1, 255] becomes the two
// bytes 01 FF.
std::vector<std::uint8_t> arg_byte_payload(nb::handle value, const char* name) {
  if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) return bytes_of(value);
  // A str is a sequence too, so without this test its characters would go through the integer loop
  // below.
  if (PyUnicode_Check(value.ptr())) {
    bridge::raise_argument_error(name, "Can't extract `str` to `Vec`");
  }
  std::vector<std::uint8_t> out;
  for (nb::handle item : bridge::arg_sequence_items(value, name)) {
    auto number = bridge::arg_u64(item, name);
    // Checked before narrowing, since the cast would silently turn 256 into 0.
    if (number > 255) {
      bridge::raise_out_of_range();
    }
    out.push_back(static_cast<std::uint8_t>(number));
  }
  return out;
}

nb::object get_bytes(const core_workflow::Context& context, std::string key, nb::handle default_value) {
  std::optional<std::vector<std::uint8_t>> fallback;
  // Converted before the lookup, so an unsuitable default raises even when the key holds bytes.
  if (!default_value.is_none()) fallback = arg_byte_payload(default_value, "default");
  core_workflow::Context copy = context;
  auto stored = block(copy.get_bytes(key));
  // Tests whether a value is present, not its length, so stored empty bytes return b"" and not the
  // default.
  if (stored) return to_bytes(*stored);
  if (fallback) return to_bytes(*fallback);
  return nb::none();
}

void set_bytes(const core_workflow::Context& context, std::string key, nb::handle data) {
  // Stricter than set(): a bytearray is refused here.
  if (!PyBytes_Check(data.ptr())) bridge::raise_not_instance(data, "PyBytes", "data");
  store_durable(context, std::move(key), core_workflow::StateValue::of_bytes(bytes_of(data)));
}

events::BoxedEvent event_argument(nb::handle event, const char* argument) {
  // Builds a new engine event from the Python event's type name and data, so the engine receives
  // an object it owns outright.
  const PyEvent& record = event_arg(event, argument);
  return std::make_unique<events::DynamicEvent>(record.event_type, BoxedJson(record.data));
}

// A usage record published to the stream counts in the run's usage totals.
events::BoxedEvent stream_event_argument(nb::handle event, const char* argument) {
  auto boxed = usage_stream_event_from_py(event);
  // An empty result means the event is not a usage record, and it is then converted like any other
  // event.
  return boxed ? std::move(boxed) : event_argument(event, argument);
}

template <class Py>
using NamespaceClass = bridge::RecordClass<Py, bridge::NoneReceiver::kRefused>;

// The state accessors shared by Context and StateNamespace: the key is converted before the receiver is checked.
template <class Py>
void define_state_methods(NamespaceClass<Py>& cls, const char* set_doc) {
  using bridge::args_first;
  // The lambdas touch only py.context, so any bound record type with that field can use this
  // template.
  cls.method(
         "set",
         [](const Py& py, std::string key, nb::handle value) { set_py_value(py.context, std::move(key), value); },
         args_first, nb::arg("key").none(), nb::arg("value").none(), nb::sig("def set(self, key, value)"), set_doc)
      .method(
          "get",
          [](const Py& py, std::string key, nb::handle default_value) {
            return get_py_value(py.context, std::move(key), default_value);
          },
          args_first, nb::arg("key").none(), nb::arg("default").none() = nb::none(),
          nb::sig("def get(self, key, default=None)"),
          "Read the value stored under ``key`` in its own Python type; ``default`` when the key is missing or\n"
          "the stored value resolves to None.")
      .method(
          "set_bytes",
          [](const Py& py, std::string key, nb::handle data) { set_bytes(py.context, std::move(key), data); },
          args_first, nb::arg("key").none(), nb::arg("data").none(), nb::sig("def set_bytes(self, key, data)"),
          "Store raw bytes under ``key``; equivalent to ``set`` for a ``bytes`` value.")
      .method(
          "get_bytes",
          [](const Py& py, std::string key, nb::handle default_value) {
            return get_bytes(py.context, std::move(key), default_value);
          },
          args_first, nb::arg("key").none(), nb::arg("default").none() = nb::none(),
          nb::sig("def get_bytes(self, key, default=None)"),
          "Read raw bytes; ``default`` when the key does not exist or does not hold raw bytes.");
}

// Bound as __delitem__ on both namespaces; it ignores its arguments, so del raises the same error
// whether or not the key exists.
void refuse_item_deletion(nb::handle, nb::handle) { bridge::raise_not_implemented("can't delete item"); }

}  // namespace

// Each call makes a new Python object around a copy of the handle, so two results are different
// objects over the same run state.
nb::object make_context_object(const core_workflow::Context& context) { return nb::cast(PyContext{context}); }

void register_context(nb::module_& m) {
  using bridge::args_first, bridge::Via;
  NamespaceClass<PyContext> context(m, "Context", kContextDoc);
  define_state_methods(context, kSetDoc);
  // The state and session getters build a new namespace object on every access. Only the wrapper
  // is new: entries live in the engine context, so ctx.state["a"] = 1 is visible through a later
  // ctx.state.
  context
      .getter(
          "state", [](const PyContext& c) { return PyStateNamespace{c.context}; },
          "Persistable workflow state: survives ``pause()`` / ``resume()``, checkpoints and durable storage.\n\n"
          "    ctx.state[\"counter\"] = 5\n"
          "    ctx.state[\"counter\"]  # 5")
      .getter(
          "session", [](const PyContext& c) { return PySessionNamespace{c.context}; },
          "Live in-process references.\n\n"
          "Identity is preserved within a single workflow run, subject to the workflow's\n"
          "``session_pause_policy`` on snapshot:\n\n"
          "    ctx.session[\"db\"] = sqlite3.connect(\":memory:\")\n"
          "    ctx.session[\"db\"]  # the same connection")
      // Never waits: the loop thread of a run must not block on the run's own work.
      .method(
          "send_event", [](const PyContext& c, Via<&event_argument> event) { c.context.post_event(std::move(*event)); },
          args_first, nb::arg("event").none(), nb::sig("def send_event(self, event)"),
          "Emit an event into the internal routing queue.\n\n"
          "The event is routed to any step whose accepted types include its event type.\n\n"
          "event: the Event to route.")
      .method(
          "write_event_to_stream",
          [](const PyContext& c, Via<&stream_event_argument> event) { c.context.publish(std::move(*event)); },
          args_first, nb::arg("event").none(), nb::sig("def write_event_to_stream(self, event)"),
          "Publish an event to the external broadcast stream.\n\n"
          "Consumers subscribed through ``WorkflowHandler.stream_events()`` receive it; unlike ``send_event``\n"
          "it is not routed through the internal step registry.")
      .method(
          "run_id",
          [](const PyContext& c) {
            core_workflow::Context copy = c.context;
            auto id = block(copy.run_id());
            // raise_workflow_error throws, so the id below is read only on success.
            if (!id) raise_workflow_error(id.error());
            return id->to_string();
          },
          "Get the workflow run ID.\n\nReturns the UUID string of the run.");
  context.def("__repr__", [](nb::handle) { return "Context()"; });

  NamespaceClass<PyStateNamespace> state(m, "StateNamespace", kStateNamespaceDoc);
  define_state_methods(state, kSetDoc);
  using State = PyStateNamespace;
  state
      .method(
          "__getitem__",
          [](const State& s, const std::string& key) {
            // The key is copied, not moved, because the KeyError needs it. A stored None also
            // raises KeyError, as get_py_value cannot tell it from a missing key.
            nb::object value = get_py_value(s.context, key, nb::none());
            if (value.is_none()) bridge::raise_key_error(bridge::py_str(key));
            return value;
          },
          args_first, nb::arg("key").none())
      .method(
          "__contains__",
          [](const State& s, std::string key) {
            // Does a full read, unpickling included, so it can be costly and can raise. In return
            // it agrees with __getitem__: a key holding None is reported as absent.
            return !get_py_value(s.context, std::move(key), nb::none()).is_none();
          },
          args_first, nb::arg("key").none())
      .method(
          "__setitem__",
          [](const State& s, std::string key, nb::handle value) { set_py_value(s.context, std::move(key), value); },
          args_first, nb::arg("key").none(), nb::arg("value").none());
  state.def("__delitem__", &refuse_item_deletion, nb::arg("key").none());
  state.def("__repr__", [](nb::handle) { return "StateNamespace()"; });

  // The method and the mapping form of storing and of the membership test are one each.
  using Session = PySessionNamespace;
  // Uses the same store_live as the last tier of set(), so an object stored here is also found by
  // ctx.get(), and a value that set() kept live is found here.
  auto store = [](const Session& s, std::string key, nb::handle value) {
    store_live(s.context, std::move(key), value);
  };
  auto has = [](const Session& s, std::string key) {
    core_workflow::Context copy = s.context;
    // Asks only whether an entry exists, so unlike in the state namespace, a key holding None
    // counts as present.
    return block(copy.has_object(std::move(key)));
  };
  NamespaceClass<Session> session(m, "SessionNamespace", kSessionNamespaceDoc);
  session
      .method("set", store, args_first, nb::arg("key").none(), nb::arg("value").none(),
              nb::sig("def set(self, key, value)"),
              "Store a live reference under the given key.\n\nThe value is not serialised; identity is preserved "
              "within this run.")
      .method(
          "get",
          [](const Session& s, std::string key, nb::handle default_value) -> nb::object {
            core_workflow::Context copy = s.context;
            auto live = block(copy.get_object<LiveObject>(std::move(key)));
            // Tests the holder, not the Python object in it, so a stored None is returned as a
            // value and does not select the default.
            if (live) return live->object.object();
            return nb::borrow(default_value);
          },
          nb::arg("key").none(), nb::arg("default").none() = nb::none(), nb::sig("def get(self, key, default=None)"),
          "Retrieve a live reference previously stored under the given key.\n\nA missing key returns "
          "``default``, which defaults to None.")
      .method("has", has, args_first, nb::arg("key").none(), nb::sig("def has(self, key)"),
              "Check whether a live reference exists under the given key.")
      .method(
          "remove",
          [](const Session& s, std::string key) {
            core_workflow::Context copy = s.context;
            // Python gets None back either way, with no sign of whether an entry was there.
            block(copy.remove_object(std::move(key)));
          },
          nb::arg("key").none(), nb::sig("def remove(self, key)"),
          "Remove a live reference stored under the given key.")
      .method(
          "__getitem__",
          [](const Session& s, const std::string& key) -> nb::object {
            core_workflow::Context copy = s.context;
            // Passes a copy of the key, which is still needed for the KeyError below.
            auto live = block(copy.get_object<LiveObject>(key));
            if (live) return live->object.object();
            // Does not return, which is why the lambda needs no return statement after it.
            bridge::raise_key_error(bridge::py_str(key));
          },
          args_first, nb::arg("key").none())
      .method("__contains__", has, args_first, nb::arg("key").none())
      .method("__setitem__", store, args_first, nb::arg("key").none(), nb::arg("value").none());
  // del is refused here as well; remove() is the call that drops a live entry.
  session.def("__delitem__", &refuse_item_deletion, nb::arg("key").none());
  session.def("__repr__", [](nb::handle) { return "SessionNamespace()"; });
}

}  // namespace travik::python::workflow
