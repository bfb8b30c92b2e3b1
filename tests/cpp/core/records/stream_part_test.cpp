/*
 * Pins the exact JSON that serialize_stream_part writes for each StreamPart alternative. Every
 * part is wrapped in an object keyed by its alternative name. The cases fix, member by member,
 * whether an empty optional is dropped or written as null. Text and tool-input parts drop empty
 * provider_metadata, while Reasoning parts write it as null. Source always writes url and title.
 * Finish, ResponseMetadata and StreamStart write every member even when empty.
 */
#include "core/records/stream_part.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

namespace welko::core {
namespace {

using SP = StreamPart;

TEST(StreamPartWriter, ByteExactForms) {
  // One metadata object is shared by the cases that carry metadata, so each shows the same nested
  // form.
  const boost::json::object meta{{"openai", boost::json::object{{"id", 1}}}};
  struct Case {
    const char* name;
    StreamPart part;
    const char* json;
  };
  // The rows also pin value forms. Byte file data writes as a "Binary" array of numbers. Raw
  // floats keep ".0" on whole numbers and write 1e16 and 1.5e-7 in exponent form. An error kind
  // without text, such as aborted, writes as a bare string, while one with text, such as timeout,
  // writes as a single-key object.
  const Case cases[] = {
      {"text_start", SP::TextStart{"0", {}}, R"({"TextStart":{"id":"0"}})"},
      {"text_start_meta", SP::TextStart{"0", meta},
       R"({"TextStart":{"id":"0","provider_metadata":{"openai":{"id":1}}}})"},
      {"text_delta_empty", SP::TextDelta{"0", "", {}}, R"({"TextDelta":{"id":"0","delta":""}})"},
      {"text_end", SP::TextEnd{"0", {}}, R"({"TextEnd":{"id":"0"}})"},
      {"reasoning_start_null", SP::ReasoningStart{"0", {}},
       R"({"ReasoningStart":{"id":"0","provider_metadata":null}})"},
      {"reasoning_delta_null", SP::ReasoningDelta{"0", "d", {}},
       R"({"ReasoningDelta":{"id":"0","delta":"d","provider_metadata":null}})"},
      {"reasoning_end_null", SP::ReasoningEnd{"0", {}},
       R"({"ReasoningEnd":{"id":"0","provider_metadata":null}})"},
      {"finish_three_members", SP::Finish{{UnifiedFinishReason::Length, "max_tokens"}, {}, {}},
       R"({"Finish":{"finish_reason":{"unified":"length","raw":"max_tokens"},"usage":{"input_tokens":{"total":null},"output_tokens":{"total":null}},"provider_metadata":null}})"},
      {"response_metadata_nulls", SP::ResponseMetadata{},
       R"({"ResponseMetadata":{"id":null,"timestamp":null,"model_id":null}})"},
      {"source_nulls", SP::Source{"s", "url", {}, {}, {}},
       R"({"Source":{"id":"s","source_type":"url","url":null,"title":null}})"},
      {"tool_input_start_no_title", SP::ToolInputStart{"c", "f", {}, {}, {}, {}},
       R"({"ToolInputStart":{"id":"c","tool_name":"f"}})"},
      {"tool_input_start_full", SP::ToolInputStart{"c", "f", true, false, "T", meta},
       R"({"ToolInputStart":{"id":"c","tool_name":"f","provider_executed":true,"dynamic":false,"title":"T","provider_metadata":{"openai":{"id":1}}}})"},
      {"tool_input_delta", SP::ToolInputDelta{"c", "{\"a", {}},
       R"({"ToolInputDelta":{"id":"c","delta":"{\"a"}})"},
      {"tool_input_end", SP::ToolInputEnd{"c", {}}, R"({"ToolInputEnd":{"id":"c"}})"},
      {"tool_call_executed_false", SP::ToolCall{"c", "f", boost::json::object{}, false, {}, {}, {}},
       R"({"ToolCall":{"tool_call_id":"c","tool_name":"f","input":{},"provider_executed":false}})"},
      {"tool_result", SP::ToolResult{"c", "f", "ok", true, {}, {}, {}},
       R"({"ToolResult":{"tool_call_id":"c","tool_name":"f","result":"ok","is_error":true}})"},
      {"file", SP::File{FileData::Data{Bytes{1}}, "a/b", {}},
       R"({"File":{"data":{"Data":{"data":{"Binary":[1]}}},"media_type":"a/b"}})"},
      {"stream_start_empty", SP::StreamStart{}, R"({"StreamStart":{"warnings":[]}})"},
      {"raw_null", SP::Raw{nullptr}, R"({"Raw":{"raw_value":null}})"},
      {"raw_floats", SP::Raw{boost::json::array{1.0, 0.5, 1e16, 1.5e-7, 100.0}},
       R"({"Raw":{"raw_value":[1.0,0.5,1e16,1.5e-7,100.0]}})"},
      {"error_aborted", SP::Error{CoreError::aborted()}, R"({"Error":{"error":"Aborted"}})"},
      {"error_timeout", SP::Error{CoreError::timeout("chunk idle timeout")},
       R"({"Error":{"error":{"Timeout":"chunk idle timeout"}}})"},
  };
  // Each row compares the whole string, so member order and spacing are pinned as well as values.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_stream_part(c.part), c.json);
  }
}

}  // namespace
}  // namespace welko::core
