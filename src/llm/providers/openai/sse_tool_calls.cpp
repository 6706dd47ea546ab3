/*
 * Gathers tool-call fragments into pending entries and turns them into whole calls on request.
 * add() finds or opens the entry through call_for() and merges the fragment into it; take() parses
 * each entry's argument text only then, since a fragment alone is rarely valid JSON.
 */
#include "llm/providers/openai/sse_tool_calls.h"

#include <fmt/format.h>

#include <utility>

#include "base/diag/diagnostics.h"
#include "base/json/record.h"

namespace travik::llm::providers::sse {

namespace {
constexpr std::string_view kSseTarget = "travik_llm::providers::sse";
}  // namespace

ToolCallAssembler::Pending& ToolCallAssembler::call_for(const OaiStreamToolCall& fragment) {
  if (fragment.index) {
    for (Pending& call : pending_) {
      // An entry opened without an index never matches here, because an empty optional differs
      // from any number.
      if (call.index == fragment.index) return call;
    }
    return pending_.emplace_back(Pending{fragment.index, {}, {}, {}});
  }
  bool opens = fragment.id || (fragment.function && fragment.function->name);
  // The reference points into the vector, so it holds only until the next entry is added.
  if (opens || pending_.empty()) return pending_.emplace_back();
  return pending_.back();
}

void ToolCallAssembler::add(const OaiStreamToolCall& fragment) {
  Pending& call = call_for(fragment);
  if (fragment.id && call.id.empty()) call.id = *fragment.id;
  if (!fragment.function) return;
  if (fragment.function->name && call.name.empty()) call.name = *fragment.function->name;
  // Pieces are joined as they come: {"a" then :1} gives {"a":1}.
  if (fragment.function->arguments) call.arguments += *fragment.function->arguments;
}

ToolCallAssembler::Taken ToolCallAssembler::take() {
  Taken taken;
  for (Pending& call : pending_) {
    if (call.name.empty()) continue;
    BoxedJson arguments;
    if (!call.arguments.empty()) {
      if (auto st = json::parse_json(call.arguments, arguments.get()); !st) {
        std::string reason = st.error().display();
        TRAVIK_WARN(kSseTarget, "failed to parse streamed tool call arguments", diag::field("name", call.name),
                    diag::display("error", reason));
        taken.errors.push_back(TravikError::completion(
            CompletionErrorKind::stream(fmt::format("invalid arguments of tool call `{}`: {}", call.name, reason))));
        // One call with bad arguments does not hold back the others.
        continue;
      }
    }
    taken.calls.push_back(ToolCall{std::move(call.id), std::move(call.name), std::move(arguments)});
  }
  pending_.clear();
  return taken;
}

}  // namespace travik::llm::providers::sse
