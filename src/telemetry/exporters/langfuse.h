#pragma once
// LangfuseLayer: a diagnostics layer that turns closed spans into Langfuse ingestion events and sends
// them in batches to the server's ingestion endpoint with Basic authentication. Runs and pipelines
// ("workflow.run", "pipeline.run") become traces, steps and stages become spans, model calls
// ("llm.complete", "llm.stream") become generations; other spans only lend their ids to their children.
//
// The dispatcher runs on the library's own runtime, so a layer may be built and fed from any thread.
// Closing a span only queues an event; sends happen on the dispatcher, one request at a time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/diag/diagnostics.h"
#include "base/result.h"

namespace travik::net::http {
class HttpClient;
}

namespace travik::telemetry {

inline constexpr std::string_view kLangfuseTarget = "travik_telemetry::exporters::langfuse";
inline constexpr std::string_view kLangfuseCloudHost = "https://cloud.langfuse.com";

struct LangfuseSettings {
  std::string public_key;
  std::string secret_key;           // never logged or shown
  std::optional<std::string> host;  // absent: the Langfuse cloud service
  std::uint64_t batch_size = 100;
  std::uint64_t flush_interval_ms = 5000;  // 0 counts as 1
};

// Displayed as "langfuse error: {message}".
class LangfuseError {
 public:
  explicit LangfuseError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  std::string to_string() const { return "langfuse error: " + message_; }

 private:
  std::string message_;
};

class LangfuseDispatcher;  // the batching and sending side (langfuse_dispatcher.cpp)

class LangfuseLayer final : public diag::Layer {
 public:
  // Refuses a host over plain http unless it is a loopback address: the keys would cross the network in
  // clear. `client` replaces the default HTTP client (tests).
  static Result<std::shared_ptr<LangfuseLayer>, LangfuseError> create(
      LangfuseSettings settings, std::shared_ptr<net::http::HttpClient> client = nullptr);
  ~LangfuseLayer() override;

  bool wants_span(diag::Level level, std::string_view target, std::string_view name) const noexcept override;
  std::shared_ptr<void> on_new_span(const diag::SpanRecord& span) noexcept override;
  void on_record(const diag::SpanRecord& span, void* data, std::span<const diag::Field> values) noexcept override;
  void on_close(const diag::SpanRecord& span, void* data) noexcept override;

  // Sends everything queued so far and waits for it, at most `timeout`. Returns false on time-out.
  bool flush(std::chrono::milliseconds timeout);
  // Flushes (bounded), then stops the dispatcher; later spans are dropped.
  bool shutdown(std::chrono::milliseconds timeout);

  const std::string& host() const { return host_; }

 private:
  LangfuseLayer(std::string host, std::shared_ptr<LangfuseDispatcher> dispatcher);

  std::string host_;
  std::shared_ptr<LangfuseDispatcher> dispatcher_;
};

// Turning Langfuse export on for the whole process: a layer in the default diagnostics slot, one at a time. A
// second call replaces the first set-up, whose layer leaves the slot and is then shut down, waiting at most
// `previous_wait` for its last sends. Nothing changes when the layer cannot be built (LangfuseLayer::create).
Result<void, LangfuseError> install_langfuse(LangfuseSettings settings, std::chrono::milliseconds previous_wait,
                                             std::shared_ptr<net::http::HttpClient> client = nullptr);
// Sends what the installed layer has queued, waiting at most `timeout`; true when nothing is left (or no set-up).
bool flush_langfuse(std::chrono::milliseconds timeout);
// Takes the installed layer out of the slot and shuts it down, bounded by `timeout`.
bool shutdown_langfuse(std::chrono::milliseconds timeout);

// "400 Bad Request"; a code without a standard reason is followed by "<unknown status code>".
std::string http_status_line(std::uint16_t status);

}  // namespace travik::telemetry
