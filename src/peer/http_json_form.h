#pragma once
// The JSON form of the peer records, as the HTTP/JSON peer client sends and reads them: bytes as arrays of
// numbers (replies may also give a string), every member always written, absent values as null, and
// strict reply readers with the reader's usual texts.

#include <string>
#include <string_view>

#include "base/json/error.h"
#include "base/result.h"
#include "peer/envelope.h"

namespace travik::peer {

[[nodiscard]] std::string write_request_json(const SubWorkflowRequest& request);
[[nodiscard]] std::string write_request_json(const DerefRequest& request);
[[nodiscard]] std::string write_request_json(const ReleaseRequest& request);

[[nodiscard]] Result<SubWorkflowResponse, json::JsonError> read_sub_workflow_response(std::string_view text);
[[nodiscard]] Result<DerefResponse, json::JsonError> read_deref_response(std::string_view text);
[[nodiscard]] Result<ReleaseResponse, json::JsonError> read_release_response(std::string_view text);
// The `error` text of an ErrorBody {"error": "..."}; fails when the body is not one.
[[nodiscard]] Result<std::string, json::JsonError> read_error_body(std::string_view text);

}  // namespace travik::peer
