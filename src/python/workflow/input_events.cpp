// InputRequestEvent and InputResponseEvent: the records of a human-input exchange. They hold no session
// registry; their JSON members convert back to Python with whatever registry is current.
#include "python/bridge/args.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/workflow/events.h"

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <nlohmann/json.hpp>

namespace travik::python::workflow {

namespace {

// metadata holds JSON null when the caller gave None, and prompt holds an empty string in that
// case, so neither member needs an optional. borrow carries the flag that guards access to the
// record.
struct PyInputRequestEvent {
  std::string request_id;
  std::string prompt;
  Json metadata;
  RecordBorrow borrow;
};

// response may be any JSON value, null included, whereas the request's metadata is limited to an
// object or null.
struct PyInputResponseEvent {
  std::string request_id;
  Json response;
  RecordBorrow borrow;
};

constexpr const char* kRequestDoc =
    "InputRequestEvent(request_id, prompt=None, metadata=None)\n--\n\n"
    "Emitted by a step to request human input. Triggers auto-pause.\n\n"
    "Python usage:\n\n"
    "    req = InputRequestEvent(\"req-1\", prompt=\"Approve this draft?\")\n";
constexpr const char* kResponseDoc =
    "InputResponseEvent(request_id, response)\n--\n\n"
    "The human's response, injected on resume.\n\n"
    "Python usage:\n\n"
    "    resp = InputResponseEvent(\"req-1\", {\"approved\": True})\n";

// None is stored as JSON null, not as an empty object, so the repr of a request without metadata
// ends in metadata=null while an explicit {} prints as metadata={}. Anything else must be a dict;
// the check comes first, before the conversion looks at the contents.
Json metadata_arg(nb::handle metadata, const char* name) {
  if (metadata.is_none()) return nullptr;
  bridge::require_dict(metadata, name);
  return convert::py_dict_to_json_with_refs(metadata);
}

// None and an empty string both end up as "", so a reader of the event cannot tell them apart.
std::string prompt_arg(nb::handle prompt, const char* name) {
  return prompt.is_none() ? std::string() : bridge::arg_str(prompt, name);
}

// The argument name goes unused because every value is passed to the converter, None included; the
// parameter stays so that the signature matches the other converters.
Json response_arg(nb::handle response, const char*) { return convert::py_to_json_with_refs(response); }

// nanobind's own properties for the JSON members: their getters refuse a None receiver with nanobind's text.
// The text attributes are read/write; every read holds the record's shared borrow, every write the exclusive one.
template <class Py>
using InputClass = bridge::RecordClass<Py, bridge::NoneReceiver::kRefused>;

}  // namespace

// An object of another type gives nullopt, not an exception, so callers can use this as a type
// test. The id and the response are copied while the shared borrow is held; the returned pair
// therefore stays valid after the borrow ends and the Python object changes.
std::optional<std::pair<std::string, Json>> input_response_of(nb::handle object) {
  if (!nb::isinstance<PyInputResponseEvent>(object)) return std::nullopt;
  const auto& record = bridge::self_instance<PyInputResponseEvent>(object);
  bridge::SharedBorrow borrow(record.borrow.flag);
  return std::pair{record.request_id, record.response};
}

void register_input_events(nb::module_& m) {
  using Q = PyInputRequestEvent;
  InputClass<Q> request(m, "InputRequestEvent", kRequestDoc);
  // The members are listed in the order of the nb::arg entries and of the signature text; the
  // three must change together.
  request.init<&Q::request_id, bridge::Converted<&Q::prompt, &prompt_arg>{},
               bridge::Converted<&Q::metadata, &metadata_arg>{}>(
      nb::arg("request_id").none(), nb::arg("prompt").none() = nb::none(), nb::arg("metadata").none() = nb::none(),
      nb::sig("def __init__(self, request_id, prompt=None, metadata=None)"));
  request.setter_value("value", bridge::kAttributeName)
      .cast_field_rw<&Q::request_id>("request_id")
      .cast_field_rw<&Q::prompt>("prompt");
  // The Python value is built from the stored JSON on each read, so editing a returned dict leaves
  // the event unchanged.
  request.getter("metadata", [](const Q& q) { return convert::json_to_py_with_refs(q.metadata); });
  request.repr([](const Q& q) {
    return fmt::format("InputRequestEvent(request_id='{}', prompt='{}', metadata={})", q.request_id, q.prompt,
                       q.metadata.dump());
  });

  using R = PyInputResponseEvent;
  InputClass<R> response(m, "InputResponseEvent", kResponseDoc);
  response.init<&R::request_id, bridge::Converted<&R::response, &response_arg>{}>(
      nb::arg("request_id").none(), nb::arg("response").none(), nb::sig("def __init__(self, request_id, response)"));
  response.setter_value("value", bridge::kAttributeName).cast_field_rw<&R::request_id>("request_id");
  // As with metadata, each read converts the stored JSON anew, and there is no setter.
  response.getter("response", [](const R& r) { return convert::json_to_py_with_refs(r.response); });
  response.repr([](const R& r) {
    return fmt::format("InputResponseEvent(request_id='{}', response={})", r.request_id, r.response.dump());
  });
}

}  // namespace travik::python::workflow
