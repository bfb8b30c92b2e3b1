#include "engine/generation/object_generation.hpp"

#include <gtest/gtest.h>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "support/scripted_model.hpp"

namespace welko::engine {
namespace {

using core::LanguageModelContent;

core::Result<core::GenerateObjectResult> generate_object(
    std::vector<LanguageModelContent> content) {
  testing::ScriptedModel model;
  core::DoGenerateResult r;
  r.content = std::move(content);
  r.finish_reason = {core::UnifiedFinishReason::Stop, std::nullopt};
  model.generate_answer = std::move(r);
  return testing::run_sync(core_generate_object(model, std::string("p"), {}));
}

core::Result<core::GenerateObjectResult> from_text(const char* text) {
  return generate_object({LanguageModelContent::Text{text, std::nullopt}});
}

TEST(ObjectGeneration, RepairedTextParses) {
  struct Case {
    const char* text;
    const char* object;
  };
  const Case cases[] = {
      {R"({"a":[1,2]})", R"({"a":[1,2]})"},
      {R"({"a":"cut sho)", R"({"a":"cut sho"})"},
      {R"([1,{"b":tr)", R"([1,{"b":true}])"},
      {"42", "42"},
      {R"("just text")", R"("just text")"},
      {R"({"a":1} and some trailing prose)", R"({"a":1})"},
      // JSON as it stands, blanks around it: the same object as its repair gives.
      {" \n{\"a\": [1, 2.5e3, null]}\r\n ", R"({"a":[1,2500.0,null]})"},
      {"-0 ", "-0.0"},
      {"[] ", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = from_text(c.text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(core::json::value_to_string(r->object), c.object);
    EXPECT_EQ(r->raw.text, c.text);  // the unrepaired text stays in raw
  }
}

TEST(ObjectGeneration, UnparsableTextIsJsonParseError) {
  const std::string prefix = "generateObject: model output is not valid JSON after repair: ";
  for (const char* text : {"", "Sure! Here it is: {\"a\":1}", "```json\n{\"a\":1}\n```"}) {
    SCOPED_TRACE(text);
    auto r = from_text(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), core::ErrorKind::JsonParse);
    EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
    EXPECT_GT(r.error().message().size(), prefix.size());  // the reader's own text follows
  }
  // A reply made only of reasoning or tool calls has no text: the reader's end-of-input text.
  auto empty = generate_object({LanguageModelContent::Reasoning{"hm", std::nullopt}});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), prefix + "EOF while parsing a value at line 1 column 0");
}

TEST(ObjectGeneration, RefusalFailsWithItsOwnWords) {
  // The refusal is the answer's text, marked under the provider's key; an unmarked text or a
  // false mark goes the parse route as before.
  struct Case {
    const char* metadata;
    const char* message;
  };
  const Case cases[] = {
      {R"({"openai":{"refusal":true}})",
       "generateObject: the model refused to answer: I'm very sorry, but I can't assist with "
       "that."},
      {R"({"xai":{"refusal":true},"other":1})",
       "generateObject: the model refused to answer: I'm very sorry, but I can't assist with "
       "that."},
      {R"({"openai":{"refusal":false}})",
       "generateObject: model output is not valid JSON after repair: "},
      {R"({"openai":{}})", "generateObject: model output is not valid JSON after repair: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    testing::ScriptedModel model;
    core::DoGenerateResult r;
    r.content = {
        LanguageModelContent::Text{"I'm very sorry, but I can't assist with that.", std::nullopt}};
    r.finish_reason = {core::UnifiedFinishReason::Stop, std::nullopt};
    r.provider_metadata = core::json::parse_value(c.metadata).value();
    model.generate_answer = std::move(r);
    auto out = testing::run_sync(core_generate_object(model, std::string("p"), {}));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), core::ErrorKind::JsonParse);
    EXPECT_EQ(out.error().message().rfind(c.message, 0), 0u) << out.error().message();
  }
}

TEST(ObjectGeneration, ReasoningOnlyWhenNotEmpty) {
  auto without = from_text("{}");
  ASSERT_TRUE(without.ok());
  EXPECT_FALSE(without->reasoning.has_value());
  auto with = generate_object({LanguageModelContent::Reasoning{"th", std::nullopt},
                               LanguageModelContent::Reasoning{"ink", std::nullopt},
                               LanguageModelContent::Text{"[]", std::nullopt}});
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->reasoning, "think");
}

TEST(ObjectGeneration, ModelErrorPassesThrough) {
  testing::ScriptedModel model;
  model.generate_answer = core::Result<core::DoGenerateResult>(core::CoreError::timeout("t"));
  auto r = testing::run_sync(core_generate_object(model, std::string("p"), {}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), core::CoreError::timeout("t"));
}

}  // namespace
}  // namespace welko::engine
