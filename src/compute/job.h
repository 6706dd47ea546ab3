#pragma once
// The raw records of a compute job: what a caller submits (ComputeRequest), what the provider hands back at
// once (JobHandle), where the job stands (JobStatus) and what it produced (ComputeResult). Plain values; the
// job-running providers take and return them by value.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/boxed_json.h"
#include "base/time_text.h"
#include "llm/usage.h"

namespace travik::compute {

// The five states of a job, in this order; only Failed carries a text.
class JobStatus {
 public:
  enum class Kind { Queued, Running, Completed, Failed, Cancelled };

  static JobStatus queued() { return JobStatus(Kind::Queued); }
  static JobStatus running() { return JobStatus(Kind::Running); }
  static JobStatus completed() { return JobStatus(Kind::Completed); }
  static JobStatus failed(std::string error) { return JobStatus(Kind::Failed, std::move(error)); }
  static JobStatus cancelled() { return JobStatus(Kind::Cancelled); }

  Kind kind() const { return kind_; }
  // "queued", "running", "completed", "failed", "cancelled".
  std::string_view kind_name() const;
  // The failure text; empty for every other state.
  const std::string& error() const { return error_; }

  friend bool operator==(const JobStatus&, const JobStatus&) = default;

 private:
  explicit JobStatus(Kind kind, std::string error = {}) : kind_(kind), error_(std::move(error)) {}

  Kind kind_;
  std::string error_;
};

inline constexpr std::array<std::string_view, 5> kJobStatusKinds = {"queued", "running", "completed", "failed",
                                                                    "cancelled"};

struct JobHandle {
  std::string id;        // the provider's identifier (fal: the queue's request id)
  std::string provider;  // "fal" for the fal provider
  std::string model;     // the model or application that runs the job
  WideInstant submitted_at;

  friend bool operator==(const JobHandle&, const JobHandle&) = default;
};

struct ComputeRequest {
  std::string model;
  BoxedJson input;  // sent as the request body
  std::optional<std::string> webhook;

  friend bool operator==(const ComputeRequest&, const ComputeRequest&) = default;
};

struct ComputeResult {
  std::optional<JobHandle> job;
  BoxedJson output;
  llm::RequestTiming timing;
  std::optional<double> cost;  // US dollars
  BoxedJson metadata;          // provider-specific (fal: the last status answer)

  friend bool operator==(const ComputeResult&, const ComputeResult&) = default;
};

}  // namespace travik::compute
