#pragma once
// The debug texts of the peer records (what a host language shows for them), and the JSON texts a sub-workflow
// request or response carries, read back.

#include <string>
#include <string_view>

#include "base/json/fwd.h"
#include "base/result.h"
#include "peer/envelope.h"

namespace travik::peer {

// SubWorkflowRequest(workflow_name="wf", steps=2, timeout_secs=Some(5))
[[nodiscard]] std::string debug_text(const SubWorkflowRequest& record);
// SubWorkflowResponse(refs=1, error=Some("boom"))
[[nodiscard]] std::string debug_text(const SubWorkflowResponse& record);
// DerefRequest(ref_uuid=00112233-...), ReleaseRequest(ref_uuid=...)
[[nodiscard]] std::string debug_text(const DerefRequest& record);
[[nodiscard]] std::string debug_text(const ReleaseRequest& record);
// DerefResponse(payload_len=3)
[[nodiscard]] std::string debug_text(const DerefResponse& record);
// ReleaseResponse(released=true)
[[nodiscard]] std::string debug_text(const ReleaseResponse& record);
// PeerRemoteRefDescriptor(origin_node_id="n", type_tag="t", created_at_epoch_ms=5)
[[nodiscard]] std::string debug_text(const PeerRemoteRefDescriptor& record);

// A carried JSON text parsed; a fault is "{what}: {the parser's text}".
[[nodiscard]] Result<Json, std::string> read_carried_json(std::string_view text, std::string_view what);

}  // namespace travik::peer
