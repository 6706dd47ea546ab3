// The prompt registry: versions, lookup and rendering, and prompt files (YAML and JSON) read from and
// written to a temporary directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "prompts/registry.h"

namespace travik::prompts {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "travik-prompts-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  fs::path path_;
};

PromptTemplate version_of(const std::string& name, const std::string& version, const std::string& text = "x") {
  return PromptTemplate::make(name, version, TemplateRole::User, text);
}

std::vector<std::string> versions_in_order(PromptRegistry& registry, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& entry : registry.all()) {
    if (entry.name == name) out.push_back(entry.version);
  }
  return out;
}

TEST(PromptRegistry, LatestVersion) {
  struct Case {
    std::vector<std::string> registered;
    const char* latest;
  };
  const std::vector<Case> cases = {
      {{"1.0", "2.0", "1.5"}, "2.0"}, {{"1.9", "1.10"}, "1.10"},  // by number, not byte order
      {{"9.0", "10.0"}, "10.0"},      {{"1.10", "1.9"}, "1.10"},   {{"1.0", "1.0.1"}, "1.0.1"},
      {{"beta", "alpha"}, "beta"},    {{"2.0", "1.0-rc1"}, "2.0"},
  };
  for (const auto& c : cases) {
    PromptRegistry registry;
    for (const auto& version : c.registered) registry.register_template(version_of("p", version, "v" + version));
    ASSERT_TRUE(registry.get("p"));
    EXPECT_EQ(registry.get("p")->version, c.latest) << ::testing::PrintToString(c.registered);
    EXPECT_EQ(*registry.render("p", {})->content.text_value(), std::string("v") + c.latest);
  }
}

TEST(PromptRegistry, SameVersionReplacesAndNamesList) {
  PromptRegistry registry;
  EXPECT_TRUE(registry.list().empty());
  registry.register_template(version_of("b", "1.0", "first"));
  registry.register_template(version_of("a", "1.0"));
  registry.register_template(version_of("b", "1.0", "second"));
  EXPECT_EQ(registry.list(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(versions_in_order(registry, "b"), std::vector<std::string>{"1.0"});
  EXPECT_EQ(registry.get("b")->template_text, "second");
  EXPECT_FALSE(registry.get("c"));
  EXPECT_EQ(registry.render("x", {}).error().display(), "prompt 'x' not found");
  auto missing = registry.render("b", {});
  EXPECT_TRUE(missing);
  registry.register_template(version_of("g", "1.0", "{{who}}"));
  EXPECT_EQ(registry.render("g", {}).error().display(), "missing variable 'who' in template 'g'");
}

constexpr const char* kYaml = R"(title: ignored
prompts:
  - name: greet
    role: user
    template: "Hello {{name}}!"
    description: A greeting
    metadata:
      owner: team
  - name: greet
    version: 2.0
    role: system
    template: Hi {{name}}
  - name: summary
    version: '1.10'
    role: !assistant
    template: |
      line one
      line two
)";

TEST(PromptFiles, YamlAndJsonLoad) {
  TempDir dir;
  auto yaml = PromptRegistry::from_file(dir.write("p.yaml", kYaml));
  ASSERT_TRUE(yaml) << yaml.error().display();
  EXPECT_EQ(yaml->list(), (std::vector<std::string>{"greet", "summary"}));
  EXPECT_EQ(versions_in_order(*yaml, "greet"), (std::vector<std::string>{"1.0", "2.0"}));
  auto latest = yaml->get("greet");
  EXPECT_EQ(latest->role, TemplateRole::System);
  EXPECT_EQ(latest->variables, std::vector<std::string>{"name"});
  auto summary = yaml->get("summary");
  EXPECT_EQ(summary->role, TemplateRole::Assistant);
  EXPECT_EQ(summary->template_text, "line one\nline two\n");
  EXPECT_EQ(summary->version, "1.10");

  const char* json = R"({"prompts": [
    {"name": "greet", "role": "user", "template": "Hello {{name}}!", "description": null, "metadata": {"k": "v"}},
    ["ask", "3", "assistant", "{{q}}?"],
    {"name": "sys", "role": {"system": null}, "template": "rules", "variables": ["ignored"]}
  ], "extra": 1})";
  auto from_json = PromptRegistry::from_file(dir.write("p.json", json));
  ASSERT_TRUE(from_json) << from_json.error().display();
  EXPECT_EQ(from_json->list(), (std::vector<std::string>{"ask", "greet", "sys"}));
  EXPECT_EQ(from_json->get("greet")->version, "1.0");
  EXPECT_EQ(from_json->get("greet")->metadata, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(from_json->get("ask")->variables, std::vector<std::string>{"q"});
  EXPECT_EQ(from_json->get("sys")->role, TemplateRole::System);
  EXPECT_TRUE(from_json->get("sys")->variables.empty());

  auto nested = PromptRegistry::from_file(dir.write("n.json", R"([[{"name": "a", "role": "user", "template": "t"}]])"));
  ASSERT_TRUE(nested) << nested.error().display();
  EXPECT_EQ(nested->list(), std::vector<std::string>{"a"});
  auto yml = PromptRegistry::from_file(dir.write("e.yml", "prompts: []\n"));
  ASSERT_TRUE(yml);
  EXPECT_EQ(yml->size(), 0u);
}

TEST(PromptFiles, YamlAnchorsAndMetadata) {
  TempDir dir;
  auto loaded = PromptRegistry::from_file(dir.write("a.yaml", R"(shared: &text "Shared {{x}}"
prompts:
  - name: one
    role: user
    template: *text
    metadata: {k: first, k: second, n: 1.0}
)"));
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->get("one")->template_text, "Shared {{x}}");
  EXPECT_EQ(loaded->get("one")->metadata, (std::map<std::string, std::string>{{"k", "second"}, {"n", "1.0"}}));
}

TEST(PromptFiles, BadFiles) {
  TempDir dir;
  struct Case {
    const char* file;
    const char* text;
    const char* error;  // the display text, or its beginning when it ends with "..."
  };
  const std::vector<Case> cases = {
      {"no-role.yaml", "prompts:\n  - name: a\n    template: t\n",
       "YAML parse error: missing field `role` at line 2 column 5"},
      {"no-prompts.yaml", "other: 1\n", "YAML parse error: missing field `prompts`"},
      {"empty.yaml", "", "YAML parse error: missing field `prompts`"},
      {"list.yaml", "- a\n", "YAML parse error: invalid type: sequence, expected struct PromptFile"},
      {"dup.yaml", "prompts:\n  - name: a\n    name: b\n    role: user\n    template: t\n",
       "YAML parse error: duplicate field `name` at line 3 column 5"},
      {"role.yaml", "prompts:\n  - {name: a, role: User, template: t}\n",
       "YAML parse error: unknown variant `User`, expected one of `system`, `user`, `assistant` at line 2 column 5"},
      {"syntax.yaml", "prompts: [\n", "YAML parse error: ..."},
      {"no-name.json", R"({"prompts": [{"role": "user", "template": "t"}]})",
       "JSON parse error: missing field `name` at line 1 column 46"},
      {"dup.json", R"({"prompts": [], "prompts": []})",
       "JSON parse error: duplicate field `prompts` at line 1 column 25"},
      {"trailing.json", R"({"prompts": []} x)", "JSON parse error: trailing characters at line 1 column 17"},
      {"number.json", R"({"prompts": [{"name": "a", "version": 1.0, "role": "user", "template": "t"}]})",
       "JSON parse error: invalid type: floating point `1.0`, expected a string at line 1 column 41"},
      {"short.json", R"({"prompts": [["a", "1.0"]]})",
       "JSON parse error: invalid length 2, expected struct PromptTemplate with 6 elements at line 1 column 25"},
      // The count of elements the array held, though the version between them has a default.
      {"name-only.json", R"({"prompts": [["a"]]})",
       "JSON parse error: invalid length 1, expected struct PromptTemplate with 6 elements at line 1 column 18"},
      {"empty-template.json", R"({"prompts": [[]]})",
       "JSON parse error: invalid length 0, expected struct PromptTemplate with 6 elements at line 1 column 15"},
      {"empty-array.json", "[]", "JSON parse error: invalid length 0, expected struct PromptFile with 1 element..."},
      {"scalar.yaml", "hello\n", R"(YAML parse error: invalid type: string "hello", expected struct PromptFile)"},
      {"prompts.YAML", "prompts: []\n", "validation error: unsupported file extension: "},
      {"prompts.txt", "prompts: []\n", "validation error: unsupported file extension: "},
      {".yaml", "prompts: []\n", "validation error: unsupported file extension: "},
      {"bytes.json", "{\"prompts\": [\"\xff\"]}", "IO error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto path = dir.write(c.file, c.text);
    auto loaded = PromptRegistry::from_file(path);
    ASSERT_FALSE(loaded) << c.file;
    std::string expected = c.error;
    if (expected.starts_with("validation")) expected += path.string();
    const auto text = loaded.error().display();
    if (expected.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(expected.substr(0, expected.size() - 3))) << c.file << ": " << text;
    } else {
      EXPECT_EQ(text, expected) << c.file;
    }
  }
  auto missing = PromptRegistry::from_file(dir.path() / "absent.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "IO error: No such file or directory") << "read before the extension";
}

TEST(PromptFiles, WrittenYamlAndJson) {
  TempDir dir;
  PromptRegistry registry;
  registry.register_template(PromptTemplate::make("greet", "1.0", TemplateRole::User, "Hello {{name}}!"));
  ASSERT_TRUE(registry.to_file(dir.path() / "out.yaml"));
  EXPECT_EQ(dir.read("out.yaml"),
            "prompts:\n- name: greet\n  version: '1.0'\n  role: user\n  template: Hello {{name}}!\n"
            "  description: null\n  metadata: {}\n");
  ASSERT_TRUE(registry.to_file(dir.path() / "out.json"));
  EXPECT_EQ(dir.read("out.json"),
            "{\n  \"prompts\": [\n    {\n      \"name\": \"greet\",\n      \"version\": \"1.0\",\n"
            "      \"role\": \"user\",\n      \"template\": \"Hello {{name}}!\",\n      \"description\": null,\n"
            "      \"metadata\": {}\n    }\n  ]\n}");

  ASSERT_TRUE(PromptRegistry().to_file(dir.path() / "empty.json"));
  EXPECT_EQ(dir.read("empty.json"), "{\n  \"prompts\": []\n}");
  auto refused = registry.to_file(dir.path() / "out.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "validation error: unsupported file extension: " + (dir.path() / "out.txt").string());
  EXPECT_FALSE(fs::exists(dir.path() / "out.txt"));
}

TEST(PromptFiles, RoundTripKeepsEveryText) {
  const std::vector<std::string> texts = {
      "yes",
      "No",
      "ON",
      "y",
      "~",
      "null",
      "",
      "1.0",
      "1e3",
      "0x1F",
      "1:20",
      ".inf",
      "true",
      "- item",
      "key: value",
      "a # not a comment",
      "{{name}} first",
      "'quoted'",
      "\"double\"",
      "trailing ",
      " leading",
      "two\nlines",
      "ends\n",
      "many\n\n\n",
      "\n  indented\nnext",
      "tab\there",
      "bell\a",
      "ünïcödé",
      "@at",
      "%pct",
      "a:b",
      "[x]",
      "*star",
      "&amp",
      "!bang",
      "|pipe",
      ">gt",
      "?q",
      "#hash",
      "`tick",
      "a\n  ",
      "a \nb",
      " \n",
      "\n",
      "\n\n",
      "x\n   \ny",
      "---",
      "...",
      "- ",
      "<<",
      "=",
      "0",
      "-1",
      "+.5",
      "0o17",
      "1_000",
      "2001-12-14",
      "NaN",
      ".NaN",
  };
  TempDir dir;
  for (const char* file : {"round.yaml", "round.json"}) {
    PromptRegistry registry;
    for (std::size_t text_idx = 0; text_idx < texts.size(); ++text_idx) {
      const auto& text = texts[text_idx];
      registry.register_template(PromptTemplate::make("p" + std::to_string(text_idx), text, TemplateRole::Assistant,
                                                      text, text, {{text, text}, {"k", text}}));
    }
    ASSERT_TRUE(registry.to_file(dir.path() / file));
    auto loaded = PromptRegistry::from_file(dir.path() / file);
    ASSERT_TRUE(loaded) << file << ": " << loaded.error().display() << "\n" << dir.read(file);
    const auto read_back = loaded->all();
    const auto written = registry.all();
    ASSERT_EQ(read_back.size(), written.size()) << file;
    for (std::size_t entry_idx = 0; entry_idx < written.size(); ++entry_idx) {
      EXPECT_EQ(read_back[entry_idx], written[entry_idx])
          << file << ": " << ::testing::PrintToString(written[entry_idx].template_text) << " read back as "
          << ::testing::PrintToString(read_back[entry_idx].template_text) << " / "
          << ::testing::PrintToString(read_back[entry_idx].version);
    }
  }
}

TEST(PromptFiles, FromDirectory) {
  TempDir dir;
  dir.write("a.yaml", "prompts:\n  - {name: greet, version: '1.0', role: user, template: one}\n");
  dir.write("b.json", R"({"prompts": [{"name": "greet", "version": "1.0", "role": "user", "template": "two"},
                                      {"name": "other", "role": "system", "template": "x"}]})");
  dir.write("notes.txt", "not a prompt file");
  fs::create_directory(dir.path() / "sub");
  dir.write("sub/c.yaml", "prompts:\n  - {name: nested, role: user, template: x}\n");
  auto loaded = PromptRegistry::from_dir(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->list(), (std::vector<std::string>{"greet", "other"}));
  EXPECT_EQ(loaded->get("greet")->template_text, "two") << "the later file wins";

  TempDir empty;
  auto nothing = PromptRegistry::from_dir(empty.path());
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->size(), 0u);

  dir.write("z.yaml", "prompts: [\n");
  auto broken = PromptRegistry::from_dir(dir.path());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().display().starts_with("YAML parse error: "));

  fs::remove(dir.path() / "z.yaml");
  fs::create_directory(dir.path() / "folder.yaml");
  auto folder = PromptRegistry::from_dir(dir.path());
  ASSERT_FALSE(folder) << "an entry is read as a file whatever its kind";
  EXPECT_EQ(folder.error().display(), "IO error: Is a directory");

  auto absent = PromptRegistry::from_dir(dir.path() / "absent");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().display().starts_with("IO error: "));
}

TEST(PromptFiles, FromDirectoryRefusesLinksLeadingOutside) {
  TempDir outside;
  const auto secret = outside.write("secret.yaml", "prompts:\n  - {name: leaked, role: user, template: x}\n");
  TempDir dir;
  dir.write("inner.yaml", "prompts:\n  - {name: inner, role: user, template: x}\n");
  fs::create_symlink(dir.path() / "inner.yaml", dir.path() / "alias.yaml");
  auto inside_only = PromptRegistry::from_dir(dir.path());
  ASSERT_TRUE(inside_only) << "a link that stays inside is read";
  EXPECT_EQ(inside_only->list(), std::vector<std::string>{"inner"});

  fs::create_symlink(secret, dir.path() / "link.yaml");
  auto escaped = PromptRegistry::from_dir(dir.path());
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().display(),
            "validation error: prompt file outside the directory: " + (dir.path() / "link.yaml").string());
}

}  // namespace
}  // namespace travik::prompts
