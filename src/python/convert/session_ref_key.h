#pragma once
// SessionRefKey: the UUID under which a session-reference registry holds a value, and its text forms.

#include "base/result.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace travik::python::convert {

using SessionRefKey = std::array<std::uint8_t, 16>;

// Accepts 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form inside braces, or that form after
// "urn:uuid:"; digits of either case. The error is a short description of the fault.
[[nodiscard]] Result<SessionRefKey, std::string> parse_session_ref_key(std::string_view text);

// The 36-character hyphenated lower-case form, as markers carry it.
[[nodiscard]] std::string format_session_ref_key(const SessionRefKey& key);

}  // namespace travik::python::convert
