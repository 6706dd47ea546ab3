// Python classes of the seven peer records: SubWorkflowRequest, SubWorkflowResponse, DerefRequest,
// DerefResponse, ReleaseRequest, ReleaseResponse and PeerRemoteRefDescriptor. Each holds one record by
// value; the texts a peer sent (results, state) decode as plain data, never into live objects.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json/writer.h"
#include "peer/envelope_text.h"
#include "python/bridge/args.h"
#include "python/bridge/errors.h"
#include "python/bridge/py_text.h"
#include "python/bridge/record_class.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/peer/peer_records.h"

namespace travik::python::peer {
namespace {

constexpr const char* kRequestDoc =
    "SubWorkflowRequest(workflow_name, step_ids=None, input=None, timeout_secs=None)\n--\n\n"
    "Request to invoke a sub-workflow on a remote peer.";
constexpr const char* kResponseDoc = "Result of a remote sub-workflow invocation.";
constexpr const char* kDerefRequestDoc = "DerefRequest(ref_uuid)\n--\n\nRequest to dereference a remote session ref.";
constexpr const char* kDerefResponseDoc =
    "DerefResponse(payload)\n--\n\nResponse containing the dereferenced bytes for a session ref.";
constexpr const char* kReleaseRequestDoc =
    "ReleaseRequest(ref_uuid)\n--\n\nRequest to release (drop) a remote session ref.";
constexpr const char* kReleaseResponseDoc =
    "ReleaseResponse(released)\n--\n\nAcknowledgement for a [`PyReleaseRequest`].";
constexpr const char* kDescriptorDoc =
    "PeerRemoteRefDescriptor(origin_node_id, type_tag, created_at_epoch_ms)\n--\n\n"
    "Metadata describing a remote session ref handed out by a peer.\n\n"
    "Named so to keep it apart from the in-process ``RemoteRefDescriptor`` of the workflow types, which\n"
    "has the same three fields.";

constexpr const char* kVersionDoc = "Envelope version of this payload.";

// A carried JSON text parsed; a fault raises PeerError "{what}: {message}".
Json parse_stored(std::string_view text, const char* what) {
  // `what` goes into the call because read_carried_json builds the whole message, prefix included.
  // The error is therefore raised as it stands, without a second prefix.
  auto value = core_peer::read_carried_json(text, what);
  if (!value) raise_peer_error(value.error());
  return std::move(*value);
}

// The record's debug text as its repr.
constexpr auto kDebugText = [](const auto& record) { return core_peer::debug_text(record); };

// The wrapper is built from a copy of the record, so the Python descriptor stays valid after the
// response it came from is gone.
nb::object descriptor_object(const core_peer::PeerRemoteRefDescriptor& record) {
  return nb::cast(PyPeerRemoteRefDescriptor{record});
}

void register_request(nb::module_& m) {
  using Cls = bridge::RecordClass<PySubWorkflowRequest>;
  using R = core_peer::SubWorkflowRequest;
  // envelope_version is readable below but is not a constructor argument, so a request built from
  // Python keeps the value that a default-constructed record has.
  Cls cls(m, "SubWorkflowRequest", kRequestDoc);
  // Written by hand because `input` is not stored as given: it is converted to JSON text and kept
  // in input_json. The name, step_ids, the type of input and the timeout are checked first, so a
  // bad timeout_secs raises before any value inside input is converted.
  cls.def(
      "__init__",
      [](PySubWorkflowRequest* self, nb::handle workflow_name, nb::handle step_ids, nb::handle input,
         nb::handle timeout_secs) {
        R record;
        record.workflow_name = bridge::arg_str(workflow_name, "workflow_name");
        // None skips the assignment and leaves step_ids as the default-constructed record has it.
        if (!step_ids.is_none()) record.step_ids = bridge::arg_str_list(step_ids, "step_ids");
        // PyDict_Check accepts dict and its subclasses but no other mapping. Passing a list, for
        // example, gives the text "'list' object cannot be converted to 'PyDict'" under the
        // argument name input.
        if (!input.is_none() && !PyDict_Check(input.ptr()))
          bridge::raise_argument_error(
              "input", fmt::format("'{}' object cannot be converted to 'PyDict'", Py_TYPE(input.ptr())->tp_name));
        record.timeout_secs = bridge::arg_opt_u64(timeout_secs, "timeout_secs");
        // An omitted input is stored as an empty JSON object and not as null, so the carried text
        // describes an object in that case too.
        Json value = input.is_none() ? Json::object() : convert::py_dict_to_json_with_refs(input);
        record.input_json = json::write_json_text(value);
        // nanobind hands `__init__` raw storage, so the record is constructed in place, not
        // assigned. This comes last: if a conversion above raises, no half-built object is left in
        // that storage.
        new (self) PySubWorkflowRequest{std::move(record)};
      },
      nb::arg("workflow_name").none(), nb::arg("step_ids").none() = nb::none(), nb::arg("input").none() = nb::none(),
      nb::arg("timeout_secs").none() = nb::none());
  cls.field<&R::envelope_version>("envelope_version", kVersionDoc)
      .field<&R::workflow_name>("workflow_name", "Symbolic name of the workflow to invoke.")
      .field<&R::step_ids>("step_ids", "Step IDs to execute as part of this sub-workflow.")
      .field<&R::timeout_secs>("timeout_secs", "Optional wall-clock timeout in seconds.");
  cls.def(
      "input_value",
      [](nb::handle self) {
        // The text is parsed again on each call, so callers get a fresh value and changing it does
        // not alter the request. The converter is the with-refs one, the counterpart of the
        // conversion in the constructor, whereas the response methods below use the plain one.
        return convert::json_to_py_with_refs(parse_stored(Cls::of(self).input_json, "invalid input JSON"));
      },
      nb::sig("def input_value(self)"), "Decode the request's input JSON into a Python value.");
  cls.repr(kDebugText);
}

void register_response(nb::module_& m) {
  using Cls = bridge::RecordClass<PySubWorkflowResponse>;
  using R = core_peer::SubWorkflowResponse;
  // No constructor is registered for this class here, unlike the other peer records in this file.
  // C++ code makes the objects by casting a filled PySubWorkflowResponse.
  Cls cls(m, "SubWorkflowResponse", kResponseDoc);
  cls.field<&R::envelope_version>("envelope_version", kVersionDoc)
      .field<&R::error>("error", "Error message if the sub-workflow failed; otherwise `None`.");
  cls.def(
      "result_value",
      [](nb::handle self) -> nb::object {
        const auto& result = Cls::of(self).result_json;
        // An absent result is answered before parsing, so only a text that is present can raise
        // PeerError "invalid result JSON: ...".
        if (!result) return nb::none();
        return convert::json_to_plain_py(parse_stored(*result, "invalid result JSON"));
      },
      nb::sig("def result_value(self)"),
      "Decode the run's result, or ``None`` when there is none. The peer's JSON is read as plain data.");
  cls.def(
      "state_values",
      [](nb::handle self) {
        // Two passes: every state text is parsed before the first Python value is built, so one
        // bad entry raises PeerError and no partial dict is made. The key pointers refer into the
        // record held by `self` and stay valid only while that record is alive and its state_json
        // is unchanged.
        std::vector<std::pair<const std::string*, Json>> parsed;
        for (const auto& [key, text] : Cls::of(self).state_json)
          parsed.emplace_back(&key, parse_stored(text, "invalid state JSON"));
        nb::dict out;
        for (const auto& [key, value] : parsed) out[bridge::py_str(*key)] = convert::json_to_plain_py(value);
        return out;
      },
      nb::sig("def state_values(self)"), "Decode every state entry into a dict of plain Python values.");
  cls.def(
      "remote_refs",
      [](nb::handle self) {
        // The dict is built anew on each call from copied descriptors. Adding or removing entries
        // in it changes nothing in the response.
        nb::dict out;
        for (const auto& [key, descriptor] : Cls::of(self).remote_refs)
          out[bridge::py_str(key.to_string())] = descriptor_object(descriptor);
        return out;
      },
      nb::sig("def remote_refs(self)"), "The session refs kept alive on the answering peer, by UUID text.");
  cls.repr(kDebugText);
}

// Shared by DerefRequest and ReleaseRequest. The member pointers are taken through the type of
// `Py::record`, so a record type used here must have both ref_uuid and envelope_version. The
// `template` keyword on the calls is needed because Cls depends on Py.
template <class Py>
void register_key_request(nb::module_& m, const char* name, const char* doc, const char* uuid_doc) {
  using Cls = bridge::RecordClass<Py>;
  Cls cls(m, name, doc);
  cls.template init<bridge::Converted<&decltype(Py::record)::ref_uuid, &arg_ref_uuid>{}>(nb::arg("ref_uuid").none());
  cls.template field<&decltype(Py::record)::envelope_version>("envelope_version", kVersionDoc);
  // The record keeps a parsed Uuid and not the caller's text. The getter therefore returns the
  // to_string() form, whichever accepted spelling was passed in.
  cls.template getter("ref_uuid", [](const auto& r) { return bridge::py_str(r.ref_uuid.to_string()); }, uuid_doc);
  cls.template repr(kDebugText);
}

// Any bytes-like payload, held as its bytes.
std::string payload_arg(nb::handle value, const char* name) {
  // The bytes are copied into a std::string used as a plain byte container. It carries its own
  // length, so zero bytes inside the payload are kept.
  auto bytes = bridge::arg_byte_vec(value, name);
  return std::string(bytes.begin(), bytes.end());
}

void register_deref_response(nb::module_& m) {
  using Cls = bridge::RecordClass<PyDerefResponse>;
  using R = core_peer::DerefResponse;
  Cls cls(m, "DerefResponse", kDerefResponseDoc);
  cls.init<bridge::Converted<&R::payload, &payload_arg>{}>(nb::arg("payload").none());
  cls.field<&R::envelope_version>("envelope_version", kVersionDoc);
  // The size is passed explicitly because a payload may contain zero bytes. For the three bytes
  // `a`, 0, `b`, a constructor that relied on a terminator would return only the first.
  cls.getter(
      "payload", [](const R& r) { return nb::bytes(r.payload.data(), r.payload.size()); },
      "Raw payload bytes returned by the origin node.");
  cls.repr(kDebugText);
}

void register_release_response(nb::module_& m) {
  using Cls = bridge::RecordClass<PyReleaseResponse>;
  using R = core_peer::ReleaseResponse;
  Cls cls(m, "ReleaseResponse", kReleaseResponseDoc);
  cls.init<&R::released>(nb::arg("released").none());
  cls.field<&R::envelope_version>("envelope_version", kVersionDoc)
      .field<&R::released>("released", "`True` if the registry entry was found and dropped, `False` otherwise.");
  cls.repr(kDebugText);
}

void register_descriptor(nb::module_& m) {
  using Cls = bridge::RecordClass<PyPeerRemoteRefDescriptor>;
  using R = core_peer::PeerRemoteRefDescriptor;
  Cls cls(m, "PeerRemoteRefDescriptor", kDescriptorDoc);
  // The member list and the nb::arg list are matched by position, so a change in the order of one
  // must be made in the other as well. Otherwise a value would land in the wrong field.
  cls.init<&R::origin_node_id, &R::type_tag, &R::created_at_epoch_ms>(
      nb::arg("origin_node_id").none(), nb::arg("type_tag").none(), nb::arg("created_at_epoch_ms").none());
  cls.field<&R::origin_node_id>("origin_node_id", "Stable identifier of the node that owns the underlying value.")
      .field<&R::type_tag>("type_tag", "Type tag mirroring `SessionRefSerializable::travik_type_tag`.")
      .field<&R::created_at_epoch_ms>("created_at_epoch_ms",
                                      "Wall-clock creation time on the origin node, in ms since the Unix epoch.");
  cls.repr(kDebugText);
}

}  // namespace

// Defined outside the anonymous namespace because the header shares it with the peer clients.
// Callers rely on it not returning: several dereference their result right after the check that
// leads here.
void raise_peer_error(std::string_view message) { bridge::raise_family_error("PeerError", message); }

Uuid arg_ref_uuid(nb::handle value, const char* name) {
  // A value that is not a str is stopped inside arg_str, so Uuid::parse sees only text. That is
  // why a wrong type and a malformed UUID raise different exceptions.
  auto key = Uuid::parse(bridge::arg_str(value, name));
  if (!key) raise_peer_error(fmt::format("invalid UUID: {}", key.error()));
  return *key;
}

void register_peer_wire_classes(nb::module_& m) {
  // SubWorkflowResponse may be registered before PeerRemoteRefDescriptor because remote_refs()
  // looks up the descriptor class when it is called. The descriptor class must be registered by
  // then, or the cast fails.
  register_request(m);
  register_response(m);
  register_key_request<PyDerefRequest>(m, "DerefRequest", kDerefRequestDoc,
                                       "UUID of the registry entry on the origin node, as a string.");
  register_deref_response(m);
  register_key_request<PyReleaseRequest>(m, "ReleaseRequest", kReleaseRequestDoc,
                                         "UUID of the registry entry to drop on the origin node, as a string.");
  register_release_response(m);
  register_descriptor(m);
}

}  // namespace travik::python::peer
