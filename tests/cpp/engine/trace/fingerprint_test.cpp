#include "engine/trace/fingerprint.hpp"

#include <gtest/gtest.h>

#include "engine/trace/keyed_hash.hpp"
#include "support/json_text.hpp"

namespace welko::engine {
namespace {

TEST(KeyedHash, FixedVectors) {
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(static_cast<char>(i));
  EXPECT_EQ(hex128(hash128_keyed(0, sixteen)), "703e8c92276482456c85123b9c27a41a");
  EXPECT_EQ(hex128(hash128_keyed(0, "abc")), "7726cd9a48a84ac3b77a1abf7e97cb60");
  // The two lanes are the one-lane hash under the derived keys.
  const std::uint64_t k1 = fin64(7 ^ 0x243f6a8885a308d3ULL);
  const std::uint64_t k2 = fin64(k1 ^ 0x13198a2e03707344ULL);
  const Hash128 h = hash128_keyed(7, "some longer input of 31 bytes!!");
  EXPECT_EQ(h.hi, hash64_keyed(k1, "some longer input of 31 bytes!!"));
  EXPECT_EQ(h.lo, hash64_keyed(k2, "some longer input of 31 bytes!!"));
}

TEST(KeyedHash, ParseHex128Table) {
  struct Case {
    std::string text;
    Hash128 value;
  };
  const std::string d32 = "0123456789abcdefFEDCBA9876543210";
  const Hash128 v32{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
  const Case kCases[] = {
      {"+fF", {0, 255}}, {"-fF", {}},     {"", {}},           {"+", {}},
      {"-", {}},         {"12x4", {}},    {"++1", {}},        {d32, v32},
      {"0" + d32, v32},  {"1" + d32, {}}, {hex128(v32), v32},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_hex128(c.text), c.value);
  }
}

TEST(Fingerprint, Blocks) {
  FingerprintConfig cfg{4096, 42};
  const std::string a(4096, 'a');
  EXPECT_EQ(fingerprint_blocks(cfg, a).blocks.size(), 1u);
  EXPECT_TRUE(fingerprint_blocks(cfg, "").blocks.empty());
  auto two = fingerprint_blocks(cfg, a + "b");
  ASSERT_EQ(two.blocks.size(), 2u);
  EXPECT_EQ(two.len_bytes, 4097u);
  // Block 0 under fin(seed ^ 0), block 1 keyed by block 0's low half.
  EXPECT_EQ(two.blocks[0], hash128_keyed(fin64(42), a));
  EXPECT_EQ(two.blocks[1], hash128_keyed(fin64(42 ^ two.blocks[0].lo), "b"));
  EXPECT_EQ(two.whole, hash128_keyed(fin64(42 ^ 0x517cc1b727220a95ULL), a + "b"));
  // Shared prefix, shared leading block hashes.
  auto longer = fingerprint_blocks(cfg, a + std::string(5000, 'c'));
  auto other = fingerprint_blocks(cfg, a + std::string(5000, 'd'));
  EXPECT_EQ(longer.blocks[0], other.blocks[0]);
  EXPECT_NE(longer.blocks[1], other.blocks[1]);
}

TEST(Fingerprint, CanonicalBody) {
  struct Case {
    const char* body;
    const char* canonical;
  };
  static const Case kCases[] = {
      {R"({"a":1,"nonce":"x","timestamp":2,"requestId":3,"request_id":4,"b":[1.5,true]})",
       R"({"a":1,"b":[1.5,true]})"},
      {R"({"m":{"timestamp":1,"nonce":2,"request_id":3,"requestId":4}})",
       R"({"m":{"timestamp":1,"nonce":2}})"},
      {R"([{"request_id":1,"nonce":2}])", R"([{"nonce":2}])"},
      {R"({"Nonce":1,"b":2,"a":1})", R"({"Nonce":1,"b":2,"a":1})"},
      {R"("plain")", R"("plain")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const auto v = test::json(c.body);
    EXPECT_EQ(canonical_body_text(v), c.canonical);
    EXPECT_EQ(test::text(canonical_json(v)), c.canonical);
  }
  // Member order is kept, so reordering changes the fingerprint.
  EXPECT_NE(canonical_body_text(test::json(R"({"a":1,"b":2})")),
            canonical_body_text(test::json(R"({"b":2,"a":1})")));
}

}  // namespace
}  // namespace welko::engine
