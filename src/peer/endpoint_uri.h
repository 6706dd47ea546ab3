#pragma once
// Checking the endpoint URI of the gRPC peer client: the standard URI syntax (scheme "://" authority, an
// authority alone, or a path), with the fault described in the texts callers see ("empty string",
// "invalid uri character", "invalid port", ...).

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace travik::peer {

struct EndpointUri {
  std::string scheme;  // lower-cased; empty when the text had none
  std::string host;    // as written (brackets kept for IPv6)
  std::optional<std::uint16_t> port;
};

[[nodiscard]] Result<EndpointUri, std::string> parse_endpoint_uri(std::string_view text);

}  // namespace travik::peer
