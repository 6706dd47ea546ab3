// The pickler of live Python session references, installed in the engine when the module loads, and its
// reader for resume. A record's bytes are a type-tagged payload (convert/tagged_payload.h) whose tag is
// kPickledRefTag and whose body is the `pickle.dumps` bytes, so a resumed run's reference writes itself back
// in the same form when it is snapshotted again.
#include "python/workflow/pickle_session_refs.h"

#include "python/bridge/exception_text.h"
#include "python/convert/tagged_payload.h"
#include "python/families.h"
#include "python/workflow/current_session.h"
#include "workflow/live_object_pickler.h"
#include "workflow/tagged_payload.h"

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace travik::python::workflow {

namespace {

namespace core_workflow = travik::workflow;

// Used for failure messages, so a missing or non-string attribute gives "<unknown>" instead of a
// second error. PyErr_Clear drops the AttributeError that a failed lookup leaves set, which would
// otherwise surface in a later Python call.
std::string type_attr(nb::handle type, const char* name) {
  nb::object value = nb::steal(PyObject_GetAttrString(type.ptr(), name));
  if (!value.is_valid() || !PyUnicode_Check(value.ptr())) {
    PyErr_Clear();
    return "<unknown>";
  }
  return nb::cast<std::string>(value);
}

// "module.qualname" of the object's type.
std::string qualified_type(nb::handle object) {
  nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(object.ptr())));
  return fmt::format("{}.{}", type_attr(type, "__module__"), type_attr(type, "__qualname__"));
}

// Looks the module up on every call, so no Python object is kept in a C++ static that could
// outlive the interpreter.
nb::object pickle_function(const char* name) { return nb::module_::import_("pickle").attr(name); }

// Needs the interpreter lock. There are three outcomes: nullopt when the interpreter is gone or
// the entry yields no Python object, a PickleFailure naming the object's type when pickling or
// serializing fails, and otherwise the tagged record.
std::optional<Result<core_workflow::PickledRef, core_workflow::PickleFailure>> pickle_with_lock(
    const core_workflow::LiveObject& entry) {
  if (!nb::is_alive()) return std::nullopt;
  std::optional<nb::object> object = live_object_py(entry);
  if (!object) return std::nullopt;
  std::string body;
  try {
    nb::object pickled = pickle_function("dumps")(*object);
    // The two macros below do not check the type, so this test has to come before them.
    if (!PyBytes_Check(pickled.ptr())) throw nb::type_error("pickle.dumps did not return bytes");
    // Copied with an explicit length because pickle data can contain zero bytes; the copy also
    // outlives the bytes object, which is released at the end of the try block.
    body.assign(PyBytes_AS_STRING(pickled.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(pickled.ptr())));
  } catch (nb::python_error& error) {
    // nb::python_error derives from std::exception, so this handler must come first for the Python
    // exception's own text to be used.
    return fail(core_workflow::PickleFailure{qualified_type(*object), bridge::exception_text(error)});
  } catch (const std::exception& error) {
    PyErr_Clear();
    return fail(core_workflow::PickleFailure{qualified_type(*object), error.what()});
  }
  // Wraps the bytes in the same class that read_pickled_ref builds, so a first snapshot and one
  // taken after a resume go through the same serializer.
  convert::PySessionRefSerializable value(std::move(body), *object, convert::intern_type_tag(kPickledRefTag));
  auto payload = value.serialize();
  if (!payload) return fail(core_workflow::PickleFailure{qualified_type(*object), payload.error().cause});
  return core_workflow::PickledRef{std::string(kPickledRefTag),
                                   std::vector<std::uint8_t>(payload->begin(), payload->end())};
}

// Called on an engine thread: takes the interpreter lock and never lets an exception reach the engine.
std::optional<Result<core_workflow::PickledRef, core_workflow::PickleFailure>> pickle_live_object(
    const core_workflow::LiveObject& entry) {
  // Taken outside the try block so that the lock is still held in the handler, where PyErr_Clear
  // needs it.
  nb::gil_scoped_acquire gil;
  try {
    return pickle_with_lock(entry);
  } catch (const std::exception& error) {
    PyErr_Clear();
    return fail(core_workflow::PickleFailure{"<unknown>", error.what()});
  }
}

// The envelope is parsed and its tag checked before the interpreter lock is taken, so a malformed
// record is refused without touching Python. Every failure comes back as a serialization_failed
// error under kPickledRefTag.
Result<core_workflow::SerializableHandle, core_workflow::SessionRefError> read_pickled_ref(
    const std::vector<std::uint8_t>& bytes) {
  auto refuse = [](std::string cause) {
    return fail(core_workflow::SessionRefError::serialization_failed(std::string(kPickledRefTag), std::move(cause)));
  };
  auto payload =
      core_workflow::read_tagged_payload(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!payload) return refuse(std::move(payload.error()));
  if (payload->tag != kPickledRefTag) {
    return refuse(fmt::format("unexpected type tag in pickled session ref: {}", payload->tag));
  }
  std::string body(payload->body);

  // Declared before the Python objects below so that it is destroyed after them and their
  // reference counts drop under the lock.
  nb::gil_scoped_acquire gil;
  if (!nb::is_alive()) return refuse("the Python interpreter is shutting down");
  try {
    // nb::bytes copies the data, and loads finishes before body is moved into the entry on the
    // next statement; the two steps cannot be swapped or merged.
    nb::object object = pickle_function("loads")(nb::bytes(body.data(), body.size()));
    auto value = std::make_shared<const convert::PySessionRefSerializable>(std::move(body), std::move(object),
                                                                           convert::intern_type_tag(kPickledRefTag));
    return make_serializable_entry(std::move(value));
  } catch (nb::python_error& error) {
    return refuse(bridge::exception_text(error));
  } catch (const std::exception& error) {
    PyErr_Clear();
    return refuse(error.what());
  }
}

// A reference whose class defines `__travik_serialize__`, rebuilt through its class's hook.
Result<core_workflow::SerializableHandle, core_workflow::SessionRefError> read_tagged_ref(
    const std::vector<std::uint8_t>& bytes) {
  // Unlike read_pickled_ref, this compares no fixed tag: one function serves many classes, and the
  // failure reports the tag that the deserializer gives back.
  auto value =
      convert::deserialize_with_type_tag(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!value)
    return fail(core_workflow::SessionRefError::serialization_failed(value.error().type_tag, value.error().cause));
  return make_serializable_entry(std::move(*value));
}

}  // namespace

// Leaves all other tags without a reader. try_emplace keeps a reader the caller has already put in
// the table, and repeated tags have no further effect.
void add_pickled_ref_reader(const core_workflow::WorkflowSnapshot& snapshot, core_workflow::DeserializerTable& table) {
  for (const auto& tag : core_workflow::serialized_ref_tags(snapshot.metadata)) {
    if (tag == kPickledRefTag) table.try_emplace(tag, &read_pickled_ref);
  }
}

// With the tags "__travik_pickled__" and "app.Doc", the first gets read_pickled_ref and the second
// read_tagged_ref. Entries already in the table are kept, so a caller's own reader for a tag takes
// precedence if it was added under the same key beforehand.
void add_session_ref_readers(const core_workflow::WorkflowSnapshot& snapshot, core_workflow::DeserializerTable& table) {
  for (const auto& tag : core_workflow::serialized_ref_tags(snapshot.metadata)) {
    if (tag == kPickledRefTag) {
      table.try_emplace(tag, &read_pickled_ref);
    } else {
      table.try_emplace(std::string(convert::intern_type_tag(tag)), &read_tagged_ref);
    }
  }
}

// The module argument is unused, since nothing is added to the module: the pickler is installed in
// the engine. The exit hook removes it while Python is still running its atexit callbacks, before
// the interpreter is torn down.
void register_session_ref_pickler(nb::module_&) {
  core_workflow::install_live_object_pickler(&pickle_live_object);
  // Python objects cannot be pickled once the interpreter is gone.
  nb::module_::import_("atexit").attr("register")(
      nb::cpp_function([]() { core_workflow::install_live_object_pickler(nullptr); }));
}

}  // namespace travik::python::workflow
