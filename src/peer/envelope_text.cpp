// The peer records' debug texts and their carried JSON read back.
#include "peer/envelope_text.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "base/json/record.h"

namespace travik::peer {

// Shows how many step ids there are rather than the ids, and leaves out the input bytes and the
// version. The inner format call wraps a set timeout, so 5 prints as Some(5) and an unset one as
// None.
std::string debug_text(const SubWorkflowRequest& r) {
  return fmt::format("SubWorkflowRequest(workflow_name={}, steps={}, timeout_secs={})", debug_quoted(r.workflow_name),
                     r.step_ids.size(),
                     r.timeout_secs ? fmt::format("Some({})", *r.timeout_secs) : std::string("None"));
}

// Only the number of remote refs and the error are shown; state and result bytes stay out of the
// text.
std::string debug_text(const SubWorkflowResponse& r) {
  return fmt::format("SubWorkflowResponse(refs={}, error={})", r.remote_refs.size(), debug_optional(r.error));
}

std::string debug_text(const DerefRequest& r) { return "DerefRequest(ref_uuid=" + r.ref_uuid.to_string() + ")"; }

std::string debug_text(const ReleaseRequest& r) { return "ReleaseRequest(ref_uuid=" + r.ref_uuid.to_string() + ")"; }

// Prints the payload's size in bytes, never its content.
std::string debug_text(const DerefResponse& r) {
  return fmt::format("DerefResponse(payload_len={})", r.payload.size());
}

std::string debug_text(const ReleaseResponse& r) {
  return fmt::format("ReleaseResponse(released={})", debug_bool(r.released));
}

std::string debug_text(const PeerRemoteRefDescriptor& r) {
  return fmt::format("PeerRemoteRefDescriptor(origin_node_id={}, type_tag={}, created_at_epoch_ms={})",
                     debug_quoted(r.origin_node_id), debug_quoted(r.type_tag), r.created_at_epoch_ms);
}

Result<Json, std::string> read_carried_json(std::string_view text, std::string_view what) {
  Json value;
  // The parser fills `value` through the reference, so it is returned only after success. `what`
  // labels the fault with the text that was being read.
  if (auto parsed = json::parse_json(text, value); !parsed)
    return fail(fmt::format("{}: {}", what, parsed.error().display()));
  return value;
}

}  // namespace travik::peer
