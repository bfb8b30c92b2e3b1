/*
 * Checks two parts of the image model. The first is the per-call image limit picked from the model
 * id. The second is how read_image_reply splits a reply's usage counts into per-image metadata
 * under an "openai" key, so that the shares add up to the reported totals.
 */
#include "providers/openai/image_model.hpp"

#include <gtest/gtest.h>

#include "support/json_text.hpp"

namespace welko::providers::openai {
namespace {

TEST(OpenAIImageModel, MaxImagesPerCall) {
  // Case matters in this table: the upper-case "GPT-IMAGE-1" gets 1, while lower-case gpt-image
  // ids such as "gpt-image-1-mini" or the unknown "gpt-image-7" get 10.
  const std::pair<const char*, std::uint32_t> cases[] = {{"dall-e-3", 1},
                                                         {"dall-e-2", 10},
                                                         {"gpt-image-7", 10},
                                                         {"gpt-image-1-mini", 10},
                                                         {"chatgpt-image-latest", 10},
                                                         {"chatgpt-image-1", 1},
                                                         {"GPT-IMAGE-1", 1}};
  for (const auto& [id, max] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(openai_max_images_per_call(id), max);
  }
}

TEST(OpenAIImageModel, TokenSharesAddUpToTheTotal) {
  core::ImageResult r;
  // Worked numbers: 100 image tokens over 3 images give 33, 33 and then 34 on the last. The 2 text
  // tokens give 0, 0 and then 2 on the last, so the remainder always lands on the final image and
  // each column sums to its total.
  read_image_reply(test::json(R"({"data":[{},{},{}],"usage":{"input_tokens_details":)"
                              R"({"image_tokens":100,"text_tokens":2}}})"),
                   r);
  EXPECT_EQ(test::text((*r.provider_metadata)["openai"]),
            R"({"images":[{"imageTokens":33,"textTokens":0},{"imageTokens":33,"textTokens":0},)"
            R"({"imageTokens":34,"textTokens":2}]})");
  // A usage object without counts still gives a usage record, every count absent.
  EXPECT_TRUE(r.usage && !r.usage->input_tokens && !r.usage->total_tokens);
}

}  // namespace
}  // namespace welko::providers::openai
