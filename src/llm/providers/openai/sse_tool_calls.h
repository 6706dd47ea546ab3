#pragma once
// Assembly of streamed tool calls. A stream sends each call in fragments: the first usually carries the id
// and the function name, the following ones only pieces of the arguments' JSON text, all tagged with the
// call's index. The stream reader feeds every fragment here and takes the whole calls once the choice
// finishes (or the body ends). One assembler per stream; not thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "llm/error.h"
#include "llm/providers/openai/sse_records.h"
#include "llm/tool.h"

namespace travik::llm::providers::sse {

class ToolCallAssembler {
 public:
  // What take() hands out: the calls whose arguments read as one JSON value, and one error per call whose
  // arguments do not (a completion / stream error naming the call).
  struct Taken {
    std::vector<ToolCall> calls;
    std::vector<TravikError> errors;
  };

  // Adds one fragment. Fragments with the same index belong to one call; a fragment without an index
  // opens a new call when it carries an id or a name, and otherwise continues the last call.
  void add(const OaiStreamToolCall& fragment);

  bool empty() const { return pending_.empty(); }

  // The calls gathered so far, in the order they were opened, and forgets them. A call that never got a
  // name is left out. Empty or absent argument text gives null arguments.
  [[nodiscard]] Taken take();

 private:
  struct Pending {
    std::optional<std::uint32_t> index;
    std::string id;
    std::string name;
    std::string arguments;
  };
  Pending& call_for(const OaiStreamToolCall& fragment);

  std::vector<Pending> pending_;  // few calls per choice: a linear search by index is enough
};

}  // namespace travik::llm::providers::sse
