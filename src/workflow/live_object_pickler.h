#pragma once
// The pickler a language binding installs for live session references that have no serializable companion.
// The engine has none of its own: under the pickling pause policies the snapshot walk asks the installed one
// to write each such reference, and records what it writes beside the companions' records, under its type tag.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "workflow/session_ref_registry.h"

namespace travik::workflow {

struct PickledRef {
  std::string type_tag;
  std::vector<std::uint8_t> bytes;
};

struct PickleFailure {
  std::string type_name;  // the object's type, as the binding names it
  std::string message;    // why it could not be written
};

// nullopt: the object is not of the binding's kind. Called with no engine lock held.
using LiveObjectPickler = std::optional<Result<PickledRef, PickleFailure>> (*)(const LiveObject& object);

// Installs the process's pickler (nullptr removes it). Thread-safe.
void install_live_object_pickler(LiveObjectPickler pickler);
[[nodiscard]] LiveObjectPickler live_object_pickler();

}  // namespace travik::workflow
