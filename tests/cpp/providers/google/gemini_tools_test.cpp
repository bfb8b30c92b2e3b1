#include "providers/google/gemini_tools.hpp"

#include <gtest/gtest.h>

#include "gemini_test_support.hpp"
#include "support/json_text.hpp"

namespace welko::providers::google {
namespace {

TEST(GeminiModelFlags, WorkedExamples) {
  struct Case {
    const char* id;
    GeminiModelFlags flags;  // 2+, file search, 3+
  };
  static const Case kCases[] = {
      {"gemini-1.5-pro", {false, false, false}},
      {"gemini-pro", {false, false, false}},
      {"gemini-pro-vision", {false, false, false}},
      {"models/gemini-pro", {false, false, false}},
      {"gemini-robotics-er-1.5-preview", {false, false, false}},
      {"gemini-2.0-flash", {true, false, false}},
      {"gemini-2.5-flash", {true, true, false}},
      {"models/gemini-2.5-pro", {true, true, false}},
      {"gemini-3-pro-preview", {true, true, true}},
      {"Gemini-3-Pro", {true, true, true}},
      {"nano-banana-pro-preview", {true, false, false}},
      {"gemma-3-27b-it", {false, false, false}},
      {"gemini-10-ultra", {true, true, true}},  // "gemini-1" needs a segment end after it
      {"tunedModels/gemini-2.5-x", {true, true, false}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(gemini_model_flags(c.id), c.flags);
  }
}

struct Case {
  const char* name;
  const char* model;
  const char* options;  // call options JSON (tools, tool_choice)
  const char* tools;    // expected "tools", "-" for none
  const char* config;   // expected "toolConfig", "-" for none
  const char* warnings = "[]";
};

#define FN(name)                        \
  R"({"type":"function","name":")" name \
  R"(","input_schema":{"type":"object","properties":{"a":{"type":"string"}}}})"
#define FN_STRICT(name)                 \
  R"({"type":"function","name":")" name \
  R"(","description":"d","input_schema":{"type":"object","properties":{}},"strict":true})"
#define PT(id, args) R"({"type":"provider","id":")" id R"(","name":"n","args":)" args "}"
#define DECL(name)    \
  R"({"name":")" name \
  R"(","parameters":{"type":"object","properties":{"a":{"type":"string"}}},"description":""})"

TEST(PrepareGeminiTools, Table) {
  static const Case kCases[] = {
      {"no tools, required choice", "gemini-2.5-flash", R"({"tool_choice":"required"})", "-", "-"},
      {"empty tool list", "gemini-2.5-flash", R"({"tools":[]})", "-", "-"},
      {"one function, auto", "gemini-1.5-pro", R"({"tools":[)" FN("f") "]}",
       "[{\"functionDeclarations\":[" DECL("f") "]}]",
       R"({"functionCallingConfig":{"mode":"AUTO"}})"},
      {"strict makes auto validated", "x", R"({"tools":[)" FN("f") "," FN_STRICT("g") "]}",
       "[{\"functionDeclarations\":[" DECL(
           "f") R"(,{"name":"g","parameters":null,"description":"d"}]}])",
       R"({"functionCallingConfig":{"mode":"VALIDATED"}})"},
      {"strict with none", "x", R"({"tools":[)" FN_STRICT("g") R"(],"tool_choice":"none"})",
       R"([{"functionDeclarations":[{"name":"g","parameters":null,"description":"d"}]}])",
       R"({"functionCallingConfig":{"mode":"NONE"}})"},
      {"required", "x", R"({"tools":[)" FN("f") R"(],"tool_choice":"required"})",
       "[{\"functionDeclarations\":[" DECL("f") "]}]",
       R"({"functionCallingConfig":{"mode":"ANY"}})"},
      {"named tool not declared", "x",
       R"({"tools":[)" FN("f") R"(],"tool_choice":{"type":"tool","toolName":"other"}})",
       "[{\"functionDeclarations\":[" DECL("f") "]}]",
       R"({"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["other"]}})"},
      {"named tool strict", "x",
       R"({"tools":[)" FN_STRICT("g") R"(],"tool_choice":{"type":"tool","toolName":"g"}})",
       R"([{"functionDeclarations":[{"name":"g","parameters":null,"description":"d"}]}])",
       R"({"functionCallingConfig":{"mode":"VALIDATED","allowedFunctionNames":["g"]}})"},
      {"search on 1.5 refused", "gemini-1.5-pro",
       R"({"tools":[)" PT("google.google_search", "{}") "]}", "-", "-",
       R"([{"Unsupported":{"feature":"provider-defined tool google.google_search","details":"Google Search requires Gemini 2.0 or newer."}}])"},
      {"search on 2.0 passes args, no config", "gemini-2.0-flash",
       R"({"tools":[)" PT("google.google_search", R"({"x":1})") R"(],"tool_choice":"required"})",
       R"([{"googleSearch":{"x":1}}])", "-"},
      {"file search refused on 2.0", "gemini-2.0-flash",
       R"({"tools":[)" PT("google.file_search", R"({"s":1})") "]}", "-", "-",
       R"([{"Unsupported":{"feature":"provider-defined tool google.file_search","details":"The file search tool is only supported with Gemini 2.5 models and Gemini 3 models."}}])"},
      {"file search on 2.5", "gemini-2.5-flash",
       R"({"tools":[)" PT("google.file_search", R"({"s":1})") "]}", R"([{"fileSearch":{"s":1}}])",
       "-"},
      {"file search on 3", "gemini-3-pro-preview",
       R"({"tools":[)" PT("google.file_search", R"({"s":1})") "]}", R"([{"fileSearch":{"s":1}}])",
       "-"},
      {"other provider's tool", "gemini-2.5-flash",
       R"({"tools":[)" PT("openai.web_search", "{}") "]}", "-", "-",
       R"([{"Unsupported":{"feature":"provider-defined tool openai.web_search","details":null}}])"},
      {"function plus url context on 2.5", "gemini-2.5-flash",
       R"({"tools":[)" FN("f") "," PT("google.url_context", R"({"ignored":1})") "]}",
       R"([{"urlContext":{}}])", "-",
       R"([{"Unsupported":{"feature":"combination of function and provider-defined tools","details":null}}])"},
      {"function plus url context on 3", "gemini-3-pro-preview",
       R"({"tools":[)" FN("f") "," PT("google.url_context", "{}") "]}",
       R"([{"urlContext":{}},{"functionDeclarations":[{"name":"f","description":"","parameters":{"type":"object","properties":{"a":{"type":"string"}}}}]}])",
       R"({"functionCallingConfig":{"mode":"VALIDATED"},"includeServerSideToolInvocations":true})"},
      {"mixed on 3 drops null parameters, named choice", "gemini-3-pro-preview",
       R"({"tools":[)" FN_STRICT("g") "," PT(
           "google.code_execution", "{}") R"(],"tool_choice":{"type":"tool","toolName":"g"}})",
       R"([{"codeExecution":{}},{"functionDeclarations":[{"name":"g","description":"d"}]}])",
       R"({"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["g"]},"includeServerSideToolInvocations":true})"},
      {"mixed on 3, nothing provider-defined accepted: functions alone", "gemini-3-pro-preview",
       R"({"tools":[)" FN("f") "," PT("other.tool", "{}") "]}",
       "[{\"functionDeclarations\":[" DECL("f") "]}]",
       R"({"functionCallingConfig":{"mode":"AUTO"}})",
       R"([{"Unsupported":{"feature":"provider-defined tool other.tool","details":null}}])"},
      {"first refused second accepted, duplicates kept", "gemini-2.0-flash",
       R"({"tools":[)" PT("google.file_search", "{}") "," PT("google.google_maps", "{}") "," PT(
           "google.google_maps", "{}") "]}",
       R"([{"googleMaps":{}},{"googleMaps":{}}])", "-",
       R"([{"Unsupported":{"feature":"provider-defined tool google.file_search","details":"The file search tool is only supported with Gemini 2.5 models and Gemini 3 models."}}])"},
      {"enterprise search refused", "gemini-pro",
       R"({"tools":[)" PT("google.enterprise_web_search", "{}") "]}", "-", "-",
       R"([{"Unsupported":{"feature":"provider-defined tool google.enterprise_web_search","details":"Enterprise Web Search requires Gemini 2.0 or newer."}}])"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    core::CallOptions o = testing::call_options("[]", c.options);
    PreparedGeminiTools p = prepare_gemini_tools(o.tools, o.tool_choice, c.model);
    EXPECT_EQ(p.tools ? test::text(*p.tools) : "-", c.tools);
    EXPECT_EQ(p.tool_config ? test::text(*p.tool_config) : "-", c.config);
    EXPECT_EQ(testing::warnings_text(p.warnings), c.warnings);
  }
}

}  // namespace
}  // namespace welko::providers::google
