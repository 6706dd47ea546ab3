#pragma once
// Wire helpers of the remote content-store tests: the boundary a multipart request announced, and the
// routes and requests of the loopback mock in the shapes those tests use.

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "support/mock_http.h"
#include "base/json/fwd.h"

namespace travik::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The boundary of "multipart/...; boundary=B" in the recorded content-type header.
inline std::string boundary_of(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-type" && name != "Content-Type") continue;
    auto at = value.find("boundary=");
    if (at != std::string::npos) return value.substr(at + 9);
  }
  throw std::runtime_error("no multipart boundary in the request");
}

inline travik::Json reply(const std::string& method, const std::string& path, int status, const std::string& body,
                          Headers headers = {}) {
  travik::Json route = {{"path", path}, {"status", status}, {"body_b64", travik::base64_encode(body)}};
  if (!method.empty()) route["method"] = method;  // empty: any method
  route["headers"] = travik::Json::array();
  for (const auto& [name, value] : headers) route["headers"].push_back({name, value});
  return route;
}

// A chunked body that the server cuts off after `chunks` instead of ending it.
inline travik::Json cut_body(const std::string& path, const std::vector<std::string>& chunks) {
  travik::Json route = {{"method", "GET"}, {"path", path}, {"status", 200}, {"abort", true}};
  route["chunks"] = travik::Json::array();
  for (const auto& chunk : chunks) route["chunks"].push_back({{"data_b64", travik::base64_encode(chunk)}});
  return route;
}

inline travik::Json chunked_body(const std::string& path, const std::vector<std::string>& chunks) {
  auto route = cut_body(path, chunks);
  route.erase("abort");
  return route;
}

}  // namespace travik::testing
