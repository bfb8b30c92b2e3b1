/*
 * Checks how a caller's prompt becomes the model-facing message list. normalize_prompt separates
 * messages from instructions, and build_call_prompt puts any instructions first as a system
 * message. build_call_options then moves the caller's generation settings next to that list. A
 * plain string becomes one user text part, a message list keeps its order and parts, and reasoning
 * signatures are looked up in provider metadata by provider key.
 */
#include "engine/generation/call_preparation.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

namespace welko::engine {
namespace {

using core::ContentPart;
using core::Role;

// Runs both preparation steps in the engine's order, so each test checks the final list.
std::vector<core::LanguageModelPromptMessage> prepare(core::ModelPrompt prompt,
                                                      std::optional<std::string> instructions) {
  auto [messages, instr] = normalize_prompt(std::move(prompt), std::move(instructions));
  return build_call_prompt(messages, instr);
}

// std::get throws bad_variant_access if the part is not Text, which fails the test.
const std::string& text_of(const ContentPart& p) {
  return std::get<ContentPart::Text>(p.value).text;
}

TEST(CallPreparation, PlainTextPromptWithAndWithoutInstructions) {
  auto plain = prepare(std::string("hi"), std::nullopt);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].role, Role::User);
  ASSERT_EQ(plain[0].content.size(), 1u);
  EXPECT_EQ(text_of(plain[0].content[0]), "hi");
  // A plain string gets no provider options at either the part or the message level.
  EXPECT_FALSE(plain[0].content[0].provider_options().has_value());
  EXPECT_FALSE(plain[0].provider_options.has_value());

  auto with = prepare(std::string("hi"), std::string("be brief"));
  ASSERT_EQ(with.size(), 2u);
  EXPECT_EQ(with[0].role, Role::System);
  EXPECT_EQ(text_of(with[0].content[0]), "be brief");
  EXPECT_EQ(with[1].role, Role::User);

  // Presence alone decides: empty instructions still give the system message.
  auto empty = prepare(std::string("hi"), std::string());
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(text_of(empty[0].content[0]), "");

  // An empty message list with no instructions gives an empty prompt, not an empty user message.
  EXPECT_TRUE(prepare(std::vector<core::ModelMessage>{}, std::nullopt).empty());
}

TEST(CallPreparation, MessageListKeepsOrderAndParts) {
  boost::json::object opts;
  opts["anthropic"] = boost::json::object{{"cache_control", "x"}};
  std::vector<ContentPart> parts{ContentPart::Text{"a", core::JsonValue(opts)},
                                 ContentPart::Reasoning{"r", std::string("sig"), std::nullopt}};
  // The caller's own system message comes after the instructions' system message and is not merged
  // with it.
  std::vector<core::ModelMessage> msgs{{Role::System, std::string("caller system")},
                                       {Role::Assistant, parts}};
  auto out = prepare(msgs, std::string("instr"));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].role, Role::System);
  EXPECT_EQ(text_of(out[0].content[0]), "instr");
  EXPECT_EQ(out[1].role, Role::System);
  EXPECT_EQ(text_of(out[1].content[0]), "caller system");
  EXPECT_EQ(out[2].role, Role::Assistant);
  // The text part's provider options and the reasoning signature come through unchanged.
  EXPECT_TRUE(core::content_parts_eq(out[2].content, parts));

  // The engine's moving form builds the same prompt.
  auto moved = build_call_prompt(std::vector<core::ModelMessage>(msgs), std::string("instr"));
  // The rvalue overload takes the messages by value and must build the same list as the copying
  // path.
  ASSERT_EQ(moved.size(), out.size());
  EXPECT_TRUE(core::prompt_messages_eq(moved, out, out.size()));
}

TEST(CallPreparation, OptionsMoveAcrossUnchanged) {
  core::GenerateTextOptions o;
  o.max_output_tokens = 7;
  o.temperature = 0.5;
  o.session_id = "s-1";
  o.headers = core::HeaderMap{{"x-a", "1"}};
  o.body_overrides = boost::json::object{{"k", 1}};
  o.instructions = "gone";
  o.include_raw_chunks = true;
  core::AbortSignal abort;
  o.abort_signal = abort;
  // The two prompt messages are the system instruction and the user text, both supplied by
  // prepare.
  auto call = build_call_options(std::move(o), prepare(std::string("p"), std::string("gone")));
  EXPECT_EQ(call.prompt.size(), 2u);
  EXPECT_EQ(call.max_output_tokens, 7u);
  EXPECT_EQ(call.temperature, 0.5);
  EXPECT_EQ(call.session_id, "s-1");
  EXPECT_EQ(call.headers->at("x-a"), "1");
  EXPECT_EQ(*call.body_overrides, (boost::json::object{{"k", 1}}));
  EXPECT_EQ(call.include_raw_chunks, true);
  // Fields the caller left unset stay unset, and the call id and recording context are not filled
  // at this stage.
  EXPECT_FALSE(call.top_p.has_value());
  EXPECT_FALSE(call.max_retries.has_value());
  EXPECT_FALSE(call.call_id.has_value());
  EXPECT_FALSE(call.recording.has_value());
  // The caller's abort signal rides along, so the transport's waits race it.
  ASSERT_TRUE(call.abort_signal.has_value());
  EXPECT_TRUE(call.abort_signal->same_as(abort));
}

TEST(CallPreparation, ReasoningSignatureLookup) {
  // Each provider key maps to an object holding one "signature" entry.
  auto meta = [](std::initializer_list<std::pair<const char*, core::JsonValue>> entries) {
    boost::json::object o;
    for (const auto& [k, v] : entries) o[k] = boost::json::object{{"signature", v}};
    return std::optional<core::JsonValue>(core::JsonValue(o));
  };
  struct Case {
    const char* name;
    std::optional<core::JsonValue> metadata;
    std::optional<std::string> expected;
  };
  // The anthropic key wins over bedrock. A non-string signature is skipped so the next key is
  // tried, and google is not consulted. Metadata that is absent or not an object gives no
  // signature.
  const Case cases[] = {
      {"anthropic wins", meta({{"anthropic", "A"}, {"bedrock", "B"}}), "A"},
      {"non-string skipped", meta({{"anthropic", 5}, {"bedrock", "B"}}), "B"},
      {"amazonBedrock", meta({{"amazonBedrock", "C"}}), "C"},
      {"other provider", meta({{"google", "G"}}), std::nullopt},
      {"no metadata", std::nullopt, std::nullopt},
      {"not an object", core::JsonValue("x"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reasoning_signature(c.metadata), c.expected);
  }
}

}  // namespace
}  // namespace welko::engine
