#pragma once
// PipelineError: the one error of the pipeline engine. Every pipeline operation returns it as a value;
// display() gives the exact message text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/json/error.h"
#include "workflow/workflow_error.h"

namespace travik::pipeline {

class PipelineError {
 public:
  // The declaration order numbers the kinds.
  enum class Kind {
    Validation,
    StageFailed,
    Workflow,
    Paused,
    Aborted,
    Timeout,
    ChannelClosed,
    Serialization,
    PersistFailed
  };

  static PipelineError validation(std::string message);
  // A stage (or a "stage::branch") whose workflow failed.
  static PipelineError stage_failed(std::string stage_name, workflow::WorkflowError source);
  // A stage whose own task failed; `source_text` is that failure's text.
  static PipelineError stage_failed(std::string stage_name, std::string source_text);
  static PipelineError workflow(workflow::WorkflowError error);
  static PipelineError paused();
  static PipelineError aborted();
  static PipelineError timeout(std::uint64_t elapsed_ms);
  static PipelineError channel_closed();
  static PipelineError serialization(json::JsonError error);
  static PipelineError persist_failed(std::string message);

  Kind kind() const { return kind_; }
  std::string display() const;

  // Validation, PersistFailed: the message; StageFailed: the stage name; Serialization: the JSON error's text.
  const std::string& text() const { return text_; }
  // StageFailed and Workflow: the workflow error, when the source is one.
  const std::optional<workflow::WorkflowError>& workflow_error() const { return workflow_error_; }
  std::uint64_t elapsed_ms() const { return elapsed_ms_; }

 private:
  explicit PipelineError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::string source_text_;  // StageFailed
  std::optional<workflow::WorkflowError> workflow_error_;
  std::uint64_t elapsed_ms_ = 0;
};

}  // namespace travik::pipeline
