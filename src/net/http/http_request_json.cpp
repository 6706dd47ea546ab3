// HttpRequest::json and json_text: attaching a JSON body to an outgoing request.
#include <nlohmann/json.hpp>

#include "base/json/writer.h"
#include "base/utf8.h"
#include "net/http/http_types.h"

namespace travik::net::http {

HttpResult<HttpRequest> HttpRequest::json(const Json& value) && {
  std::string text;
  text.reserve(128);
  // The member named `json` hides the namespace inside this class's scope.
  ::travik::json::append_json_text(text, value);
  return std::move(*this).json_text(std::move(text));
}

HttpResult<HttpRequest> HttpRequest::json_text(std::string text) && {
  // The writer copies string bytes as they are; the JSON text is valid UTF-8 exactly when every string
  // and key in the value is.
  if (!valid_utf8(text)) {
    return fail(HttpError::serialization("JSON body holds a string that is not valid UTF-8"));
  }
  body = std::move(text);
  headers.emplace_back("Content-Type", "application/json");
  return std::move(*this);
}

}  // namespace travik::net::http
