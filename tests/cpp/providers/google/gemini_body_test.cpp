#include "providers/google/gemini_body.hpp"

#include <gtest/gtest.h>

#include "gemini_test_support.hpp"
#include "support/json_text.hpp"

namespace welko::providers::google {
namespace {

struct Case {
  const char* name;
  const char* prompt;
  const char* options;
  const char* body;
};

#define USER(t) R"({"role":"user","content":[{"type":"text","text":")" t R"("}]})"
#define SYS(t) R"({"role":"system","content":[{"type":"text","text":")" t R"("}]})"

TEST(BuildGeminiRequestBody, Table) {
  static const Case kCases[] = {
      {"empty prompt", "[]", "{}", R"({"contents":[]})"},
      {"system only", "[" SYS("a") "," SYS("b") "]", "{}",
       R"({"contents":[],"systemInstruction":{"parts":[{"text":"a"},{"text":"b"}]}})"},
      {"late system dropped, turns not merged",
       "[" SYS("s1") "," USER("u1") "," SYS("s2") "," USER("u2") "]", "{}",
       R"({"contents":[{"role":"user","parts":[{"text":"u1"}]},{"role":"user","parts":[{"text":"u2"}]}],"systemInstruction":{"parts":[{"text":"s1"}]}})"},
      {"system non-text parts ignored, empty text kept",
       R"([{"role":"system","content":[{"type":"image","image":[1],"media_type":"image/png"},{"type":"text","text":""}]}])",
       "{}", R"({"contents":[],"systemInstruction":{"parts":[{"text":""}]}})"},
      {"user: tool call only, and empty content, give an empty text",
       R"([{"role":"user","content":[{"type":"tool_call","tool_call_id":"c","tool_name":"f","input":{}}]},{"role":"user","content":[]}])",
       "{}",
       R"({"contents":[{"role":"user","parts":[{"text":""}]},{"role":"user","parts":[{"text":""}]}]})"},
      {"user inline data",
       R"([{"role":"user","content":[{"type":"text","text":"see"},{"type":"image","image":[104,105],"media_type":"image/png"},{"type":"file","data":[1,2,3,4],"media_type":"application/pdf","filename":"x.pdf"},{"type":"file_base64","data":"QUJD","media_type":"text/plain"}]}])",
       "{}",
       R"({"contents":[{"role":"user","parts":[{"text":"see"},{"inlineData":{"mimeType":"image/png","data":"aGk="}},{"inlineData":{"mimeType":"application/pdf","data":"AQIDBA=="}},{"inlineData":{"mimeType":"text/plain","data":"QUJD"}}]}]})"},
      {"assistant: empty text leaves no trace",
       "[" USER("a") R"(,{"role":"assistant","content":[{"type":"text","text":""}]},)" USER(
           "b") "]",
       "{}",
       R"({"contents":[{"role":"user","parts":[{"text":"a"}]},{"role":"user","parts":[{"text":"b"}]}]})"},
      {"assistant parts and signatures",
       R"([{"role":"assistant","content":[)"
       R"({"type":"reasoning","text":"think","signature":"","provider_options":{"google":{"thoughtSignature":"ignored"}}},)"
       R"({"type":"reasoning","text":"more","signature":null,"provider_options":{"google":{"thoughtSignature":"opt"}}},)"
       R"({"type":"reasoning","text":"","signature":"s"},)"
       R"({"type":"text","text":"hi","provider_options":{"google":{"thoughtSignature":"ts"}}},)"
       R"({"type":"text","text":"plain","provider_options":{"google":{"thoughtSignature":5}}},)"
       R"({"type":"tool_call","tool_call_id":"","tool_name":"f","input":"raw","thought_signature":"sig"},)"
       R"({"type":"tool_call","tool_call_id":"c1","tool_name":"g","input":{"b":1,"a":2}},)"
       R"({"type":"tool_result","tool_call_id":"x","result":{"r":1},"provider_options":{"google":{"serverToolCallId":"st","serverToolType":"googleSearch"}}},)"
       R"({"type":"tool_result","tool_call_id":"y","result":1,"provider_options":{"google":{"serverToolCallId":"st"}}}]}])",
       "{}",
       R"({"contents":[{"role":"model","parts":[)"
       R"({"text":"think","thought":true,"thoughtSignature":""},)"
       R"({"text":"more","thought":true,"thoughtSignature":"opt"},)"
       R"({"text":"hi","thoughtSignature":"ts"},{"text":"plain"},)"
       R"({"functionCall":{"name":"f","args":"raw"},"thoughtSignature":"sig"},)"
       R"({"functionCall":{"id":"c1","name":"g","args":{"b":1,"a":2}}},)"
       R"({"toolResponse":{"toolType":"googleSearch","response":{"r":1},"id":"st"}}]}]})"},
      {"tool results",
       R"([{"role":"tool","content":[)"
       R"({"type":"tool_result","tool_call_id":"c1","result":{"z":1,"a":[1,2]}},)"
       R"({"type":"tool_result","tool_call_id":"c2","tool_name":"f","result":"as is"},)"
       R"({"type":"tool_result","tool_call_id":"","tool_name":"","result":null},)"
       R"({"type":"text","text":"ignored"}]},{"role":"tool","content":[{"type":"text","text":"x"}]}])",
       "{}",
       R"({"contents":[{"role":"user","parts":[)"
       R"({"functionResponse":{"id":"c1","name":"c1","response":{"name":"c1","content":"{\"z\":1,\"a\":[1,2]}"}}},)"
       R"({"functionResponse":{"id":"c2","name":"f","response":{"name":"f","content":"as is"}}},)"
       R"({"functionResponse":{"name":"","response":{"name":"","content":"null"}}}]}]})"},
      {"generation config order and zeros", "[" USER("q") "]",
       R"({"seed":0,"temperature":0.5,"max_output_tokens":0,"top_k":40,"top_p":1,"stop_sequences":[],"presence_penalty":-0.25,"frequency_penalty":2})",
       R"({"contents":[{"role":"user","parts":[{"text":"q"}]}],"generationConfig":{"maxOutputTokens":0,"temperature":0.5,"topP":1.0,"topK":40.0,"presencePenalty":-0.25,"frequencyPenalty":2.0,"stopSequences":[],"seed":0}})"},
      {"json format without schema", "[]", R"({"response_format":{"Json":{}}})",
       R"({"contents":[],"generationConfig":{"responseMimeType":"application/json"}})"},
      {"json format with empty root schema", "[]",
       R"({"response_format":{"Json":{"schema":{"type":"object","properties":{}},"name":"n"}}})",
       R"({"contents":[],"generationConfig":{"responseMimeType":"application/json"}})"},
      {"json format with schema", "[]",
       R"({"response_format":{"Json":{"schema":{"type":"object","properties":{"a":{"type":["integer","null"]}},"additionalProperties":false}}}})",
       R"({"contents":[],"generationConfig":{"responseMimeType":"application/json","responseSchema":{"type":"object","properties":{"a":{"anyOf":[{"type":"integer"}],"nullable":true}}}}})"},
      {"text format writes nothing", "[]", R"({"response_format":"Text"})", R"({"contents":[]})"},
      {"ignored options", "[]",
       R"({"headers":{"a":"b"},"provider_options":{"google":{"x":1}},"reasoning":"high","body_overrides":{"x":1}})",
       R"({"contents":[]})"},
      {"tools after config", "[]",
       R"({"temperature":1,"tools":[{"type":"function","name":"f","input_schema":{}}],"tool_choice":"none"})",
       R"({"contents":[],"generationConfig":{"temperature":1.0},"tools":[{"functionDeclarations":[{"name":"f","parameters":{},"description":""}]}],"toolConfig":{"functionCallingConfig":{"mode":"NONE"}}})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    core::CallOptions o = testing::call_options(c.prompt, c.options);
    GeminiBody body = build_gemini_request_body("gemini-2.5-flash", o);
    EXPECT_EQ(test::text(body.body), c.body);
    EXPECT_TRUE(body.warnings.empty());
  }
}

TEST(BuildVertexRequestBody, SameBodyWithoutWarnings) {
  core::CallOptions o = testing::call_options(
      "[" USER("q") "]",
      R"({"tools":[{"type":"provider","id":"google.google_search","name":"s","args":{}}]})");
  GeminiBody gemini = build_gemini_request_body("gemini-1.5-pro", o);
  EXPECT_EQ(gemini.warnings.size(), 1u);
  EXPECT_EQ(test::text(build_vertex_request_body("gemini-1.5-pro", o)), test::text(gemini.body));
}

TEST(Base64Encode, Padding) {
  struct Case {
    const char* in;
    const char* out;
  };
  static const Case kCases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                                {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string_view in(c.in);
    EXPECT_EQ(base64_encode(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), c.out);
  }
}

}  // namespace
}  // namespace welko::providers::google
