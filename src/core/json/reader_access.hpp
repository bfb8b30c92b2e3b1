#pragma once
// The JSON reader's internals, shared by its files (json_reader.cpp, reader_*.cpp): the constants,
// the number form, and ReaderAccess, the one friend of Reader whose static functions do all the
// work on a reader's state. The token functions that every file calls in its loops are inline, in
// reader_tokens.hpp; include that, not this. Not part of the public interface.

#include <string.h>  // memrchr

#include "core/json/json_reader.hpp"

#include <algorithm>
#include <bit>
#include <boost/json/value.hpp>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/json/byte_scan.hpp"
#include "core/json/json_tree.hpp"
#include "core/json/read_messages.hpp"
#include "core/text/utf8.hpp"

namespace welko::core::json {

// Nesting budget: the 128th level of arrays and objects fails, so 127 levels read.
inline constexpr int kMaxDepth = 128;
// Structs use one bit per field to find repeated members.
inline constexpr std::size_t kMaxFields = 64;

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Line (1-based) and column (bytes before `index` on its line) of a byte offset. Error path only.
inline Position position_of(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  const char* b = text.data();
  const void* nl = index ? memrchr(b, '\n', index) : nullptr;
  const std::size_t start = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - b) + 1 : 0;
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(b, b + start, '\n'));
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  return {static_cast<std::uint32_t>(std::min(line, kMax)),
          static_cast<std::uint32_t>(std::min(index - start, kMax))};
}

// A JSON number as read: non-negative integers unsigned, negative integers signed, the rest
// (fractions, exponents, "-0", integers beyond 64 bits) floating point.
struct Num {
  enum Kind : std::uint8_t { U, I, F } kind = U;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

inline std::string describe(const Num& n) {
  switch (n.kind) {
    case Num::U:
      return unexpected_unsigned(n.u);
    case Num::I:
      return unexpected_signed(n.i);
    case Num::F:
      break;
  }
  return unexpected_float(n.d);
}

// Whether a number text that std::from_chars found out of range is too large (rather than too
// close to zero): the decimal exponent of its first significant digit is positive.
inline bool magnitude_positive(const char* p, const char* e) {
  if (p < e && *p == '-') ++p;
  while (p < e && *p == '0') ++p;
  std::int64_t mag = 0;
  bool significant = false;
  while (p < e && is_digit(*p)) {
    ++mag;
    significant = true;
    ++p;
  }
  if (p < e && *p == '.') {
    ++p;
    while (p < e && is_digit(*p)) {
      if (!significant) {
        if (*p == '0') {
          --mag;
        } else {
          significant = true;
        }
      }
      ++p;
    }
  }
  if (!significant) return false;
  std::int64_t exp = 0;
  bool neg = false;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < e && (*p == '+' || *p == '-')) neg = *p++ == '-';
    while (p < e && is_digit(*p)) {
      if (exp < 1'000'000'000) exp = exp * 10 + (*p - '0');
      ++p;
    }
  }
  return mag + (neg ? -exp : exp) > 0;
}

struct ReaderAccess {
  // ---- failures (inline, reader_tokens.hpp) ----
  static bool set_error(Reader& r, std::string message, bool data, std::optional<Position> at);
  static std::string_view text(const Reader& r);
  static std::size_t offset(const Reader& r);
  // Where a failure raised now is reported.
  static std::optional<Position> here(const Reader& r);
  // A syntax failure at the cursor (after what was consumed).
  static bool err(Reader& r, std::string_view m);
  // A syntax failure at the byte under the cursor (counted in the column).
  static bool peek_err(Reader& r, std::string_view m);
  static bool data(Reader& r, std::string m);
  static bool adopt(Reader& r, Reader& sub);

  // ---- text: tokens (inline, reader_tokens.hpp; text_invalid_type and text_skip in
  // reader_text.cpp) ----
  static void skip_ws(Reader& r);
  // First byte of the next value (whitespace skipped, a pending `:` read); -1 at the end of the
  // text; -2 after a failure.
  static int begin_value(Reader& r);
  // The rest of a literal after its first byte.
  static bool ident(Reader& r, std::string_view rest);
  // Advances over bytes that need no attention inside a string: stops at '"', '\\', a control
  // character or the end. With kCheckUtf8, a bad UTF-8 sequence sets `bad` and is passed over
  // (reported once the string is closed, so that a truncated text reports the truncation).
  template <bool kCheckUtf8>
  static const char* scan_plain(const char* p, const char* e, bool& bad);
  // Four hex digits of a \u escape at `p`.
  static bool hex4(Reader& r, const char*& p, std::uint32_t& out);
  // One escape, `p` just after the backslash. Decoded into `s` when kDecode; otherwise only its
  // syntax is checked (skipped strings: surrogates are not paired, as nothing reads them).
  template <bool kDecode>
  static bool escape(Reader& r, const char*& p, std::string& s);
  // A string with the cursor on its opening quote. kDecode: UTF-8 checked, escapes decoded, the
  // result in `out` (a view into the text, or into the scratch buffer when it had escapes).
  // Otherwise only skipped.
  template <bool kDecode>
  static bool string(Reader& r, std::string_view& out);
  // A number with the cursor on '-' or a digit. Without kConvert only its syntax is checked (a
  // skipped number's range does not matter).
  template <bool kConvert = true>
  static bool number(Reader& r, Num& n);
  // Describes the next text value for an invalid-type failure (consuming a scalar, as the
  // position then shows) and raises the failure.
  static bool text_invalid_type(Reader& r, std::string_view expected);
  // Enters an array or object whose opening byte is under the cursor.
  static bool enter(Reader& r);
  // Skips one text value, checking its syntax. Iterative with an explicit stack, so skipped
  // values have no nesting limit and cost no native stack.
  static bool text_skip(Reader& r);
  // Whether `s` was decoded into the scratch buffer (so the next read may overwrite it).
  static bool in_scratch(const Reader& r, std::string_view s);
  // A view that stays valid as long as `t`: text views as they are, decoded strings copied in.
  static std::string_view stable(const Reader& r, Tree& t, std::string_view s);

  // ---- readers over any source (json_reader.cpp) ----
  static bool read_num(Reader& r, Num& n, std::string_view expected);
  template <class T>
  static bool read_unsigned(Reader& r, T& out, std::string_view expected);
  template <class T>
  static bool read_signed(Reader& r, T& out, std::string_view expected);
  static bool read_double(Reader& r, double& out, std::string_view expected);

  // ---- any JSON value (reader_values.cpp) ----
  static void set_num(boost::json::value& out, const Num& n);
  static bool text_value(Reader& r, boost::json::value& out);
  static void tree_value(const Tree& t, std::uint32_t i, boost::json::value& out);

  // ---- buffering into a tree (reader_tree.cpp) ----
  static std::uint32_t push(Tree& t, NodeKind kind, std::string_view key);
  static void close(Tree& t, std::uint32_t idx);
  static void set_node_num(Node& node, const Num& n);
  static bool text_tree(Reader& r, Tree& t, std::string_view key);
  // Buffers a parsed value; strings stay views into it. `depth` guards the native stack against
  // values built by hand deeper than anything the parser accepts.
  static bool value_tree(Reader& r, const boost::json::value& v, Tree& t, std::string_view key,
                         int depth);
  // Copies the subtree at `i` of `from` (views shared), under `key`.
  static void copy_tree(const Tree& from, std::uint32_t i, Tree& t, std::string_view key);
  // A reader over `t` whose failures are reported where `r` stands now.
  static Reader sub_reader(const Reader& r, const Tree& t, std::uint32_t node);

  // ---- unions (reader_unions.cpp; buffer_member in reader_tree.cpp) ----
  // Describes a value or node (for the non-text sources).
  static std::string describe_current(const Reader& r);
  // The string of a variant identifier, from any source (no index).
  static bool identifier_name(Reader& r, std::string_view& name);
  // A variant name read where a variant identifier is expected: a string from any source; in a
  // tree, also a non-negative integer taken as the index (when `allow_index`). `name_of(i)` gives
  // the i-th of `count` names.
  template <class NameOf>
  static bool variant_identifier(Reader& r, std::size_t count, NameOf name_of, std::size_t& out,
                                 bool allow_index);
  // The tag of an internally tagged union; with a catch-all, unknown tags select variants.size().
  template <class NameOf>
  static bool tag_identifier(Reader& r, const TaggedDesc& desc, NameOf name_of, std::size_t& out);
  template <class NameOf>
  static bool find_variant(Reader& r, std::size_t count, NameOf name_of, std::string_view name,
                           std::size_t& out);
  static bool unit_content(Reader& r);
  static bool read_enum(Reader& r, const EnumDesc& desc, std::size_t& variant,
                        FnRef<bool(Reader&, std::size_t)> content);
  static bool read_tagged(Reader& r, const TaggedDesc& desc,
                          FnRef<bool(Reader&, std::size_t)> content);
  // Buffers the value the reader stands at into `t`, under `key`.
  static bool buffer_member(Reader& r, Tree& t, std::string_view key);
  static bool read_untagged(Reader& r, std::string_view name,
                            std::initializer_list<FnRef<bool(Reader&)>> alternatives);

  // ---- containers (reader_containers.cpp) ----
  // Opens an object (`Object`) or an array on any source; on another type fails with the
  // invalid-type text naming `expected`. Objects and arrays differ only in their bracket and in
  // where a parsed value keeps its members.
  template <bool Object>
  static bool begin_container(Reader& r, Iter& it, std::string_view expected);
  // Moves a text cursor past the separator before the next member (`Object`) or element. False
  // with `it.done` set after the closing bracket, false with the error set on bad text; true with
  // the cursor on the next member's first byte.
  template <bool Object>
  static bool text_step(Reader& r, Iter& it);
  // Counts off one member or element of a parsed value or buffered tree; false with `it.done` set
  // once none is left.
  static bool take_slot(Iter& it);
};

}  // namespace welko::core::json
