/*
 * Checks deserialize_content_part, which reads one content part from JSON text, by comparing what
 * serialize_content_part writes back and by matching the exact error messages for bad input. Parts
 * come either as an object tagged by "type" or as an array whose first element is the tag and
 * whose remaining elements are the members in order. Failures are compared through
 * testing::expect_failure against each ReadFailure row, which sets data errors (kData) apart from
 * syntax errors (kSyntax).
 */
#include "core/records/content_part_reader.hpp"

#include <gtest/gtest.h>

#include "core/records/prompt_reader.hpp"
#include "core/records/read_case.hpp"

namespace welko::core {
namespace {

using testing::kData;
using testing::kSyntax;
using testing::ReadFailure;

// Reading then writing normalizes a part. Members are written in a fixed order with type first,
// and unknown members are dropped. A null provider_options is dropped, while any other value is
// kept even if it is not an object. "output" is read as "result", and a null tool_name is dropped
// while is_error false is kept.
TEST(ContentPartReader, RoundTrips) {
  struct Case {
    const char* input;
    const char* written;
  };
  // The reasoning signature is always written, as null when absent; in the array form a null slot,
  // such as the file's filename, is dropped on writing.
  const Case cases[] = {
      {R"({"type":"text","text":"hi"})", R"({"type":"text","text":"hi"})"},
      {R"({"text":"hi","type":"text"})", R"({"type":"text","text":"hi"})"},
      {R"({"type":"text","text":"hi","extra":[1,{"x":2}]})", R"({"type":"text","text":"hi"})"},
      {R"({"type":"text","text":"hi","provider_options":null})", R"({"type":"text","text":"hi"})"},
      {R"({"type":"text","text":"hi","provider_options":5})",
       R"({"type":"text","text":"hi","provider_options":5})"},
      {R"({"type":"tool_result","tool_call_id":"c1","output":{"ok":true}})",
       R"({"type":"tool_result","tool_call_id":"c1","result":{"ok":true}})"},
      {R"({"type":"tool_result","tool_call_id":"c1","result":1,"is_error":false,"tool_name":null})",
       R"({"type":"tool_result","tool_call_id":"c1","result":1,"is_error":false})"},
      {R"({"type":"tool_call","tool_call_id":"c1","tool_name":"f","input":null})",
       R"({"type":"tool_call","tool_call_id":"c1","tool_name":"f","input":null})"},
      {R"({"type":"reasoning","text":"t"})", R"({"type":"reasoning","text":"t","signature":null})"},
      {R"({"type":"image","image":[],"media_type":"image/png"})",
       R"({"type":"image","image":[],"media_type":"image/png"})"},
      {R"({"type":"image","image":[137,80,78,71],"media_type":"image/png"})",
       R"({"type":"image","image":[137,80,78,71],"media_type":"image/png"})"},
      {R"({"type":"file_base64","data":"@@","media_type":"a/b","filename":"f"})",
       R"({"type":"file_base64","data":"@@","media_type":"a/b","filename":"f"})"},
      {R"({"reference":{"openai":"f1"},"type":"file_reference","media_type":"a/b"})",
       R"({"type":"file_reference","media_type":"a/b","reference":{"openai":"f1"}})"},
      {R"({"type":"file_url","url":"u","media_type":"a/b"})",
       R"({"type":"file_url","url":"u","media_type":"a/b"})"},
      {R"(["text","hi"])", R"({"type":"text","text":"hi"})"},
      {R"(["reasoning","t",null])", R"({"type":"reasoning","text":"t","signature":null})"},
      {R"(["tool_call","c","f",{"a":1}])",
       R"({"type":"tool_call","tool_call_id":"c","tool_name":"f","input":{"a":1}})"},
      {R"(["file",[1],"a/b",null,{"o":1}])",
       R"({"type":"file","data":[1],"media_type":"a/b","provider_options":{"o":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto part = deserialize_content_part(c.input);
    // The reader's message is shown on failure, so a broken case is readable.
    ASSERT_TRUE(part.ok()) << part.error().message();
    std::string out;
    // serialize_content_part appends to out, which starts empty for each case.
    serialize_content_part(*part, out);
    EXPECT_EQ(out, c.written);
  }
}

// Duplicate members are refused, and "output" and "result" count as one member, so giving both
// reports `result` as the duplicate.
TEST(ContentPartReader, Failures) {
  // Array lengths count the elements after the tag: ["text","hi",null,1] has 3 where Text takes 2,
  // and the tool_result row has 8 where ToolResult takes 7. When several members are missing, the
  // first in declared order is named, so a tool_call without id or input names tool_call_id. When
  // the tag comes first, each member value is checked as it is read, so a bad first "text" fails
  // on its type before the duplicate is seen.
  const ReadFailure cases[] = {
      {R"({"type":"text"})", "missing field `text`", true, kData},
      {R"({"type":"text","text":"a","text":"b"})", "duplicate field `text`", true, kData},
      {R"({"type":"text","type":"text","text":"a"})", "duplicate field `type`", true, kData},
      {R"({"text":"a"})", "missing field `type`", true, kData},
      {R"({"type":"Text","text":"hi"})",
       "unknown variant `Text`, expected one of `text`, `image`, `file`, `file_base64`, "
       "`file_url`, `file_reference`, `reasoning`, `tool_call`, `tool_result`",
       true, kData},
      {R"({"type":"tool_result","tool_call_id":"c","result":1,"output":2})",
       "duplicate field `result`", true, kData},
      // The tag is read where it stands, before the members set aside beside it: an unknown tag
      // fails at once, a second tag before any member value is looked at.
      {R"({"type":"bogus","type":"text"})",
       "unknown variant `bogus`, expected one of `text`, `image`, `file`, `file_base64`, "
       "`file_url`, `file_reference`, `reasoning`, `tool_call`, `tool_result`",
       true, kData},
      {R"({"text":5,"type":"text","type":"x"})", "duplicate field `type`", true, kData},
      {R"({"type":"text","text":5,"text":"a"})", "invalid type: integer `5`, expected a string",
       true, kData},
      {R"({"type":"tool_call","input":1,"tool_name":"f"})", "missing field `tool_call_id`", true,
       kData},
      {R"({"type":"tool_call","tool_call_id":"c1","tool_name":"f"})", "missing field `input`", true,
       kData},
      {R"({"type":"tool_call","tool_name":"f"})", "missing field `tool_call_id`", true, kData},
      {R"(["reasoning","t"])",
       "invalid length 1, expected struct variant ContentPart::Reasoning with 3 elements", true,
       kData},
      {R"(["text","hi",null,1])", "invalid length 3, expected 2 elements in sequence", true, kData},
      {R"(["tool_result","c",1,null,null,null,null,null,9])",
       "invalid length 8, expected 7 elements in sequence", true, kData},
      {R"(["tool_result","c"])",
       "invalid length 1, expected struct variant ContentPart::ToolResult with 7 elements", true,
       kData},
      {R"(["text"])", "invalid length 0, expected struct variant ContentPart::Text with 2 elements",
       true, kData},
      {R"([0,"hi"])", "invalid type: integer `0`, expected variant identifier", true, kData},
      {R"(["image",[1]])",
       "invalid length 1, expected struct variant ContentPart::Image with 3 elements", true, kData},
      {"[]", "missing field `type`", true, kData},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentPart",
       true, kData},
      {"5", "invalid type: integer `5`, expected internally tagged enum ContentPart", true, kData},
      {R"({"type":"image","image":"iVBORw0K","media_type":"image/png"})",
       "invalid type: string \"iVBORw0K\", expected a sequence", true, kData},
      {R"({"type":"image","image":[256],"media_type":"image/png"})",
       "invalid value: integer `256`, expected u8", true, kData},
      {R"({"type":"image","image":[1.5],"media_type":"image/png"})",
       "invalid type: floating point `1.5`, expected u8", true, kData},
      {R"({"type":"text","text":5})", "invalid type: integer `5`, expected a string", true, kData},
      {R"({"type":"tool_result","tool_call_id":"c","result":1,"is_error":"no"})",
       "invalid type: string \"no\", expected a boolean", true, kData},
      {R"({"type":0,"text":"hi"})", "invalid type: integer `0`, expected variant identifier", true,
       kData},
      {R"({"type":"text","text":"hi")", "EOF while parsing an object", true, kSyntax},
      {R"({"type":"text","text":"hi"} x)", "trailing characters", true, kSyntax},
  };
  // Every case must fail; expect_failure compares the error with the row's message and kind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = deserialize_content_part(c.input);
    ASSERT_FALSE(r.ok());
    testing::expect_failure(r.error(), c);
  }
}

}  // namespace
}  // namespace welko::core
