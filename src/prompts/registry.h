#pragma once
// PromptRegistry: prompt templates by name, several versions per name; rendering uses the latest.
// Versions of a name are kept sorted by version_less (version_order.h) and unique by their bytes, so the
// last one is the latest: "1.10" is later than "1.9".
//
// Not synchronised: one owner at a time (the Python class guards its object with a borrow flag).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "llm/chat_message.h"
#include "prompts/prompt_error.h"
#include "prompts/prompt_file.h"
#include "prompts/template.h"

namespace travik::prompts {

class PromptRegistry {
 public:
  // Files the template under its name; a stored template of the same version is replaced.
  void register_template(PromptTemplate entry);

  // A copy of the latest version of `name`, or none.
  std::optional<PromptTemplate> get(const std::string& name) const;

  // Renders the latest version of `name`: NotFound when there is none, else what render gives.
  [[nodiscard]] PromptResult<llm::ChatMessage> render(const std::string& name,
                                                      const std::map<std::string, std::string>& values) const;

  // Every name once, in ascending byte order.
  std::vector<std::string> list() const;

  // Every stored template, by name then version.
  std::vector<PromptTemplate> all() const;

  std::size_t size() const { return templates_.size(); }  // names, not versions

  // A registry of every template of one prompt file, registered in file order. Errors: Io when the file
  // cannot be read (also before the extension is looked at), Validation "unsupported file extension: {}"
  // with the path, Yaml or Json with the reader's message. Nothing is returned on failure.
  [[nodiscard]] static PromptResult<PromptRegistry> from_file(const std::filesystem::path& path);

  // Every .yaml, .yml and .json entry directly inside `directory`, loaded with from_file in file-name order
  // and registered into one registry (a later file's name and version replace an earlier one's). An
  // entry that is a link leading outside the directory is refused (Validation), so the loaded prompts
  // always come from the directory itself. The first failing file fails the whole call.
  [[nodiscard]] static PromptResult<PromptRegistry> from_dir(const std::filesystem::path& directory);

  // Writes every template, by name then version, as YAML or JSON by the path's extension (Validation
  // before anything is written when it is neither), replacing the file.
  [[nodiscard]] PromptResult<void> to_file(const std::filesystem::path& path) const;

 private:
  std::map<std::string, std::vector<PromptTemplate>> templates_;  // each list non-empty and sorted
};

}  // namespace travik::prompts
