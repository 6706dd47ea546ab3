#pragma once
// Artifact: a typed payload a model returned inside or beside its answer (SVG, code, Markdown,
// Mermaid, HTML, LaTeX, a JSON value, or a provider-defined kind). Responses and stream chunks carry
// lists of them; extract_inline_artifacts (inline_artifacts.h) finds them in answer text.
//
// JSON: an object tagged by "kind" (first when written), then the variant's fields in order. Absent
// optional texts are written as null, never left out. Read from an object (the tag anywhere; unknown
// keys skipped) or an array [kind, fields...] in which every field but Custom's metadata is needed.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/json/boxed_json.h"
#include "base/json/decoder.h"
#include "base/json/record_fwd.h"

namespace travik::llm {

struct SvgArtifact {
  std::string content;  // the markup, "<svg" through "</svg>"
  std::optional<std::string> title;
  friend bool operator==(const SvgArtifact&, const SvgArtifact&) = default;
  static const json::RecordSpec& json_spec();
};

struct CodeBlockArtifact {
  std::optional<std::string> language;  // as written after the opening fence
  std::string content;
  std::optional<std::string> filename;
  friend bool operator==(const CodeBlockArtifact&, const CodeBlockArtifact&) = default;
  static const json::RecordSpec& json_spec();
};

struct MarkdownArtifact {
  std::string content;
  friend bool operator==(const MarkdownArtifact&, const MarkdownArtifact&) = default;
  static const json::RecordSpec& json_spec();
};

struct MermaidArtifact {
  std::string content;
  friend bool operator==(const MermaidArtifact&, const MermaidArtifact&) = default;
  static const json::RecordSpec& json_spec();
};

struct HtmlArtifact {
  std::string content;
  friend bool operator==(const HtmlArtifact&, const HtmlArtifact&) = default;
  static const json::RecordSpec& json_spec();
};

struct LatexArtifact {
  std::string content;
  friend bool operator==(const LatexArtifact&, const LatexArtifact&) = default;
  static const json::RecordSpec& json_spec();
};

struct JsonArtifact {
  BoxedJson content;  // any JSON value, null included
  friend bool operator==(const JsonArtifact&, const JsonArtifact&) = default;
  static const json::RecordSpec& json_spec();
};

struct CustomArtifact {
  std::string name;  // the provider's inner kind; the outer kind is always "custom"
  std::string content;
  BoxedJson metadata;  // null when there is none (also when missing on read)
  friend bool operator==(const CustomArtifact&, const CustomArtifact&) = default;
  static const json::RecordSpec& json_spec();
};

class Artifact {
 public:
  // Variant indexes, in this order.
  enum class Kind { svg, code_block, markdown, mermaid, html, latex, json, custom };
  using Value = std::variant<SvgArtifact, CodeBlockArtifact, MarkdownArtifact, MermaidArtifact, HtmlArtifact,
                             LatexArtifact, JsonArtifact, CustomArtifact>;

  Artifact() = default;
  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, Artifact> && std::is_constructible_v<Value, V &&>)
  Artifact(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT(google-explicit-constructor)

  static Artifact svg(std::string content, std::optional<std::string> title = std::nullopt);
  static Artifact code_block(std::optional<std::string> language, std::string content,
                             std::optional<std::string> filename = std::nullopt);
  static Artifact markdown(std::string content);
  static Artifact mermaid(std::string content);
  static Artifact html(std::string content);
  static Artifact latex(std::string content);
  static Artifact json(Json content);
  static Artifact custom(std::string name, std::string content, Json metadata);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The tag value: "svg", "code_block", "markdown", "mermaid", "html", "latex", "json", "custom".
  std::string_view kind_name() const;
  const Value& value() const { return value_; }

  // The content text of every variant but json (nullptr for json).
  const std::string* content_text() const;

  friend bool operator==(const Artifact&, const Artifact&) = default;

  static json::Status read_json(json::Decoder& d, Artifact& out);
  void write_json(json::Encoder& e) const;

 private:
  Value value_;
};

// The eight tag values in variant order.
inline constexpr std::string_view kArtifactKinds[] = {"svg",  "code_block", "markdown", "mermaid",
                                                      "html", "latex",      "json",     "custom"};

}  // namespace travik::llm
