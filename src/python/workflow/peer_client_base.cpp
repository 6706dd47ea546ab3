// Python classes PeerClient (the base of peer transports written in Python), RemoteWorkflowRequest and
// RemoteWorkflowResponse (the records such a transport takes and answers).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "base/uuid.h"
#include "python/bridge/args.h"
#include "python/bridge/binding_error.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_text.h"
#include "python/bridge/record_class.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/workflow/session_registry.h"

namespace nb = nanobind;

namespace travik::python::workflow {
namespace {

// Holds no state: the class exists so that Python code has a base to subclass, and everything a
// transport needs lives in the subclass.
struct PyPeerClient {};

// An empty timeout_secs stands for None. input has no such state, because a missing input is
// stored as an empty object.
struct PyRemoteWorkflowRequest {
  std::string workflow_name;
  std::vector<std::string> step_ids;
  BoxedJson input;
  std::optional<std::uint64_t> timeout_secs;
};

// An empty result means that the constructor got None. The references are keyed by parsed Uuid,
// not by the text the caller wrote, so lookups and duplicates go by value.
struct PyRemoteWorkflowResponse {
  std::optional<BoxedJson> result;
  std::unordered_map<Uuid, core_workflow::RemoteRefDescriptor, core_workflow::RegistryKeyHash> remote_refs;
  std::optional<std::string> error;
};

constexpr const char* kPeerClientDoc =
    "PeerClient()\n--\n\n"
    "Abstract base mirroring the engine's peer-client interface.\n\n"
    "Subclass it in Python and override ``invoke_sub_workflow(request)`` to plug in a custom transport.\n"
    "The override may return a ``RemoteWorkflowResponse`` directly or a coroutine that resolves to one.\n"
    "The module's concrete clients (the gRPC ``TravikPeerClient``) implement the interface natively and\n"
    "bypass this class.";

constexpr const char* kRemoteRequestDoc =
    "RemoteWorkflowRequest(workflow_name, step_ids=None, input=None, timeout_secs=None)\n--\n\n"
    "Python wrapper of the engine's remote-workflow request.\n\n"
    "Held by callers that build sub-workflow invocations directly instead of going through the\n"
    "higher-level ``TravikPeerClient``, for example tests that mock out a peer client.";

constexpr const char* kRemoteResponseDoc =
    "RemoteWorkflowResponse(result=None, remote_refs=None, error=None)\n--\n\n"
    "Python wrapper of the engine's remote-workflow response.";

void register_peer_client(nb::module_& m) {
  nb::class_<PyPeerClient> cls(m, "PeerClient", kPeerClientDoc);
  cls.def(nb::init<>());
  bridge::refuse_constructor_arguments(cls);
  // The base method checks its argument before it raises, so a call with the wrong type reports
  // the bad argument, and NotImplementedError appears only for a proper RemoteWorkflowRequest.
  cls.def(
      "invoke_sub_workflow",
      [](nb::handle /*self*/, nb::handle request) {
        bridge::arg_instance<PyRemoteWorkflowRequest>(request, "request");
        bridge::raise_not_implemented("PeerClient.invoke_sub_workflow must be overridden by a subclass");
      },
      nb::arg("request").none(), nb::sig("def invoke_sub_workflow(self, request)"),
      "Invoke a sub-workflow on a remote peer.\n\n"
      "The default implementation raises ``NotImplementedError``; override it in a subclass.");
  bridge::finish_class(cls);
}

void register_request(nb::module_& m) {
  bridge::RecordClass<PyRemoteWorkflowRequest> cls(m, "RemoteWorkflowRequest", kRemoteRequestDoc);
  // nanobind hands __init__ raw storage for the record. Every step that can fail works on locals,
  // and the placement new comes last, so a rejected argument never leaves a half-built record
  // behind.
  cls.def(
      "__init__",
      [](PyRemoteWorkflowRequest* self, nb::handle workflow_name, nb::handle step_ids, nb::handle input,
         nb::handle timeout_secs) {
        std::string name = bridge::arg_str(workflow_name, "workflow_name");
        std::vector<std::string> ids;
        if (!step_ids.is_none()) ids = bridge::arg_str_list(step_ids, "step_ids");
        // input is checked here but converted only after timeout_secs has been read, so a wrong
        // type in any argument is reported before the conversion walks the dict.
        if (!input.is_none()) bridge::require_dict(input, "input");
        std::optional<std::uint64_t> timeout = bridge::arg_opt_u64(timeout_secs, "timeout_secs");
        // None turns into {}, so RemoteWorkflowRequest("wf").input_value() returns an empty dict,
        // not None.
        Json value = input.is_none() ? Json::object() : convert::py_dict_to_json_with_refs(input);
        new (self) PyRemoteWorkflowRequest{std::move(name), std::move(ids), BoxedJson(std::move(value)), timeout};
      },
      nb::arg("workflow_name").none(), nb::arg("step_ids").none() = nb::none(), nb::arg("input").none() = nb::none(),
      nb::arg("timeout_secs").none() = nb::none());
  using R = PyRemoteWorkflowRequest;
  cls.field<&R::workflow_name>("workflow_name").field<&R::step_ids>("step_ids").field<&R::timeout_secs>("timeout_secs");
  // A method, not an attribute: each call decodes the JSON into a new Python value, and changes to
  // that value do not reach the request.
  cls.method(
      "input_value", [](const R& r) { return convert::json_to_py_with_refs(r.input.get()); },
      "Decode the JSON-encoded input back to a Python value.");
  // Prints the number of step ids, not the ids: step_ids=["a", "b"] shows as steps=2. The input is
  // left out.
  cls.repr([](const R& r) {
    return fmt::format("RemoteWorkflowRequest(workflow_name={}, steps={}, timeout_secs={})",
                       debug_quoted(r.workflow_name), r.step_ids.size(),
                       debug_optional(r.timeout_secs, [](std::uint64_t t) { return std::to_string(t); }));
  });
}

void register_response(nb::module_& m) {
  bridge::RecordClass<PyRemoteWorkflowResponse> cls(m, "RemoteWorkflowResponse", kRemoteResponseDoc);
  // Arguments are checked and converted into a local response, which is moved into the object's
  // storage only at the end. An exception from a bad reference entry therefore discards the local
  // and leaves the storage unconstructed.
  cls.def(
      "__init__",
      [](PyRemoteWorkflowResponse* self, nb::handle result, nb::handle remote_refs, nb::handle error) {
        if (!remote_refs.is_none()) bridge::require_dict(remote_refs, "remote_refs");
        std::optional<std::string> error_text = bridge::arg_opt_str(error, "error");
        std::optional<BoxedJson> result_value;
        // Only None leaves the result empty; falsy values such as 0, "" or {} are stored as
        // results.
        if (!result.is_none()) result_value.emplace(convert::py_to_json_with_refs(result));
        PyRemoteWorkflowResponse response{std::move(result_value), {}, std::move(error_text)};
        if (!remote_refs.is_none()) {
          nb::dict refs = nb::borrow<nb::dict>(remote_refs);
          for (auto [key, value] : refs) {
            // Keys must be Python strings; a key of another type is reported under the argument
            // name remote_refs, since it has no name of its own.
            std::string text = bridge::arg_str(key, "remote_refs");
            auto uuid = Uuid::parse(text);
            if (!uuid) {
              bridge::raise_binding_error(
                  bridge::BindingError::invalid_argument("invalid remote_refs key (not a UUID): " + uuid.error()));
            }
            // This test must stay ahead of the nb::inst_ptr call below, which reads the C++
            // pointer without checking the type.
            if (!nb::isinstance<PyRemoteRefDescriptor>(value)) {
              bridge::raise_not_instance_of(value, nb::type<PyRemoteRefDescriptor>(), nullptr);
            }
            // Two keys that differ as text but parse to the same UUID share one entry, and the
            // later one in dict order wins. The descriptor is copied, so the response does not
            // depend on the Python object afterwards.
            response.remote_refs.insert_or_assign(*uuid, nb::inst_ptr<PyRemoteRefDescriptor>(value)->record);
          }
        }
        new (self) PyRemoteWorkflowResponse(std::move(response));
      },
      nb::arg("result").none() = nb::none(), nb::arg("remote_refs").none() = nb::none(),
      nb::arg("error").none() = nb::none());
  using R = PyRemoteWorkflowResponse;
  cls.field<&R::error>("error");
  cls.method(
         "result_value",
         [](const R& r) -> nb::object {
           // An empty result becomes None without going through the JSON conversion.
           if (!r.result) return nb::none();
           return convert::json_to_py_with_refs(r.result->get());
         },
         "Decode the optional result value back to a Python object.")
      .method(
          "remote_refs",
          [](const R& r) {
            // A new dict on each call, so adding or removing keys does not change the response.
            // The keys are the text form of the parsed UUIDs and may differ from the spelling
            // given to the constructor; their order follows the hash map, not the caller's dict.
            nb::dict out;
            for (const auto& [key, descriptor] : r.remote_refs) {
              out[bridge::py_str(key.to_string())] = remote_descriptor_object(descriptor);
            }
            return out;
          },
          "Map of session-ref UUID strings to descriptors.");
  // Shows the number of references and the error; the result is omitted, so a response with a
  // result and one without can print the same.
  cls.repr([](const R& r) {
    return fmt::format("RemoteWorkflowResponse(refs={}, error={})", r.remote_refs.size(), debug_optional(r.error));
  });
}

}  // namespace

// The order of the three calls is free: their methods take plain handles and look up the record
// types when they are called, not when they are registered.
void register_peer_records(nb::module_& m) {
  register_peer_client(m);
  register_request(m);
  register_response(m);
}

}  // namespace travik::python::workflow
