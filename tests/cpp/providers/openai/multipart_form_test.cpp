/*
 * Tests MultipartForm, which builds a multipart/form-data body from text and file sections and
 * closes it with finish(). The form starts with a given boundary and asks its generator for a new
 * one once any section's content contains the current boundary. Names, filenames and media types
 * holding a quote, CR, LF or NUL are refused before anything of that section is written. fixed()
 * makes the generator return a known value.
 */
#include "providers/openai/multipart_form.hpp"

#include <gtest/gtest.h>

namespace welko::providers::openai {
namespace {

using namespace std::string_literals;

// The first boundary is the given string, and every later one is "NEXT", so the test knows exactly
// which boundary a switch produces.
MultipartForm fixed(std::string first) {
  return MultipartForm(std::move(first), [] { return std::string("NEXT"); });
}

TEST(MultipartForm, WritesTextAndFileSections) {
  MultipartForm f = fixed("B");
  // The value's own CR LF is written unchanged; only the header fields are checked for line
  // breaks, not the content.
  ASSERT_TRUE(f.add_text("a", "v\r\n1").ok());
  ASSERT_TRUE(
      f.add_file("file", "x.bin", "application/octet-stream", std::string_view("\0z", 2)).ok());
  // An empty file still gets its headers, the blank line and the CR LF that ends the section
  // before the closing delimiter.
  ASSERT_TRUE(f.add_file("empty", "e", "t/t", "").ok());
  MultipartBody b = std::move(f).finish();
  EXPECT_EQ(b.body, ("--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n1\r\n"
                     "--B\r\nContent-Disposition: form-data; name=\"file\"; "
                     "filename=\"x.bin\"\r\nContent-Type: application/octet-stream\r\n"
                     "\r\n"
                     "\0z"s
                     "\r\n"
                     "--B\r\nContent-Disposition: form-data; name=\"empty\"; "
                     "filename=\"e\"\r\nContent-Type: t/t\r\n\r\n\r\n--B--\r\n"));
  EXPECT_EQ(b.content_type, "multipart/form-data; boundary=B");
}

// "x--SEPx" contains the first boundary "--SEP", whether placed in a text or a file section, so
// the form must move to "NEXT".
TEST(MultipartForm, PicksAnotherBoundaryWhenContentHoldsIt) {
  for (bool in_file : {false, true}) {
    SCOPED_TRACE(in_file);
    MultipartForm f = fixed("--SEP");
    if (in_file) {
      ASSERT_TRUE(f.add_file("f", "n", "t/t", "x--SEPx").ok());
    } else {
      ASSERT_TRUE(f.add_text("f", "x--SEPx").ok());
    }
    MultipartBody b = std::move(f).finish();
    EXPECT_EQ(b.boundary, "NEXT");
    EXPECT_EQ(b.content_type, "multipart/form-data; boundary=NEXT");
    // "--NEXT--\r\n" is 10 characters long, so this checks that the new closing delimiter ends the
    // body exactly.
    EXPECT_EQ(b.body.rfind("--NEXT--\r\n"), b.body.size() - 10);
  }
}

TEST(MultipartForm, RefusesQuoteCrLfAndNulInNames) {
  struct Case {
    std::string name, filename, media_type;
    const char* label;
  };
  // When both the name and the filename are bad, the message names "name", so the name is checked
  // before the filename and the media type comes last.
  const Case cases[] = {{"a\"b", "f", "t", "name"},
                        {std::string("a\0b", 3), "f\"", "t", "name"},
                        {"a", "f\"", "t\n", "filename"},
                        {"a", "f\r", "t", "filename"},
                        {"a", "f", "t\nX: 1", "media_type"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MultipartForm f = fixed("B");
    auto s = f.add_file(c.name, c.filename, c.media_type, "data");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), core::ErrorKind::InvalidArgument);
    EXPECT_EQ(s.error().message(), std::string("invalid multipart ") + c.label +
                                       ": must not contain '\"', CR, LF or NUL");
    // Nothing of the refused section is written.
    EXPECT_EQ(std::move(f).finish().body, "--B--\r\n");
  }
  MultipartForm f = fixed("B");
  // add_text checks its name the same way, refusing an injected header line.
  EXPECT_FALSE(f.add_text("x\r\nInjected: 1", "v").ok());
}

// The two constructors use different boundary prefixes, and the WebKit-style boundary is 47
// characters, its 22-character prefix plus 25 more. Two forms from multipart_form_new must not
// share a boundary.
TEST(MultipartForm, FreshBoundariesDiffer) {
  MultipartBody a = multipart_form_new().finish();
  MultipartBody b = webkit_multipart_form().finish();
  EXPECT_EQ(a.boundary.rfind("----formdata-welko-", 0), 0u);
  EXPECT_EQ(b.boundary.rfind("----WebKitFormBoundary", 0), 0u);
  EXPECT_EQ(b.boundary.size(), 47u);
  EXPECT_NE(multipart_form_new().finish().boundary, multipart_form_new().finish().boundary);
}

}  // namespace
}  // namespace welko::providers::openai
