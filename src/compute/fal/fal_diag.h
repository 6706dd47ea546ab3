#pragma once
// The diagnostics target and provider name every part of the fal provider logs and reports under.

#include <string_view>

namespace travik::compute::fal {

inline constexpr std::string_view kDiagTarget = "travik_llm::providers::fal";
inline constexpr std::string_view kProviderName = "fal";

}  // namespace travik::compute::fal
