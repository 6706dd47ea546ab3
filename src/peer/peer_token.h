#pragma once
// The shared peer token: read from TRAVIK_PEER_TOKEN, sent by both clients as a bearer token and, when the
// server has one, required on every call (compared in constant time).

#include <optional>
#include <string>
#include <string_view>

namespace travik::peer {

inline constexpr std::string_view PEER_TOKEN_ENV = "TRAVIK_PEER_TOKEN";

// The variable's value when it is set, valid UTF-8 and not empty (returned untrimmed); otherwise nullopt.
[[nodiscard]] std::optional<std::string> resolve_peer_token();

// "Bearer {token}": the value of the `authorization` metadata entry or `Authorization` header.
[[nodiscard]] std::string bearer_value(std::string_view token);

// True when `presented` (the whole header value) is exactly "Bearer {token}". The comparison takes the
// same time wherever the texts differ.
[[nodiscard]] bool bearer_matches(std::string_view presented, std::string_view token);

// The refusal text of a call without the right token.
inline constexpr std::string_view kUnauthenticatedMessage = "missing or invalid peer token";

}  // namespace travik::peer
