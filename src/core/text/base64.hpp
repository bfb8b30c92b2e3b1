#pragma once
// Standard Base64 (RFC 4648: "+/" alphabet, "=" padding), the form every service takes inline
// image and file bytes in. Pure; callable from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace welko::core {

// Appends the Base64 text of the `size` bytes at `data` to `out`.
void append_base64(std::string& out, const std::uint8_t* data, std::size_t size);

// The Base64 text of the bytes.
std::string base64_encode(const std::uint8_t* data, std::size_t size);
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict decoding: the length must be a multiple of 4, padding only at the end and canonical
// (unused bits zero). Failures: InvalidArgument with the decoder's description, e.g. "invalid
// character '!' at offset 3", "invalid length 5", "invalid padding". The caller adds its prefix.
Result<std::string> base64_decode(std::string_view text);
// The same decoding into a byte vector (replacing its content), without an intermediate copy.
Status base64_decode_bytes(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace welko::core
