// The YAML form of prompt files: yaml-cpp parses the document, which becomes a JSON value (every scalar as
// its text) read by the same record reader as the JSON form; the writer is ours, so that what it quotes
// is exactly what a YAML 1.1 reader would otherwise take for something other than text.
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include <array>
#include <regex>
#include <string>

#include "base/json/error.h"
#include "prompts/prompt_file_internal.h"

namespace travik::prompts::detail {
namespace {

std::string at(const YAML::Mark& mark) {
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

// A role may be written as a tag with nothing after it ("role: !user").
bool is_bare_tag(const YAML::Node& node) {
  const auto& tag = node.Tag();
  if (tag.size() < 2 || tag[0] != '!' || tag == "!!null") return false;
  return node.IsNull() || (node.IsScalar() && node.Scalar().empty());
}

// What the document may grow to as it becomes a JSON value: one unit per node plus one per byte of text.
// Without aliases it stays within twice the document's size; each alias repeats what it names, so a few
// hundred bytes of nested aliases would otherwise make billions of nodes before any check runs.
struct Budget {
  std::size_t left;
  // Takes `units`; false once the document has used more than it may.
  bool take(std::size_t units) {
    if (units > left) return false;
    left -= units;
    return true;
  }
};

constexpr std::size_t kAliasAllowance = std::size_t{1} << 20;

PromptError too_large(std::size_t limit) {
  return PromptError::yaml("the document's aliases expand it past " + std::to_string(limit) + " nodes and bytes");
}

// Keys given twice are refused in the document's own mappings; inside metadata the later one wins.
PromptResult<Json> to_json(const YAML::Node& node, bool strict_keys, Budget& budget, std::size_t limit) {
  if (!budget.take(1 + (node.IsScalar() ? node.Scalar().size() : 0))) return fail(too_large(limit));
  if (is_bare_tag(node)) return Json(node.Tag().substr(1));
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return Json(nullptr);
    case YAML::NodeType::Scalar: return Json(node.Scalar());
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) {
        auto value = to_json(item, true, budget, limit);
        if (!value) return value;
        out.push_back(std::move(*value));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& entry : node) {
        const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string();
        if (!budget.take(key.size())) return fail(too_large(limit));
        if (strict_keys && out.contains(key)) {
          return fail(PromptError::yaml(json::duplicate_field(key).message() + at(entry.first.Mark())));
        }
        auto value = to_json(entry.second, strict_keys && key != "metadata", budget, limit);
        if (!value) return value;
        out[key] = std::move(*value);
      }
      return out;
    }
  }
  return Json(nullptr);
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

PromptResult<PromptFile> read_yaml_prompts(std::string_view text) {
  YAML::Node document;
  try {
    document = YAML::Load(std::string(text));
  } catch (const YAML::Exception& error) {
    return fail(PromptError::yaml(error.msg + at(error.mark)));
  }
  Json value = Json::object();  // an empty document is an empty mapping
  if (!blank(text)) {
    if (document.IsSequence()) return fail(PromptError::yaml("invalid type: sequence, expected struct PromptFile"));
    if (!document.IsMap() && !is_bare_tag(document)) {
      const auto found = document.IsScalar() ? json::found::string(document.Scalar()) : json::found::null();
      return fail(PromptError::yaml(json::invalid_type(found, "struct PromptFile").message()));
    }
    const std::size_t limit = 2 * text.size() + kAliasAllowance;
    Budget budget{limit};
    auto converted = to_json(document, true, budget, limit);
    if (!converted) return fail(converted.error());
    value = std::move(*converted);
  }
  auto file = json::from_json_value<PromptFile>(value);
  if (file) return std::move(*file);
  // Place the fault at the template it lies in, when it lies in one.
  const auto prompts = document.IsMap() ? document["prompts"] : YAML::Node();
  if (prompts.IsSequence() && value.contains("prompts")) {
    for (std::size_t index = 0; index < prompts.size(); ++index) {
      auto entry = json::from_json_value<PromptTemplate>(value["prompts"][index]);
      if (!entry) return fail(PromptError::yaml(entry.error().message() + at(prompts[index].Mark())));
    }
  }
  return fail(PromptError::yaml(file.error().message()));
}

namespace {

bool has_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7f) return true;
    // NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR break lines for a YAML reader.
    if (byte == 0xc2 && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x85) return true;
    if (byte == 0xe2 && pos + 2 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[pos + 2]) == 0xa8 || static_cast<unsigned char>(text[pos + 2]) == 0xa9))
      return true;
    if (byte == 0xef && pos + 2 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0xbb &&
        static_cast<unsigned char>(text[pos + 2]) == 0xbf)
      return true;  // a byte-order mark
  }
  return false;
}

// Text that a YAML 1.1 reader takes for null, a boolean or a number when written plain.
bool reads_as_non_text(const std::string& text) {
  static const std::regex kSpecial(
      "~|null|Null|NULL|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|"
      "[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?|"
      "[-+]?0b[01_]+|[-+]?0x[0-9a-fA-F_]+|[-+]?0o?[0-7_]+|"
      "[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?|"
      "[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  return std::regex_match(text, kSpecial);
}

bool needs_quotes(const std::string& text) {
  if (text.empty() || reads_as_non_text(text)) return true;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@` \t";
  if (kIndicators.find(text.front()) != std::string_view::npos) return true;
  if (text.back() == ' ' || text.back() == '\t' || text.back() == ':') return true;
  return text.find(": ") != std::string::npos || text.find(" #") != std::string::npos ||
         text.find('\t') != std::string::npos;
}

std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else if (byte == 0xc2 && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x85) {
      out += "\\N";
      ++pos;
    } else if (byte == 0xe2 && pos + 2 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[pos + 2]) == 0xa8 ||
                static_cast<unsigned char>(text[pos + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[pos + 2]) == 0xa8 ? "\\L" : "\\P";
      pos += 2;
    } else if (byte == 0xef && pos + 2 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0xbb &&
               static_cast<unsigned char>(text[pos + 2]) == 0xbf) {
      out += "\\uFEFF";
      pos += 2;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out + "\"";
}

// A literal block for text with line breaks, its lines indented to `indent`.
std::string literal_block(const std::string& text, std::size_t indent) {
  std::size_t trailing = 0;
  while (trailing < text.size() && text[text.size() - 1 - trailing] == '\n') ++trailing;
  std::string header = "|";
  std::string_view body(text);
  if (trailing > 0) body.remove_suffix(1);  // the last line break is the chomping's
  const auto first_content = body.find_first_not_of('\n');
  if (first_content != std::string_view::npos && body[first_content] == ' ') header += "2";
  header += trailing == 0 ? "-" : (trailing == 1 ? "" : "+");
  std::string out = header + "\n";
  const std::string pad(indent, ' ');
  std::size_t start = 0;
  while (true) {
    const auto end = body.find('\n', start);
    const auto line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty()) out += pad + std::string(line);
    out += "\n";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out.pop_back();  // the caller ends the line
  return out;
}

// A value in block context, at a key whose lines are indented by `indent`.
std::string scalar(const std::string& text, std::size_t indent) {
  if (has_control(text)) return double_quoted(text);
  // A literal block needs a line with content; text of line breaks only is written quoted.
  if (text.find('\n') != std::string::npos && text.find_first_not_of('\n') != std::string::npos) {
    return literal_block(text, indent + 2);
  }
  if (text.find('\n') != std::string::npos) return double_quoted(text);
  if (needs_quotes(text)) return single_quoted(text);
  return text;
}

std::string key_text(const std::string& text) {
  if (has_control(text) || text.find('\n') != std::string::npos) return double_quoted(text);
  if (needs_quotes(text)) return single_quoted(text);
  return text;
}

}  // namespace

PromptResult<std::string> write_yaml_prompts(const std::vector<PromptTemplate>& templates) {
  if (templates.empty()) return std::string("prompts: []\n");
  std::string out = "prompts:\n";
  for (const auto& entry : templates) {
    out += "- name: " + scalar(entry.name, 2) + "\n";
    out += "  version: " + scalar(entry.version, 2) + "\n";
    out += "  role: " + std::string(template_role_name(entry.role)) + "\n";
    out += "  template: " + scalar(entry.template_text, 2) + "\n";
    out += "  description: " + (entry.description ? scalar(*entry.description, 2) : std::string("null")) + "\n";
    if (entry.metadata.empty()) {
      out += "  metadata: {}\n";
      continue;
    }
    out += "  metadata:\n";
    for (const auto& [key, value] : entry.metadata) out += "    " + key_text(key) + ": " + scalar(value, 4) + "\n";
  }
  return out;
}

}  // namespace travik::prompts::detail
