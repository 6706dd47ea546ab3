// Prompt templates: placeholders, one-pass rendering, roles, and the texts of PromptError.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "prompts/prompt_error.h"
#include "prompts/template.h"

namespace travik::prompts {
namespace {

TEST(PromptTemplate, ExtractVariables) {
  struct Case {
    const char* text;
    std::vector<std::string> variables;
  };
  const std::vector<Case> cases = {
      {"Hello {{name}}!", {"name"}},
      {"{{b}} {{a}} {{b}}", {"a", "b"}},
      {"{{{x}}}", {"x"}},
      {"{{ x }} {{}} {{a-b}} {x}", {}},
      {"{{größe}} {{user_id}} {{n2}}", {"größe", "n2", "user_id"}},
      {"{{a}}{{b}}", {"a", "b"}},
      {"bad \xff bytes {{ok}}", {"ok"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_variables(c.text), c.variables) << c.text;
}

TEST(PromptTemplate, RenderFillsEveryPlaceholderInOnePass) {
  using Values = std::map<std::string, std::string>;
  struct Case {
    const char* text;
    Values values;
    const char* rendered;
  };
  const std::vector<Case> cases = {
      {"Hello {{name}}!", {{"name", "Alice"}}, "Hello Alice!"},
      {"{{b}} {{a}} {{b}}", {{"a", "1"}, {"b", "2"}}, "2 1 2"},
      {"{{{x}}}", {{"x", "1"}}, "{1}"},
      {"{{ x }}", {}, "{{ x }}"},
      {"[{{gone}}]", {{"gone", ""}}, "[]"},
      {"{{a}}", {{"a", "x"}, {"unused", "y"}}, "x"},
      // A value holding a placeholder is inserted as written, never expanded again.
      {"{{a}}{{b}}", {{"a", "{{b}}"}, {"b", "B"}}, "{{b}}B"},
      {"{{a}}{{b}}", {{"a", "x"}, {"b", "{{a}}"}}, "x{{a}}"},
      {"{{a}}", {{"a", "{{b}}"}, {"b", "B"}}, "{{b}}"},
      {"{{größe}} m", {{"größe", "2"}}, "2 m"},
  };
  for (const auto& c : cases) {
    auto prompt = PromptTemplate::make("t", "1.0", TemplateRole::User, c.text);
    auto message = prompt.render(c.values);
    ASSERT_TRUE(message) << c.text;
    ASSERT_NE(message->content.text_value(), nullptr);
    EXPECT_EQ(*message->content.text_value(), c.rendered) << c.text;
  }
}

TEST(PromptTemplate, RolesAndMessageShape) {
  struct Case {
    TemplateRole role;
    llm::Role chat;
    const char* name;
  };
  for (const auto& c :
       {Case{TemplateRole::System, llm::Role::System, "system"}, Case{TemplateRole::User, llm::Role::User, "user"},
        Case{TemplateRole::Assistant, llm::Role::Assistant, "assistant"}}) {
    auto message = PromptTemplate::make("t", "1.0", c.role, "hi").render({});
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, llm::ChatMessage::text(c.chat, "hi"));
    EXPECT_EQ(template_role_name(c.role), c.name);
  }
}

TEST(PromptTemplate, MissingVariableNamesTheFirstMissingInSortedOrder) {
  auto prompt = PromptTemplate::make("greet", "1.0", TemplateRole::User, "Hi {{name}}");
  auto message = prompt.render({});
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().display(), "missing variable 'name' in template 'greet'");

  auto two = PromptTemplate::make("unnamed", "1.0", TemplateRole::User, "{{b}}{{a}}");
  EXPECT_EQ(two.render({}).error().display(), "missing variable 'a' in template 'unnamed'");
  EXPECT_EQ(two.render({{"b", "x"}}).error().display(), "missing variable 'a' in template 'unnamed'");
  EXPECT_EQ(two.render({{"a", "x"}}).error().display(), "missing variable 'b' in template 'unnamed'");
}

TEST(PromptError, DisplayTexts) {
  struct Case {
    PromptError error;
    const char* text;
  };
  const std::vector<Case> cases = {
      {PromptError::missing_variable("v", "t"), "missing variable 'v' in template 't'"},
      {PromptError::not_found("x"), "prompt 'x' not found"},
      {PromptError::version_not_found("x", "2.0"), "prompt 'x' version '2.0' not found"},
      {PromptError::io("No such file or directory"), "IO error: No such file or directory"},
      {PromptError::yaml("oops"), "YAML parse error: oops"},
      {PromptError::json("oops"), "JSON parse error: oops"},
      {PromptError::validation("bad"), "validation error: bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

}  // namespace
}  // namespace travik::prompts
