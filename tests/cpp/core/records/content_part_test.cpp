/*
 * Checks the two writers for content parts and file data, along with content_parts_eq.
 * serialize_content_part produces text directly and content_part_to_value produces a JSON value.
 * Each table row fixes the exact bytes written, so member order, omitted optional members and
 * escaping are all pinned.
 */
#include "core/records/content_part.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/json/json_writer.hpp"

namespace welko::core {
namespace {

using CP = ContentPart;

// Wraps the appending writer so each call starts from an empty string.
std::string text_of(const ContentPart& p) {
  std::string out;
  serialize_content_part(p, out);
  return out;
}

// Optional members are left out when absent but kept when present, even if empty or false, as with
// tool_result_flags' is_error false and provider_options {}.
TEST(ContentPartWriter, ByteExactFormsAndValueFormAgree) {
  struct Case {
    const char* name;
    ContentPart part;
    const char* json;
  };
  const Case cases[] = {
      {"text", CP::Text{"hi", {}}, R"({"type":"text","text":"hi"})"},
      {"text_options_number", CP::Text{"hi", JsonValue(5)},
       R"({"type":"text","text":"hi","provider_options":5})"},
      {"image_bytes", CP::Image{{137, 80, 78, 71}, "image/png", {}},
       R"({"type":"image","image":[137,80,78,71],"media_type":"image/png"})"},
      {"image_empty", CP::Image{{}, "image/png", {}},
       R"({"type":"image","image":[],"media_type":"image/png"})"},
      {"file_with_name", CP::File{{0, 9, 255}, "application/pdf", "a.pdf", {}},
       R"({"type":"file","data":[0,9,255],"media_type":"application/pdf","filename":"a.pdf"})"},
      {"file_base64_kept", CP::FileBase64{"!!not base64", "text/plain", {}, {}},
       R"({"type":"file_base64","data":"!!not base64","media_type":"text/plain"})"},
      {"file_url", CP::FileUrl{"https://x/y", "image/jpeg", {}},
       R"({"type":"file_url","url":"https://x/y","media_type":"image/jpeg"})"},
      {"file_reference_type_first",
       CP::FileReference{"application/pdf", boost::json::object{{"openai", "file-1"}}, {}, {}},
       R"({"type":"file_reference","media_type":"application/pdf","reference":{"openai":"file-1"}})"},
      {"reasoning_signature_null", CP::Reasoning{"t", {}, {}},
       R"({"type":"reasoning","text":"t","signature":null})"},
      {"reasoning_signature", CP::Reasoning{"t", "sig", {}},
       R"({"type":"reasoning","text":"t","signature":"sig"})"},
      {"tool_call_null_input", CP::ToolCall{"c1", "f", nullptr, {}, {}},
       R"({"type":"tool_call","tool_call_id":"c1","tool_name":"f","input":null})"},
      {"tool_result_minimal",
       CP::ToolResult{"c1", boost::json::object{{"ok", true}}, {}, {}, {}, {}, {}},
       R"({"type":"tool_result","tool_call_id":"c1","result":{"ok":true}})"},
      {"tool_result_flags", CP::ToolResult{"c1", "r", "f", false, true, {}, boost::json::object{}},
       R"({"type":"tool_result","tool_call_id":"c1","result":"r","tool_name":"f","is_error":false,"preliminary":true,"provider_options":{}})"},
      {"escapes", CP::Text{"a\"\n\x01", {}}, R"({"type":"text","text":"a\"\n\u0001"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(c.part), c.json);
    // Writing the value form through value_to_string must give the same bytes, which keeps the two
    // writers from drifting apart.
    EXPECT_EQ(json::value_to_string(content_part_to_value(c.part)), c.json);
  }
}

// An empty list is written as [], and parts are joined by commas with no spaces.
TEST(ContentPartWriter, ListForm) {
  std::string out;
  serialize_content_parts({}, out);
  EXPECT_EQ(out, "[]");
  out.clear();
  serialize_content_parts({CP::Text{"a", {}}, CP::Text{"b", {}}}, out);
  EXPECT_EQ(out, R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])");
}

// FileData is wrapped in an object keyed by the name of its alternative. Data nests a further key,
// Binary for bytes or Base64 for a string, so an empty byte vector still writes Binary with [].
TEST(FileDataWriter, Forms) {
  struct Case {
    FileData data;
    const char* json;
  };
  const Case cases[] = {
      {FileData::Data{Bytes{1, 2}}, R"({"Data":{"data":{"Binary":[1,2]}}})"},
      {FileData::Data{Bytes{}}, R"({"Data":{"data":{"Binary":[]}}})"},
      {FileData::Data{std::string("AAEC")}, R"({"Data":{"data":{"Base64":"AAEC"}}})"},
      {FileData::Url{"https://u"}, R"({"Url":{"url":"https://u"}})"},
      {FileData::Reference{}, R"({"Reference":{"reference":{}}})"},
      {FileData::Reference{{{"openai", "f1"}}}, R"({"Reference":{"reference":{"openai":"f1"}}})"},
      {FileData::Text{"x"}, R"({"Text":{"text":"x"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string out;
    serialize_file_data(c.data, out);
    EXPECT_EQ(out, c.json);
  }
}

// Equality compares JSON values by structure: object member order is ignored but array order is
// not. An integer and a float differ even at the same value, while signed and unsigned integers of
// the same value match. An absent member differs from false, from an empty string and from an
// empty object, and base64 text never equals raw bytes. Text keeps case, and lists of different
// lengths differ.
TEST(ContentPartsEq, Table) {
  const boost::json::object ab{{"a", 1}, {"b", 2}};
  const boost::json::object ba{{"b", 2}, {"a", 1}};
  struct Case {
    const char* name;
    std::vector<ContentPart> a, b;
    bool eq;
  };
  const Case cases[] = {
      {"member_order_ignored",
       {CP::ToolCall{"c", "f", ab, {}, {}}},
       {CP::ToolCall{"c", "f", ba, {}, {}}},
       true},
      {"int_vs_float",
       {CP::ToolCall{"c", "f", boost::json::object{{"n", 1}}, {}, {}}},
       {CP::ToolCall{"c", "f", boost::json::object{{"n", 1.0}}, {}, {}}},
       false},
      {"int64_vs_uint64_same_value",
       {CP::ToolCall{"c", "f", JsonValue(std::int64_t{7}), {}, {}}},
       {CP::ToolCall{"c", "f", JsonValue(std::uint64_t{7}), {}, {}}},
       true},
      {"is_error_false_vs_absent",
       {CP::ToolResult{"c", 1, {}, false, {}, {}, {}}},
       {CP::ToolResult{"c", 1, {}, {}, {}, {}, {}}},
       false},
      {"lengths_differ", {CP::Text{"a", {}}}, {CP::Text{"a", {}}, CP::Text{"a", {}}}, false},
      {"both_empty", {}, {}, true},
      {"base64_vs_bytes",
       {CP::FileBase64{"AQI=", "x/y", {}, {}}},
       {CP::File{{1, 2}, "x/y", {}, {}}},
       false},
      {"signature_absent_vs_empty",
       {CP::Reasoning{"t", {}, {}}},
       {CP::Reasoning{"t", "", {}}},
       false},
      {"options_absent_vs_empty_object",
       {CP::Text{"a", {}}},
       {CP::Text{"a", boost::json::object{}}},
       false},
      {"options_equal", {CP::Text{"a", JsonValue(ab)}}, {CP::Text{"a", JsonValue(ba)}}, true},
      {"case_kept", {CP::Text{"A", {}}}, {CP::Text{"a", {}}}, false},
      {"nested_array_order_matters",
       {CP::ToolCall{"c", "f", boost::json::array{1, 2}, {}, {}}},
       {CP::ToolCall{"c", "f", boost::json::array{2, 1}, {}, {}}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_parts_eq(c.a, c.b), c.eq);
    // Each row is checked both ways round, so the comparison must be symmetric.
    EXPECT_EQ(content_parts_eq(c.b, c.a), c.eq);
  }
}

}  // namespace
}  // namespace welko::core
