#pragma once
// HttpError: why the transport could not send a request or read its answer. The LLM component maps it to its
// own error in one place (the TravikError constructor in llm/error.h); peer, telemetry, model-hub and memory callers
// show display().

#include <optional>
#include <string>

#include "base/result.h"

namespace travik::net::http {

class HttpError {
 public:
  enum class Kind {
    Transport,      // connecting, sending or reading failed (a time-out too); sending again may succeed
    Malformed,      // the request itself is at fault (an unparseable URL, an invalid header): never retry it
    Config,         // a client setting cannot be used (a user agent that is no header value)
    Serialization,  // a body that cannot be written (a JSON string that is not UTF-8)
  };

  static HttpError transport(std::string message, std::optional<std::string> source = {}) {
    return HttpError(Kind::Transport, std::move(message), std::move(source));
  }
  static HttpError malformed(std::string message) { return HttpError(Kind::Malformed, std::move(message), {}); }
  // `setting` names the setting at fault ("user_agent"); never shown.
  static HttpError config(std::string message, std::string setting) {
    return HttpError(Kind::Config, std::move(message), std::move(setting));
  }
  static HttpError serialization(std::string message) { return HttpError(Kind::Serialization, std::move(message), {}); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // Transport: the underlying error's text, for diagnostics only. Config: the setting's name.
  const std::optional<std::string>& detail() const { return detail_; }

  // The text callers show, the same as the LLM component's for the failure it maps to: "request failed: ..."
  // (Transport, Malformed), "invalid input: ..." (Config), "serialization error: ..." (Serialization).
  std::string display() const;

 private:
  HttpError(Kind kind, std::string message, std::optional<std::string> detail)
      : kind_(kind), message_(std::move(message)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string message_;
  std::optional<std::string> detail_;
};

template <class T>
using HttpResult = Result<T, HttpError>;

}  // namespace travik::net::http
