/*
 * Writes the peer requests as JSON text and reads replies and failure bodies back. Requests are
 * written member by member through an encoder. Replies are first parsed into private records,
 * whose specs name the JSON members, and then moved into the public records, which keeps the JSON
 * rules out of the latter. Byte strings travel as arrays of numbers, and small wrapper types
 * handle the members that need looser or special reading. The only state shared between calls is
 * the constant specs, each built on first use.
 */
#include "peer/http_json_form.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/json/record.h"
#include "base/json/writer.h"

namespace travik::peer {
namespace {

// "Hi" is written as [72,105]. Looping with unsigned char matters: where plain char is signed, a
// byte such as 0xFF would become negative before it is widened, instead of 255.
void write_bytes(json::Encoder& e, std::string_view bytes) {
  e.begin_array();
  for (unsigned char byte : bytes) e.write_u64(byte);
  e.end_array();
}

// Bytes given as an array of numbers 0-255 or, where allowed, as a string (its UTF-8 bytes).
json::Status read_bytes(json::Decoder& d, std::string& out) {
  // The value is captured first because it may have to be read twice, once as a string and once as
  // an array; each open() reads it from the start.
  std::unique_ptr<json::Captured> captured;
  if (auto st = d.capture(captured); !st) return st;
  std::string text;
  // A failed string read is not an error, only the sign to try the array form. For a value that is
  // neither, such as true, the caller therefore sees the array reader's error.
  if (auto as_text = captured->open(); as_text->read_string("a byte array", text)) {
    out = std::move(text);
    return {};
  }
  std::vector<std::uint8_t> numbers;
  auto as_array = captured->open();
  if (auto st = json::Codec<std::vector<std::uint8_t>>::read(*as_array, numbers); !st) return st;
  // `out` is assigned only after the whole array has been read, so a bad element leaves it as it
  // was.
  out.assign(numbers.begin(), numbers.end());
  return {};
}

// Accepts both forms on reading, so "Hi" and [72,105] give the same two bytes, but writes only the
// array form.
struct FlexBytes {
  std::string bytes;
  static json::Status read_json(json::Decoder& d, FlexBytes& out) { return read_bytes(d, out.bytes); }
  void write_json(json::Encoder& e) const { write_bytes(e, bytes); }
};

// Present, but null for absent: not a std::optional, so a missing member is an error.
struct NullableFlexBytes {
  std::optional<std::string> bytes;
  static json::Status read_json(json::Decoder& d, NullableFlexBytes& out) {
    bool is_null = false;
    if (auto st = d.next_is_null(is_null); !st) return st;
    // Null leaves `bytes` unset, while [] or "" gives a present but empty string; the two must
    // stay distinct.
    if (is_null) return {};
    out.bytes.emplace();
    return read_bytes(d, *out.bytes);
  }
  void write_json(json::Encoder& e) const {
    if (bytes) write_bytes(e, *bytes);
    else e.write_null();
  }
};

// The JSON side of PeerRemoteRefDescriptor. The spec is a function-local static, so it is built
// once, even when the first uses run at the same time.
struct JsonDescriptor {
  std::string origin_node_id;
  std::string type_tag;
  std::uint64_t created_at_epoch_ms = 0;
  static const json::RecordSpec& json_spec() {
    static const json::RecordSpec spec("struct RemoteRefDescriptor",
                                       {
                                           json::field<&JsonDescriptor::origin_node_id>("origin_node_id"),
                                           json::field<&JsonDescriptor::type_tag>("type_tag"),
                                           json::field<&JsonDescriptor::created_at_epoch_ms>("created_at_epoch_ms"),
                                       });
    return spec;
  }
};

// An object from UUID texts (any standard form) to descriptors; a UUID given twice keeps the later one.
struct RemoteRefs {
  std::map<Uuid, PeerRemoteRefDescriptor> refs;
  static json::Status read_json(json::Decoder& d, RemoteRefs& out) {
    if (auto st = d.begin_map("a map"); !st) return st;
    // Holds the reason the loop ended. Failures break out instead of returning, because end_map
    // must still be called with this status.
    json::Status inside;
    for (;;) {
      std::string_view key_text;
      bool has = false;
      // Ends the loop both on a read error and at the end of the object; `inside` tells the two
      // apart afterwards.
      if (inside = d.next_key(key_text, has); !inside || !has) break;
      // The map is keyed by the parsed UUID and not by its text, so two spellings of one UUID, say
      // in upper and lower case, meet on the same entry.
      auto key = Uuid::parse(key_text);
      if (!key) {
        inside = fail(json::custom("UUID parsing failed: " + key.error()));
        break;
      }
      JsonDescriptor descriptor;
      if (inside = json::Codec<JsonDescriptor>::read(d, descriptor); !inside) break;
      // insert_or_assign makes the later duplicate win; emplace would keep the first.
      out.refs.insert_or_assign(
          *key, PeerRemoteRefDescriptor{std::move(descriptor.origin_node_id), std::move(descriptor.type_tag),
                                        descriptor.created_at_epoch_ms});
    }
    // Closes the object and turns the loop's status into the final one, so an error from a key or
    // a descriptor reaches the caller from here.
    return d.end_map(std::move(inside));
  }
  // Entries come out in the map's key order, so equal maps give equal text whatever order they
  // were filled in.
  void write_json(json::Encoder& e) const {
    e.begin_object();
    for (const auto& [key, d] : refs) {
      e.key(key.to_string());
      e.begin_object();
      e.key("origin_node_id");
      e.write_string(d.origin_node_id);
      e.key("type_tag");
      e.write_string(d.type_tag);
      e.key("created_at_epoch_ms");
      e.write_u64(d.created_at_epoch_ms);
      e.end_object();
    }
    e.end_object();
  }
};

// `result_json` must be present, though it may be null, while `error` may be missing altogether.
// The values in `state_json` use the plain byte-vector reader and not FlexBytes, so the string
// form accepted for `result_json` is not offered there.
struct JsonSubWorkflowResponse {
  std::uint32_t envelope_version = 0;
  std::map<std::string, std::vector<std::uint8_t>> state_json;
  NullableFlexBytes result_json;
  RemoteRefs remote_refs;
  std::optional<std::string> error;
  static const json::RecordSpec& json_spec() {
    static const json::RecordSpec spec("struct SubWorkflowResponse",
                                       {
                                           json::field<&JsonSubWorkflowResponse::envelope_version>("envelope_version"),
                                           json::field<&JsonSubWorkflowResponse::state_json>("state_json"),
                                           json::field<&JsonSubWorkflowResponse::result_json>("result_json"),
                                           json::field<&JsonSubWorkflowResponse::remote_refs>("remote_refs"),
                                           json::field<&JsonSubWorkflowResponse::error>("error"),
                                       });
    return spec;
  }
};

// The payload may come as an array or a string, but it must be present.
struct JsonDerefResponse {
  std::uint32_t envelope_version = 0;
  FlexBytes payload;
  static const json::RecordSpec& json_spec() {
    static const json::RecordSpec spec("struct DerefResponse",
                                       {
                                           json::field<&JsonDerefResponse::envelope_version>("envelope_version"),
                                           json::field<&JsonDerefResponse::payload>("payload"),
                                       });
    return spec;
  }
};

struct JsonReleaseResponse {
  std::uint32_t envelope_version = 0;
  bool released = false;
  static const json::RecordSpec& json_spec() {
    static const json::RecordSpec spec("struct ReleaseResponse",
                                       {
                                           json::field<&JsonReleaseResponse::envelope_version>("envelope_version"),
                                           json::field<&JsonReleaseResponse::released>("released"),
                                       });
    return spec;
  }
};

// The shape expected of a failure body. Reading fails without a string `error`, and the HTTP
// client then shows the raw body instead.
struct ErrorBody {
  std::string error;
  static const json::RecordSpec& json_spec() {
    static const json::RecordSpec spec("struct ErrorBody", {json::field<&ErrorBody::error>("error")});
    return spec;
  }
};

// A reply's unknown members count against the nesting limit like the members it reads.
constexpr json::SkippedDepth kSkipped = json::SkippedDepth::counted;

// Deref and release requests have the same two members, so they share this writer; only the path
// they are posted to tells them apart.
std::string write_key_request(std::uint32_t version, const Uuid& key) {
  auto text = json::write_text([&](json::Encoder& e) {
    e.begin_object();
    e.key("envelope_version");
    e.write_u64(version);
    e.key("ref_uuid");
    e.write_string(key.to_string());
    e.end_object();
  });
  return text ? std::move(*text) : std::string();
}

}  // namespace

// Every member is written, even when it is empty or unset: no steps gives [], and no timeout gives
// null instead of a missing member.
std::string write_request_json(const SubWorkflowRequest& request) {
  auto text = json::write_text([&](json::Encoder& e) {
    e.begin_object();
    e.key("envelope_version");
    e.write_u64(request.envelope_version);
    e.key("workflow_name");
    e.write_string(request.workflow_name);
    e.key("step_ids");
    e.begin_array();
    for (const auto& id : request.step_ids) e.write_string(id);
    e.end_array();
    e.key("input_json");
    // The input is sent as its bytes, not as nested JSON, so the text {} becomes [123,125].
    write_bytes(e, request.input_json);
    e.key("timeout_secs");
    // A timeout of 0 is written as 0 and stays distinct from null, which means that none was set.
    if (request.timeout_secs) e.write_u64(*request.timeout_secs);
    else e.write_null();
    e.end_object();
  });
  return text ? std::move(*text) : std::string();
}

std::string write_request_json(const DerefRequest& request) {
  return write_key_request(request.envelope_version, request.ref_uuid);
}

std::string write_request_json(const ReleaseRequest& request) {
  return write_key_request(request.envelope_version, request.ref_uuid);
}

// Parses into the private record first, so a failure returns the JSON error and never a partly
// filled response.
Result<SubWorkflowResponse, json::JsonError> read_sub_workflow_response(std::string_view text) {
  auto read = json::from_json_text<JsonSubWorkflowResponse>(text, kSkipped);
  if (!read) return fail(std::move(read.error()));
  SubWorkflowResponse out;
  out.envelope_version = read->envelope_version;
  // Copies the numbers back into a string byte for byte, with no text decoding. The key is copied
  // too, as map keys are const and cannot be moved out.
  for (auto& [key, bytes] : read->state_json) out.state_json.emplace(key, std::string(bytes.begin(), bytes.end()));
  // An unset value stays unset, so a null result remains different from an empty one.
  out.result_json = std::move(read->result_json.bytes);
  out.remote_refs = std::move(read->remote_refs.refs);
  out.error = std::move(read->error);
  return out;
}

Result<DerefResponse, json::JsonError> read_deref_response(std::string_view text) {
  auto read = json::from_json_text<JsonDerefResponse>(text, kSkipped);
  if (!read) return fail(std::move(read.error()));
  return DerefResponse{read->envelope_version, std::move(read->payload.bytes)};
}

Result<ReleaseResponse, json::JsonError> read_release_response(std::string_view text) {
  auto read = json::from_json_text<JsonReleaseResponse>(text, kSkipped);
  if (!read) return fail(std::move(read.error()));
  return ReleaseResponse{read->envelope_version, read->released};
}

// Other members are skipped, so {"error":"busy","code":3} gives "busy". A body that is not JSON,
// such as a proxy's HTML page, returns an error for the caller to fall back on.
Result<std::string, json::JsonError> read_error_body(std::string_view text) {
  auto read = json::from_json_text<ErrorBody>(text, kSkipped);
  if (!read) return fail(std::move(read.error()));
  return std::move(read->error);
}

}  // namespace travik::peer
