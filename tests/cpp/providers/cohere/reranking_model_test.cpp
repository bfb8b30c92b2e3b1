#include "providers/cohere/reranking_model.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/json/json_reader.hpp"
#include "support/json_text.hpp"

namespace welko::providers::cohere {
namespace {

TEST(CohereRerankingResponse, ReaderForms) {
  struct Case {
    const char* reply;
    const char* expected;  // "index:score" of the one result, or the error text
  };
  static const Case kCases[] = {
      {R"({"results":[{"index":1,"relevance_score":2}],"id":null})", "1:2"},
      {R"({"results":[[3,0.5]],"id":"x","meta":{}})", "3:0.5"},
      {R"(["x",[{"index":0,"relevance_score":0.25}]])", "0:0.25"},
      {R"({"id":"x"})", "missing field `results`"},
      {R"({"results":[{"index":0}]})", "missing field `relevance_score`"},
      {R"({"results":[[1]]})",
       "invalid length 1, expected struct CohereRerankingResult with 2 "
       "elements"},
      {R"({"results":{}})", "invalid type: map, expected a sequence"},
      {R"("text")", "invalid type: string \"text\", expected struct CohereRerankingResponse"},
      {R"({"results":[{"index":-1,"relevance_score":0}]})",
       "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reply);
    auto parsed = core::json::parse_value(c.reply);
    ASSERT_TRUE(parsed.ok());
    auto reply = core::json::from_value<CohereRerankingResponse>(*parsed);
    std::string got;
    if (reply.ok()) {
      ASSERT_EQ(reply->results.size(), 1u);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%u:%g", reply->results[0].index,
                    reply->results[0].relevance_score);
      got = buf;
    } else {
      EXPECT_EQ(reply.error().kind(), core::ErrorKind::InvalidResponseData);
      got = reply.error().message();
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(CohereRerankingBody, MembersInOrder) {
  core::RerankingCallOptions options;
  options.query = "q";
  options.documents.value = core::RerankingDocuments::Object{
      {test::json(R"({"b":1,"a":[true,null]})"), test::json(R"("s")")}};
  options.top_n = 2;
  options.provider_options = test::json(
                                 R"({"cohere":{"priority":7,"maxTokensPerDoc":4294967296},
                                     "openai":{"priority":1}})")
                                 .as_object();
  std::vector<core::Warning> warnings;
  auto body = cohere_reranking_body("rerank-v3.5", options, warnings);
  // Values above u32 are sent as given: the service judges them.
  EXPECT_EQ(test::text(body),
            R"({"model":"rerank-v3.5","query":"q","documents":["{\"b\":1,\"a\":[true,null]}",)"
            R"("\"s\""],"top_n":2,"max_tokens_per_doc":4294967296,"priority":7})");
  ASSERT_EQ(warnings.size(), 1u);
  const auto* compat = std::get_if<core::Warning::Compatibility>(&warnings[0].value);
  ASSERT_NE(compat, nullptr);
  EXPECT_EQ(compat->feature, "object documents");
}

}  // namespace
}  // namespace welko::providers::cohere
