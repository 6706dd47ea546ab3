// Python classes TravikState and CallbackFieldStore, and the per-field walk that writes and rebuilds state
// objects.
#include "python/bridge/errors.h"
#include "python/workflow/travik_state.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/gc_slots.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/bridge/py_text.h"
#include "python/families.h"
#include "workflow/context.h"
#include "workflow/state_record.h"

namespace travik::python::workflow {

namespace core_workflow = travik::workflow;

namespace {

// Splits a state object into one context entry per attribute when writing and puts it together
// again when reading. write_state_object walks the instance's __dict__, routes each value to a
// field store, the live-object tier or the ordinary tiers, and stores the describing record last.
// read_state_object starts from that record, finds the class, makes a bare instance, fills it
// field by field and calls restore(). Both directions take store_by from the class, so a field's
// routing must agree between write and read. CallbackFieldStore builds such a field store from two
// Python callables.
struct PyCallbackFieldStore {
  nb::object save_fn;
  nb::object load_fn;
};

constexpr const char* kTravikStateDoc =
    "TravikState(**_kwargs)\n--\n\n"
    "Base class for typed workflow state with per-field context storage.\n\n"
    "Derive a class (usually a ``@dataclass``) from ``TravikState`` and store an instance with\n"
    "``ctx.set(key, obj)``: each attribute becomes a context entry of its own under ``key.attr``, and\n"
    "``ctx.get(key)`` rebuilds the object without running its initialiser. An inner ``Meta`` class may\n"
    "name ``transient`` attributes, which stay in process and are never written into snapshots, and route\n"
    "attributes through field stores with ``store_by``. An optional ``restore()`` method runs after the\n"
    "object is rebuilt, for instance to reopen what the transient attributes held::\n\n"
    "    @dataclass\n"
    "    class Job(TravikState):\n"
    "        input_path: str = \"\"\n"
    "        db: object = None\n\n"
    "        class Meta:\n"
    "            transient = {\"db\"}\n"
    "            store_by = {}\n\n"
    "        def restore(self):\n"
    "            self.db = open_database(self.input_path)\n\n"
    "The class's module must be imported before a stored object is read back: reading never imports.";

constexpr const char* kCallbackStoreDoc =
    "CallbackFieldStore(save_fn, load_fn)\n--\n\n"
    "Convenience implementation of the ``FieldStore`` structural protocol that delegates to plain Python\n"
    "callables. Use it as a value in ``TravikState.Meta.store_by`` to route a specific field through custom\n"
    "storage (for example S3, a database or Redis) without subclassing anything.";

// The TravikState type object, found through the bound type so every extension that links this file sees it.
nb::handle state_type() { return nb::type<PyTravikState>(); }

// Objects whose write is under way on this thread: a state object reached again inside its own walk
// contains itself, and the walk stops instead of recursing without end.
thread_local std::unordered_set<PyObject*> t_writing;

// Marks one object as being written for the length of a scope. When the insert finds the object
// already present, the constructor throws and the destructor does not run, so the mark stays with
// the outer walk that set it. The set compares object addresses, so two distinct but equal objects
// can nest.
struct WritingGuard {
  PyObject* object;
  explicit WritingGuard(nb::handle o) : object(o.ptr()) {
    if (!t_writing.insert(object).second) {
      bridge::raise_value_error("cannot store a TravikState object that contains itself");
    }
  }
  ~WritingGuard() { t_writing.erase(object); }
  WritingGuard(const WritingGuard&) = delete;
  WritingGuard& operator=(const WritingGuard&) = delete;
};

// `Meta.<name>` of the class, or None; lookup errors are discarded.
nb::object meta_attr(nb::handle cls, const char* name) {
  // Sets aside a Python error already pending on entry and puts it back on exit, so the lookups
  // below neither see it nor lose it.
  nb::error_scope keep;
  try {
    nb::object meta = nb::getattr(cls, "Meta", nb::none());
    if (meta.is_none()) return nb::none();
    return nb::getattr(meta, name, nb::none());
  } catch (nb::python_error&) {
    return nb::none();
  }
}

// Accepts a set or frozenset of strings. Anything else, a list included, counts as no transient
// names, and one element that is not a string drops the whole set, not just that element.
std::vector<std::string> transient_names(nb::handle cls) {
  nb::object names = meta_attr(cls, "transient");
  if (!PyAnySet_Check(names.ptr())) return {};
  std::vector<std::string> out;
  for (nb::handle name : names) {
    if (!PyUnicode_Check(name.ptr())) return {};
    out.push_back(nb::cast<std::string>(name));
  }
  return out;
}

nb::object store_by(nb::handle cls) {
  nb::object stores = meta_attr(cls, "store_by");
  // A store_by that is not a dict is treated like a missing one, so callers need only test for
  // None.
  return PyDict_Check(stores.ptr()) ? stores : nb::none();
}

// The class named by a record, among modules already imported; a TravikState subclass only.
nb::object resolve_state_class(const std::string& module_name, const std::string& qualname) {
  nb::dict modules = nb::borrow<nb::dict>(nb::module_::import_("sys").attr("modules"));
  nb::str module_key = bridge::py_str(module_name);
  // A None entry in sys.modules means that the import is blocked, so it is reported like a module
  // that was never loaded.
  if (!modules.contains(module_key) || modules[module_key].is_none()) {
    bridge::raise_import_error(
        fmt::format("state class {}.{} is not loaded: import module '{}' before reading the state (stored state "
                    "never imports modules)",
                    module_name, qualname, module_name));
  }
  nb::object current = modules[module_key];
  std::size_t start = 0;
  // Follows the qualified name one attribute at a time, so nested classes are found. For
  // "Outer.Job" the first dot is at 5: the first pass takes "Outer" and sets start to 6, the
  // second takes "Job", finds no further dot and stops. A class defined inside a function has
  // "<locals>" in its name and fails here with AttributeError.
  for (;;) {
    std::size_t dot = qualname.find('.', start);
    std::string piece = qualname.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    current = current.attr(bridge::py_str(piece));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // The type check comes first because the subclass test needs a class. That test gives 1 for yes,
  // 0 for no and -1 for an error, so a pending error is rethrown before the plain refusal is
  // raised.
  if (!PyType_Check(current.ptr()) || PyObject_IsSubclass(current.ptr(), state_type().ptr()) != 1) {
    if (PyErr_Occurred()) throw nb::python_error();
    bridge::raise_type_error(fmt::format("{}.{} is not a TravikState subclass", module_name, qualname));
  }
  return current;
}

void register_state_class(nb::module_& m) {
  nb::class_<PyTravikState> cls(m, "TravikState", nb::dynamic_attr(), kTravikStateDoc);
  // Accepts keyword arguments and ignores them, so the base initialiser sets no attributes from
  // them.
  cls.def("__init__", [](PyTravikState* self, const nb::kwargs&) { new (self) PyTravikState{}; });
  // Keyword arguments belong to the subclass's own initialiser; positional ones are refused here.
  static newfunc original = nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // The slot's previous function must be saved before the slot is overwritten, since the
  // replacement calls it to do the real allocation. It is kept in a static because a plain
  // function pointer cannot carry captures.
  original = type->tp_new;
  type->tp_new = [](PyTypeObject* subtype, PyObject* args, PyObject* /*kwargs*/) -> PyObject* {
    Py_ssize_t given = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
    if (given > 0) {
      return bridge::set_type_error(fmt::format("TravikState.__new__() takes 0 positional arguments but {} {} given",
                                                given, given == 1 ? "was" : "were"));
    }
    // The saved function gets an empty tuple and no keywords, so a subclass's constructor keywords
    // never reach it; Python still passes them to __init__ afterwards.
    nb::object empty = nb::steal(PyTuple_New(0));
    return original(subtype, empty.ptr(), nullptr);
  };
  // The slot was written directly, so the interpreter has to be told to drop what it cached about
  // the type.
  PyType_Modified(type);
  bridge::finish_class(cls);
}

void register_callback_store(nb::module_& m) {
  // The callables usually close over the module that holds the store (a state class's Meta), so the store
  // takes part in cycle collection; otherwise such a cycle would never be freed.
  bridge::RecordClass<PyCallbackFieldStore> cls(
      m, "CallbackFieldStore", kCallbackStoreDoc,
      nb::type_slots(bridge::gc_slots<&PyCallbackFieldStore::save_fn, &PyCallbackFieldStore::load_fn>()));
  cls.def(
      "__init__",
      [](PyCallbackFieldStore* self, nb::handle save_fn, nb::handle load_fn) {
        // Both values are kept without checking that they can be called; an unsuitable one, None
        // for instance, raises only when save or load calls it.
        new (self) PyCallbackFieldStore{nb::borrow(save_fn), nb::borrow(load_fn)};
      },
      nb::arg("save_fn").none(), nb::arg("load_fn").none());
  cls.def(
      "save",
      [](nb::handle self, nb::handle key, nb::handle value, nb::handle /*_ctx*/) {
        auto& store = bridge::self_instance<PyCallbackFieldStore>(self);
        std::string k = bridge::arg_str(key, "key");
        // Cycle collection can empty the two slots while something still reaches the store, and
        // calling an empty object would be invalid, so this case raises TypeError instead.
        if (!store.save_fn.is_valid()) bridge::raise_type_error("CallbackFieldStore was cleared");
        store.save_fn(bridge::py_str(k), value);
      },
      nb::arg("key").none(), nb::arg("value").none(), nb::arg("_ctx").none(),
      nb::sig("def save(self, key, value, _ctx)"),
      "Persist `value` under `key` by invoking the user-supplied `save_fn`.\n\n"
      "`_ctx` is ignored so that user callbacks see the simpler `(key, value)` signature; a store that\n"
      "needs the context implements the protocol with its own class.");
  cls.def(
      "load",
      [](nb::handle self, nb::handle key, nb::handle /*_ctx*/) {
        auto& store = bridge::self_instance<PyCallbackFieldStore>(self);
        std::string k = bridge::arg_str(key, "key");
        if (!store.load_fn.is_valid()) bridge::raise_type_error("CallbackFieldStore was cleared");
        return store.load_fn(bridge::py_str(k));
      },
      nb::arg("key").none(), nb::arg("_ctx").none(), nb::sig("def load(self, key, _ctx)"),
      "Load and return the value stored under `key` by invoking `load_fn`.\n\n"
      "`_ctx` is ignored, as for `save`.");
  cls.repr([](const PyCallbackFieldStore&) { return "CallbackFieldStore(save_fn=..., load_fn=...)"; });
}

}  // namespace

bool is_travik_state(nb::handle value) {
  nb::handle type = state_type();
  // Before the class is registered the type handle is null; the answer is then false and the type
  // check is not run on a null pointer.
  return type.is_valid() && PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()));
}

void write_state_object(StateObjectStore& store, const std::string& key, nb::handle object) {
  // Taken before any attribute is read, and held until the record is stored, so a nested write
  // that leads back to this object is caught.
  WritingGuard guard(object);
  nb::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(object.ptr()));
  std::vector<std::string> transient = transient_names(cls);
  nb::object stores = store_by(cls);
  nb::object attributes = object.attr("__dict__");
  if (!PyDict_Check(attributes.ptr())) {
    bridge::raise_type_error("the state object's __dict__ is not a dict");
  }
  // A copy of the items: a field store or a pickling step may change the dictionary under the walk.
  nb::list items = nb::borrow<nb::dict>(attributes).items();
  core_workflow::StateObjectRecord record;
  for (nb::handle item : items) {
    nb::handle name = item[0];
    nb::handle value = item[1];
    std::string field = bridge::arg_str(name, "name");
    // The name is listed whichever way the value is stored, so the record keeps the dictionary's
    // order and the reader can bring back fields held by a field store or the live tier too.
    record.fields.push_back(field);
    std::string field_key = core_workflow::state_field_key(key, field);
    // A field store takes precedence over transient: an attribute named in both goes to the store.
    // The store receives the full context key, so attribute "db" of an object under "job" is saved
    // as "job.db".
    if (!stores.is_none() && nb::borrow<nb::dict>(stores).contains(name)) {
      nb::object field_store = nb::borrow<nb::dict>(stores)[name];
      field_store.attr("save")(bridge::py_str(field_key), value, store.context_object());
    } else if (std::find(transient.begin(), transient.end(), field) != transient.end()) {
      store.set_live_object(field_key, value);
    } else {
      store.set_py_value(field_key, value);
    }
  }
  nb::object module_name = cls.attr("__module__");
  nb::object qualname = cls.attr("__qualname__");
  record.class_module = bridge::arg_str(module_name, "__module__");
  record.class_name = bridge::arg_str(qualname, "__qualname__");
  // Moved only now because the loop above searches this list for every field without a store.
  record.transient = std::move(transient);
  // Written after all the fields, so a new record is never stored for a walk that stopped halfway.
  store.set_json(core_workflow::state_record_key(key), record.to_json());
}

nb::object read_state_object(StateObjectStore& store, const std::string& key, const Json& json) {
  auto record = core_workflow::StateObjectRecord::from_json(json);
  if (!record) bridge::raise_value_error(record.error());
  nb::object cls = resolve_state_class(record->class_module, record->class_name);
  // Calls __new__ alone, so no initialiser runs and the instance starts without the attributes
  // that __init__ would set.
  nb::object instance = cls.attr("__new__")(cls);
  nb::object stores = store_by(cls);
  // Restores fields in recorded order. The record's transient list is not consulted here: a field
  // without a store is read by key, and a live value that is gone comes back as None.
  for (const std::string& name : record->fields) {
    std::string field_key = core_workflow::state_field_key(key, name);
    nb::str py_name = bridge::py_str(name);
    nb::object value;
    if (!stores.is_none() && nb::borrow<nb::dict>(stores).contains(py_name)) {
      nb::object field_store = nb::borrow<nb::dict>(stores)[py_name];
      value = field_store.attr("load")(bridge::py_str(field_key), store.context_object());
    } else {
      value = store.get_py_value(field_key);
    }
    // Uses ordinary attribute assignment, so a property setter or __setattr__ of the class runs
    // before restore() does.
    nb::setattr(instance, py_name, value);
  }
  // Raised only after the readable fields have been loaded, so an unloaded class or a failing
  // field store is reported ahead of it.
  if (record->field_error) bridge::raise_value_error(*record->field_error);
  nb::object restore;
  try {
    // Only the lookup is inside the try: a missing restore is fine, but an AttributeError raised
    // while restore() runs must reach the caller.
    restore = instance.attr("restore");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  if (restore.is_valid()) restore();
  return instance;
}

void register_travik_state(nb::module_& m) {
  register_state_class(m);
  register_callback_store(m);
}

}  // namespace travik::python::workflow
