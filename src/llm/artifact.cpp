/*
 * Converts artifacts to and from JSON and builds them from plain values. Each variant has a record
 * spec naming its fields in order, and one tag table ties the variant's position to its "kind"
 * text. Reading and writing both go through that table, so they agree on the names. Reading also
 * passes its status through a step that rewords one kind of length error.
 */
#include "llm/artifact.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "base/json/tagged_variant.h"

namespace travik::llm {
namespace {

using json::field;
using json::kDefault;
using json::RecordSpec;

// A variant's body read from the array form reports surplus elements in the tagged-value reader's
// own words ("invalid length 3, expected 2 elements in sequence"); an artifact states them as any
// record array does: "invalid length 3, expected fewer elements in array".
json::Status restate_surplus(json::Status status) {
  if (status) return status;
  const std::string& message = status.error().message();
  constexpr std::string_view kPrefix = "invalid length ";
  constexpr std::string_view kSuffix = " in sequence";
  // Both ends must match, so any other length error, and any other failure, passes through with
  // its own wording.
  if (message.starts_with(kPrefix) && message.ends_with(kSuffix)) {
    std::size_t length = 0;
    const char* first = message.data() + kPrefix.size();
    // from_chars stops at the first non-digit: from "invalid length 3, expected 2 elements in
    // sequence" it takes 3 and leaves the rest. With no digits, or a number too big for size_t, ec
    // is set and the original error is returned.
    auto [end, ec] = std::from_chars(first, message.data() + message.size(), length);
    if (ec == std::errc()) {
      json::JsonError restated = json::invalid_length(length, "fewer elements in array");
      // The restated error is a new object, so the place in the input has to be copied over or it
      // would be lost.
      if (status.error().has_position()) restated.set_position(status.error().line(), status.error().column());
      return std::unexpected(std::move(restated));
    }
  }
  return status;
}

// Tags pair with the alternatives of Value by index, so kArtifactKinds, Value and Kind must be
// reordered or extended together.
constexpr json::VariantTags<Artifact::Value> kArtifactTags{"kind", kArtifactKinds, "internally tagged enum Artifact"};

}  // namespace

// The spec is a function-local static: built once on the first call, even with several threads
// calling, and then shared by reference. The order of the fields is their order in the array form,
// as in ["svg", "<svg></svg>", null].
const RecordSpec& SvgArtifact::json_spec() {
  static const RecordSpec spec("struct variant Artifact::Svg", {
                                                                   field<&SvgArtifact::content>("content"),
                                                                   field<&SvgArtifact::title>("title"),
                                                               });
  return spec;
}

// "language" comes before "content" here, so an array reads ["code_block", "python", "x = 1",
// null]. Swapping the two fields would change what existing arrays mean.
const RecordSpec& CodeBlockArtifact::json_spec() {
  static const RecordSpec spec("struct variant Artifact::CodeBlock",
                               {
                                   field<&CodeBlockArtifact::language>("language"),
                                   field<&CodeBlockArtifact::content>("content"),
                                   field<&CodeBlockArtifact::filename>("filename"),
                               });
  return spec;
}

const RecordSpec& MarkdownArtifact::json_spec() {
  static const RecordSpec spec("struct variant Artifact::Markdown", {field<&MarkdownArtifact::content>("content")});
  return spec;
}

const RecordSpec& MermaidArtifact::json_spec() {
  static const RecordSpec spec("struct variant Artifact::Mermaid", {field<&MermaidArtifact::content>("content")});
  return spec;
}

const RecordSpec& HtmlArtifact::json_spec() {
  static const RecordSpec spec("struct variant Artifact::Html", {field<&HtmlArtifact::content>("content")});
  return spec;
}

const RecordSpec& LatexArtifact::json_spec() {
  static const RecordSpec spec("struct variant Artifact::Latex", {field<&LatexArtifact::content>("content")});
  return spec;
}

const RecordSpec& JsonArtifact::json_spec() {
  static const RecordSpec spec("struct variant Artifact::Json", {field<&JsonArtifact::content>("content")});
  return spec;
}

const RecordSpec& CustomArtifact::json_spec() {
  static const RecordSpec spec("struct variant Artifact::Custom",
                               {
                                   field<&CustomArtifact::name>("name"),
                                   field<&CustomArtifact::content>("content"),
                                   field<&CustomArtifact::metadata>("metadata", kDefault),
                               });
  return spec;
}

Artifact Artifact::svg(std::string content, std::optional<std::string> title) {
  return SvgArtifact{std::move(content), std::move(title)};
}
// The language comes first, the content second. Two strings passed the wrong way round still
// compile.
Artifact Artifact::code_block(std::optional<std::string> language, std::string content,
                              std::optional<std::string> filename) {
  return CodeBlockArtifact{std::move(language), std::move(content), std::move(filename)};
}
Artifact Artifact::markdown(std::string content) { return MarkdownArtifact{std::move(content)}; }
Artifact Artifact::mermaid(std::string content) { return MermaidArtifact{std::move(content)}; }
Artifact Artifact::html(std::string content) { return HtmlArtifact{std::move(content)}; }
Artifact Artifact::latex(std::string content) { return LatexArtifact{std::move(content)}; }
Artifact Artifact::json(Json content) { return JsonArtifact{BoxedJson(std::move(content))}; }
// A null metadata value stands for none.
Artifact Artifact::custom(std::string name, std::string content, Json metadata) {
  return CustomArtifact{std::move(name), std::move(content), BoxedJson(std::move(metadata))};
}

std::string_view Artifact::kind_name() const { return kArtifactKinds[value_.index()]; }

const std::string* Artifact::content_text() const {
  return std::visit(
      [](const auto& variant) -> const std::string* {
        // The branch must be if constexpr: JsonArtifact's content is a BoxedJson, so returning its
        // address as a string pointer would not compile. The pointer from the other branch refers
        // into this artifact and is good only while its value is neither replaced nor destroyed.
        if constexpr (std::is_same_v<std::decay_t<decltype(variant)>, JsonArtifact>) {
          return nullptr;
        } else {
          return &variant.content;
        }
      },
      value_);
}

// The static method named json does not hide the namespace here, because lookup of a name before
// :: ignores functions.
json::Status Artifact::read_json(json::Decoder& d, Artifact& out) {
  return restate_surplus(json::read_tagged_variant(d, kArtifactTags, out.value_));
}

void Artifact::write_json(json::Encoder& e) const { json::write_tagged_variant(e, kArtifactTags, value_); }

}  // namespace travik::llm
