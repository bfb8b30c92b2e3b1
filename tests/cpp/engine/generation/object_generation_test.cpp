/*
 * Checks object generation over a scripted model. The answer's text parts are joined, repaired and
 * parsed into the object, with the unrepaired text kept in raw. Reasoning parts are joined, a
 * refusal mark becomes an error, and model errors pass through. It also checks that the unfolded
 * path writes exactly the bytes given by serializing the folded records. It further checks how
 * many long strings that path holds apart for splicing.
 */
#include "engine/generation/object_generation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "support/scripted_model.hpp"

namespace welko::engine {
namespace {

using core::LanguageModelContent;

// Scripts a single answer with the given content and a Stop finish, then runs the object call to
// completion with prompt "p" and default options.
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
  // Parsed numbers are rewritten by the writer: 2.5e3 becomes 2500.0 and -0 becomes -0.0, while 1
  // and 42 stay as written.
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
    // raw keeps the model's text before repair, including surrounding blanks and trailing prose.
    EXPECT_EQ(r->raw.text, c.text);  // the unrepaired text stays in raw
  }
}

TEST(ObjectGeneration, UnparsableTextIsJsonParseError) {
  const std::string prefix = "generateObject: model output is not valid JSON after repair: ";
  // Each text either repairs to nothing or keeps leading prose that the JSON reader rejects.
  for (const char* text : {"", "Sure! Here it is: {\"a\":1}", "```json\n{\"a\":1}\n```"}) {
    SCOPED_TRACE(text);
    auto r = from_text(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), core::ErrorKind::JsonParse);
    // rfind at position 0 returns 0 only when the message starts with the prefix.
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
  // Only a refusal mark set to true under openai or xai turns the text into a refusal, and the
  // extra "other" key is ignored. Refusals and parse failures are both JsonParse errors.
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
  // Reasoning parts are joined without a separator, so "th" and "ink" give "think". With no
  // reasoning the field stays unset rather than empty.
  auto with = generate_object({LanguageModelContent::Reasoning{"th", std::nullopt},
                               LanguageModelContent::Reasoning{"ink", std::nullopt},
                               LanguageModelContent::Text{"[]", std::nullopt}});
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->reasoning, "think");
}

// The result written from the answer itself is byte for byte the one written from the folded
// records, and a long text is held once whatever its uses (the object's own string is another).
TEST(ObjectGeneration, FoldedResultMatchesTheRecords) {
  using LMC = LanguageModelContent;
  // Sized at the splice threshold, so this value counts as a long text in the written output.
  const std::string long_value(core::json::kSpliceMinBytes, 'v');
  const std::string long_text = "{\"text\":\"" + long_value + "\"}";
  struct Case {
    const char* name;
    std::vector<LMC> content;
    std::size_t long_texts;  // distinct long strings in the written text
    // Defaults to changing nothing. Cases use it to add metadata and warnings or to drop the raw
    // finish reason.
    std::function<void(core::DoGenerateResult&)> more = [](core::DoGenerateResult&) {};
  };
  // Short texts are written inline and give no separate texts. One long text gives two, the
  // answer's text and the object's string.
  const Case cases[] = {
      {"one text", {LMC::Text{R"({"a":[1,"b"]})", std::nullopt}}, 0},
      {"repaired text", {LMC::Text{R"({"a":"cut)", std::nullopt}}, 0},
      {"texts joined, reasoning, metadata",
       {LMC::Reasoning{"th", {}}, LMC::Text{"[1,", {}}, LMC::Reasoning{"ink", {}},
        LMC::Text{"2]", {}}},
       0,
       [](core::DoGenerateResult& r) {
         r.provider_metadata = boost::json::object{{"openai", boost::json::object{{"id", "z"}}}};
         r.warnings = {core::Warning::unsupported("seed")};
         // Clearing raw checks the writer when the finish reason has no raw text.
         r.finish_reason.raw.reset();
       }},
      {"long object", {LMC::Text{long_text, std::nullopt}}, 2},
      // The joined text, the long item's own and the object's string.
      {"long object in two texts",
       {LMC::Text{long_text.substr(0, 9), {}}, LMC::Text{long_text.substr(9), {}}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::DoGenerateResult answer;
    answer.content = c.content;
    answer.finish_reason = {core::UnifiedFinishReason::Stop, "stop"};
    answer.response = {"resp-1", "2024-01-01T00:00:00Z", "m-1"};
    c.more(answer);
    // The expected bytes come from the folded route: fold the answer, build the object result,
    // then serialize it.
    auto records = object_from_text_result(fold_generate_result(answer));
    ASSERT_TRUE(records.ok()) << records.error().message();
    const std::string expected = core::serialize_generate_object_result(*records);

    testing::ScriptedModel model;
    model.generate_answer = answer;
    auto unfolded = testing::run_sync(core_generate_unfolded_object(model, std::string("p"), {}));
    ASSERT_TRUE(unfolded.ok()) << unfolded.error().message();
    core::json::SplicedJson out;
    // Long strings go into out.texts and the rest into the written text. joined() splices them
    // back for byte comparison.
    const FoldedTexts kept = write_folded_object_result(*unfolded, out);
    EXPECT_EQ(out.joined(), expected);
    EXPECT_EQ(out.texts.size(), c.long_texts);
  }
  // Its errors are the folded path's.
  testing::ScriptedModel model;
  core::DoGenerateResult refusal;
  refusal.content = {LMC::Text{"no", {}}};
  refusal.provider_metadata = core::json::parse_value(R"({"openai":{"refusal":true}})").value();
  model.generate_answer = refusal;
  auto refused = testing::run_sync(core_generate_unfolded_object(model, std::string("p"), {}));
  ASSERT_FALSE(refused.ok());
  // The refusal message is the prefix followed by the answer's whole text, here "no".
  EXPECT_EQ(refused.error().message(), "generateObject: the model refused to answer: no");
  // Replacing the answer with an error result makes the model call fail before any content exists.
  model.generate_answer = core::Result<core::DoGenerateResult>(core::CoreError::timeout("t"));
  auto failed = testing::run_sync(core_generate_unfolded_object(model, std::string("p"), {}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), core::CoreError::timeout("t"));
}

TEST(ObjectGeneration, ModelErrorPassesThrough) {
  testing::ScriptedModel model;
  // The model's exact error value reaches the caller without being wrapped as a JsonParse error.
  model.generate_answer = core::Result<core::DoGenerateResult>(core::CoreError::timeout("t"));
  auto r = testing::run_sync(core_generate_object(model, std::string("p"), {}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), core::CoreError::timeout("t"));
}

}  // namespace
}  // namespace welko::engine
