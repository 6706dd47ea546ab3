#pragma once
// Reads of the process environment: the one place that calls std::getenv, for the settings the system takes
// from environment variables (proxies, certificates, rank-file directories, API keys, the log filter).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace travik {

// The variable's value, copied; nullopt when it is not set. An empty value is returned as it is: whether
// empty means unset is each setting's own rule.
[[nodiscard]] std::optional<std::string> env_value(std::string_view name);

// The variable read as a decimal number the way std::stoull reads it (leading blanks, an optional sign, the
// digits up to the first other character); nullopt when it is not set, holds no number or overflows.
[[nodiscard]] std::optional<std::uint64_t> env_u64(std::string_view name);

}  // namespace travik
