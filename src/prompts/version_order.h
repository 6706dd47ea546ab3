#pragma once
// The order of a prompt name's versions in the registry; the last one is the latest.
//
// Runs of digits compare by their number and everything else byte by byte, so dotted numeric versions
// order by number ("1.9" before "1.10", "9.0" before "10.0") and other texts keep byte order wherever
// their digit runs have the same length. Equal numbers written differently ("01" and "1") fall back to
// plain byte order, so the order is total and two versions tie only when byte-equal.

#include <string_view>

namespace travik::prompts {

// True when version `a` sorts before version `b`.
bool version_less(std::string_view a, std::string_view b);

}  // namespace travik::prompts
