#include "providers/aws/event_stream.hpp"

#include <gtest/gtest.h>

#include "providers/aws/event_stream_frames.hpp"

namespace {

using welko::providers::aws::decode_event_stream;
using welko::providers::aws::event_stream_crc32;
using namespace welko::test;

// One message that botocore.eventstream.EventStreamBuffer parses as
// {":message-type":"event",":event-type":"chunk"} with the payload {"a":1}.
const std::string kBotocoreFrame(
    "\x00\x00\x00\x41\x00\x00\x00\x2a\xdb\x0a\x67\x46\x0d\x3a\x6d\x65\x73\x73\x61\x67\x65\x2d\x74"
    "\x79\x70\x65\x07\x00\x05\x65\x76\x65\x6e\x74\x0b\x3a\x65\x76\x65\x6e\x74\x2d\x74\x79\x70\x65"
    "\x07\x00\x05\x63\x68\x75\x6e\x6b\x7b\x22\x61\x22\x3a\x31\x7d\x91\x6b\x33\xd8",
    65);

TEST(EventStreamCrc32, CheckValue) {
  EXPECT_EQ(event_stream_crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(event_stream_crc32(""), 0u);
}

TEST(DecodeEventStream, BotocoreEncodedFrame) {
  const auto d = decode_event_stream(kBotocoreFrame);
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_FALSE(d.stopped_at);
  EXPECT_EQ(d.frames[0].message_type, "event");
  EXPECT_EQ(d.frames[0].event_type, "chunk");
  EXPECT_EQ(d.frames[0].payload, R"({"a":1})");
}

TEST(DecodeEventStream, HeadersAndPayloads) {
  const std::string int_header = std::string("\x04size\x04\x00\x00\x00\x05", 10);
  const std::string bool_header = std::string(
      "\x04"
      "flag\x00",
      6);
  struct Case {
    const char* name;
    std::string body;
    const char* message_type;
    const char* event_type;
    std::string payload;
  };
  const Case kCases[] = {
      {"no headers", es_message_raw("", "p"), "", "", "p"},
      {"empty payload", es_event("messageStop", ""), "event", "messageStop", ""},
      {"integer header stops the headers, not the message",
       es_message_raw(es_string_header(":message-type", "event") + int_header +
                          es_string_header(":event-type", "x"),
                      "p"),
       "event", "", "p"},
      {"boolean header between the two",
       es_message_raw(es_string_header(":message-type", "event") + bool_header +
                          es_string_header(":event-type", "x"),
                      "p"),
       "event", "x", "p"},
      {"last repeated header wins",
       es_message_raw(es_string_header(":event-type", "a") + es_string_header(":event-type", "b"),
                      ""),
       "", "b", ""},
      {"invalid UTF-8 replaced",
       es_message_raw("",
                      "a\xFF"
                      "b"),
       "", "",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto d = decode_event_stream(c.body);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_FALSE(d.stopped_at);
    EXPECT_EQ(d.frames[0].message_type, c.message_type);
    EXPECT_EQ(d.frames[0].event_type, c.event_type);
    EXPECT_EQ(d.frames[0].payload, c.payload);
  }
}

TEST(DecodeEventStream, ExceptionHeadersKept) {
  const auto d =
      decode_event_stream(es_exception("throttlingException", R"({"message":"slow"})") +
                          es_message_raw(es_string_header(":message-type", "error") +
                                             es_string_header(":error-code", "InternalFailure") +
                                             es_string_header(":error-message", "boom"),
                                         ""));
  ASSERT_EQ(d.frames.size(), 2u);
  EXPECT_EQ(d.frames[0].message_type, "exception");
  EXPECT_EQ(d.frames[0].exception_type, "throttlingException");
  EXPECT_EQ(d.frames[1].error_code, "InternalFailure");
  EXPECT_EQ(d.frames[1].error_message, "boom");
}

// Damage at or after the second message: the first is returned, and the stop offset names where
// the second began (or, for a clean end, is absent).
TEST(DecodeEventStream, StopsAtDamage) {
  const std::string first = es_event("a", "1");
  const std::string second = es_event("b", "22");
  const auto flip = [&](std::size_t at) {
    std::string s = first + second;
    s[first.size() + at] = static_cast<char>(s[first.size() + at] ^ 0x01);
    return s;
  };
  std::string short_total = second;
  short_total[3] = 15;  // total length 15
  std::string headers_past_end = es_message_raw("", "0123");
  headers_past_end[7] = 8;  // 8 header bytes in a message that has 4 after the prelude
  // Rewrite the prelude CRC so only the headers length is wrong.
  {
    std::string prelude = headers_past_end.substr(0, 8);
    std::string crc;
    put_be32(crc, event_stream_crc32(prelude));
    headers_past_end.replace(8, 4, crc);
  }
  struct Case {
    const char* name;
    std::string body;
    std::size_t frames;
    std::optional<std::uint64_t> stopped_at;
  };
  const Case kCases[] = {
      {"empty", "", 0, std::nullopt},
      {"eleven bytes", std::string(11, 'x'), 0, 0},
      {"clean", first + second, 2, std::nullopt},
      {"total length 15", first + short_total, 1, first.size()},
      {"cut message", first + second.substr(0, second.size() - 1), 1, first.size()},
      {"trailing bytes", first + "xyz", 1, first.size()},
      {"flipped prelude bit", flip(1), 1, first.size()},
      {"flipped header bit", flip(14), 1, first.size()},
      {"flipped payload bit", flip(second.size() - 5), 1, first.size()},
      {"headers past the message end", first + headers_past_end, 1, first.size()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto d = decode_event_stream(c.body);
    EXPECT_EQ(d.frames.size(), c.frames);
    EXPECT_EQ(d.stopped_at, c.stopped_at);
    EXPECT_EQ(d.total, c.body.size());
    if (c.frames > 0) {
      EXPECT_EQ(d.frames[0].event_type, "a");
    }
  }
}

}  // namespace
