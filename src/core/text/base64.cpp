/*
 * Encodes bytes as standard Base64 and decodes it back strictly. Encoding packs each whole 3-byte
 * group into a 24-bit word and emits four alphabet characters, then pads a 1- or 2-byte tail with
 * '='. Both decoding entry points share one template. It checks the length, reads each 4-character
 * group through a compile-time reverse table, accepts '=' only at the end of the last group, and
 * refuses leftover bits that are not zero, so each byte string has exactly one accepted text.
 */
#include "core/text/base64.hpp"

#include <array>

#include "core/core_error.hpp"

namespace welko::core {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each of the 256 byte values maps to its 6-bit digit, or to -1 for every byte outside the
// alphabet, '=' included.
constexpr std::array<std::int8_t, 256> decode_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = decode_table();

// Printable ASCII is shown quoted and any other byte as two lower-case hex digits; for example,
// byte 0x80 at offset 3 gives "invalid character 0x80 at offset 3".
std::string describe_char(char c, std::size_t offset) {
  std::string s = "invalid character ";
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) {
    s += '\'';
    s += c;
    s += '\'';
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    s += "0x";
    s += kHex[u >> 4];
    s += kHex[u & 15];
  }
  return s + " at offset " + std::to_string(offset);
}

}  // namespace

void append_base64(std::string& out, const std::uint8_t* data, std::size_t size) {
  // Four characters are added per started 3-byte group, so 5 bytes reserve (5 + 2) / 3 * 4 = 8
  // more.
  out.reserve(out.size() + (size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            std::uint32_t{data[i + 2]};
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // The missing bytes of the tail stay zero in the word; the single byte 0x4D becomes "TQ==", and
  // two bytes give three characters and one '='.
  if (i < size) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (i + 1 < size) n |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  append_base64(out, data, size);
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes.data(), bytes.size());
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

namespace {

template <class Out>
Status decode_into(std::string_view text, Out& out) {
  // The length is checked before out is touched, so a bad length leaves out as it was.
  if (text.size() % 4 != 0) {
    return CoreError::invalid_argument("invalid length " + std::to_string(text.size()));
  }
  // Earlier content is replaced; a later failure returns with the groups decoded so far still in
  // out.
  out.clear();
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    if (last) {
      // Padding is looked for only in the final group; an '=' anywhere else reaches the table
      // lookup and fails as "invalid padding".
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Each padded slot adds six zero bits, so the bytes stay aligned at bits 16, 8 and 0.
      if (k >= 4 - pad) {
        v <<= 6;
        continue;
      }
      const std::int8_t d = kDecode[static_cast<unsigned char>(c)];
      if (d < 0) {
        if (c == '=') return CoreError::invalid_argument("invalid padding");
        return CoreError::invalid_argument(describe_char(c, i + k));
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // Canonical form: the bits beyond the last decoded byte must be zero.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) {
      // For example, "TR==" leaves 0x1000 in the low 16 bits and is refused, while "TQ==" leaves 0
      // there.
      return CoreError::invalid_argument("invalid padding");
    }
    // The first byte is always written; each '=' drops one byte, so pad 2 yields one byte and pad
    // 1 yields two.
    out.push_back(static_cast<typename Out::value_type>(v >> 16));
    if (pad < 2) out.push_back(static_cast<typename Out::value_type>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<typename Out::value_type>(v & 0xff));
  }
  return ok_status();
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  std::string out;
  WELKO_TRY_STATUS(decode_into(text, out));
  return out;
}

Status base64_decode_bytes(std::string_view text, std::vector<std::uint8_t>& out) {
  return decode_into(text, out);
}

}  // namespace welko::core
