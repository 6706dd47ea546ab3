// The pipeline error's constructors and texts.
#include "pipeline/pipeline_error.h"

#include <fmt/format.h>

namespace travik::pipeline {

// Builds each kind of pipeline error through a factory and turns it into its message text. The
// constructor that takes a kind is private, so the factories decide which fields a kind fills, and
// display() reads the fields that belong to that kind. text_ serves several kinds and means
// something different from one to another, so kind() has to be checked before text() is
// interpreted.
PipelineError PipelineError::validation(std::string message) {
  PipelineError e(Kind::Validation);
  e.text_ = std::move(message);
  return e;
}

PipelineError PipelineError::stage_failed(std::string stage_name, workflow::WorkflowError source) {
  PipelineError e(Kind::StageFailed);
  e.text_ = std::move(stage_name);
  // The text is taken before the source is moved away on the next line; the other order would read
  // a moved-from error.
  e.source_text_ = source.display();
  e.workflow_error_ = std::move(source);
  return e;
}

// Leaves workflow_error_ empty, so callers must test workflow_error() even when the kind is
// StageFailed.
PipelineError PipelineError::stage_failed(std::string stage_name, std::string source_text) {
  PipelineError e(Kind::StageFailed);
  e.text_ = std::move(stage_name);
  e.source_text_ = std::move(source_text);
  return e;
}

PipelineError PipelineError::workflow(workflow::WorkflowError error) {
  PipelineError e(Kind::Workflow);
  e.workflow_error_ = std::move(error);
  return e;
}

PipelineError PipelineError::paused() { return PipelineError(Kind::Paused); }
PipelineError PipelineError::aborted() { return PipelineError(Kind::Aborted); }

PipelineError PipelineError::timeout(std::uint64_t elapsed_ms) {
  PipelineError e(Kind::Timeout);
  e.elapsed_ms_ = elapsed_ms;
  return e;
}

PipelineError PipelineError::channel_closed() { return PipelineError(Kind::ChannelClosed); }

PipelineError PipelineError::serialization(json::JsonError error) {
  PipelineError e(Kind::Serialization);
  e.text_ = error.display();
  return e;
}

PipelineError PipelineError::persist_failed(std::string message) {
  PipelineError e(Kind::PersistFailed);
  e.text_ = std::move(message);
  return e;
}

std::string PipelineError::display() const {
  switch (kind_) {
    case Kind::Validation: return fmt::format("pipeline validation failed: {}", text_);
    case Kind::StageFailed: return fmt::format("stage '{}' failed: {}", text_, source_text_);
    // workflow() fills the optional whenever it sets this kind, so it is dereferenced without a
    // check.
    case Kind::Workflow: return fmt::format("workflow error: {}", workflow_error_->display());
    case Kind::Paused: return "pipeline was paused";
    case Kind::Aborted: return "pipeline was aborted";
    // timeout(1500) gives "pipeline timed out after 1500ms".
    case Kind::Timeout: return fmt::format("pipeline timed out after {}ms", elapsed_ms_);
    case Kind::ChannelClosed: return "channel closed";
    case Kind::Serialization: return fmt::format("serialization error: {}", text_);
    case Kind::PersistFailed: return fmt::format("persist callback failed: {}", text_);
  }
  // No named kind gets here; a value outside the enum would give an empty text.
  return {};
}

}  // namespace travik::pipeline
