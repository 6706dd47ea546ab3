#pragma once
// Which outside texts may name things on the model hub (a repository id, a revision, a file name built from
// options): every "/"-separated component matches [A-Za-z0-9][A-Za-z0-9._-]* and none holds "..", so no
// text can climb out of the hub's cache or address another endpoint path.

#include <string_view>

namespace travik::local {

bool is_hub_component(std::string_view component);
// Non-empty, no leading "/", every component as above.
bool is_hub_reference(std::string_view reference);

}  // namespace travik::local
