/*
 * Holds the tables that tell the JSON record reader which key fills which member, and turns a
 * status answer back into JSON for a finished job's metadata. Each table is a function-local
 * static, built once on first use and then shared, so the returned references stay valid.
 */
#include "compute/fal/queue_records.h"

#include <nlohmann/json.hpp>

#include "base/json/record.h"

namespace travik::compute::fal {

using json::field;

// The order of entries has meaning: the array form is read in field order, so moving an entry
// changes which element fills which member.
const json::RecordSpec& FalQueueSubmitResponse::json_spec() {
  static const json::RecordSpec spec("struct FalQueueSubmitResponse",
                                     {
                                         field<&FalQueueSubmitResponse::request_id>("request_id"),
                                         field<&FalQueueSubmitResponse::response_url>("response_url"),
                                         field<&FalQueueSubmitResponse::status_url>("status_url"),
                                         field<&FalQueueSubmitResponse::cancel_url>("cancel_url"),
                                     });
  return spec;
}

const json::RecordSpec& FalMetrics::json_spec() {
  static const json::RecordSpec spec("struct FalMetrics", {field<&FalMetrics::inference_time>("inference_time")});
  return spec;
}

const json::RecordSpec& FalStatusResponse::json_spec() {
  static const json::RecordSpec spec("struct FalStatusResponse",
                                     {
                                         field<&FalStatusResponse::status>("status"),
                                         field<&FalStatusResponse::error>("error"),
                                         field<&FalStatusResponse::metrics>("metrics"),
                                         field<&FalStatusResponse::queue_position>("queue_position"),
                                         field<&FalStatusResponse::response_url>("response_url"),
                                     });
  return spec;
}

// Writes all five keys whatever the answer held, so a reader can tell null from a missing key.
Json FalStatusResponse::to_metadata() const {
  // Absent metrics become null, whereas metrics without a time become {"inference_time": null}.
  Json metrics_json = nullptr;
  if (metrics) {
    metrics_json = Json::object();
    metrics_json["inference_time"] = metrics->inference_time ? Json(*metrics->inference_time) : Json(nullptr);
  }
  Json out = Json::object();
  out["error"] = error ? Json(*error) : Json(nullptr);
  out["metrics"] = std::move(metrics_json);
  out["queue_position"] = queue_position ? Json(*queue_position) : Json(nullptr);
  out["response_url"] = response_url ? Json(*response_url) : Json(nullptr);
  out["status"] = status;
  return out;
}

}  // namespace travik::compute::fal
