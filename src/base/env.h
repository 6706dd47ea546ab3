#pragma once
// Reads of the process environment: the one place that calls std::getenv, for the settings the system takes
// from environment variables (proxies, certificates, rank-file directories, API keys, the log filter).

#include <optional>
#include <string>
#include <string_view>

namespace travik {

// The variable's value, copied; nullopt when it is not set. An empty value is returned as it is: whether
// empty means unset is each setting's own rule.
[[nodiscard]] std::optional<std::string> env_value(std::string_view name);

}  // namespace travik
