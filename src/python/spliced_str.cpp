#include "python/spliced_str.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/byte_scan.hpp"
#include "core/text/utf8.hpp"

namespace welko::python {

namespace {

PyObject* str_of(const char* p, const char* e) {
  return PyUnicode_FromStringAndSize(p, static_cast<Py_ssize_t>(e - p));
}

PyObject* str_of(std::string_view s) { return str_of(s.data(), s.data() + s.size()); }

// The end of the slice of at most kSplicedSliceBytes from `p`: moved back to the start of a UTF-8
// sequence, so that each slice decodes on its own. Bytes that are not UTF-8 may leave no such start
// in reach: the slice is then cut anywhere, and decoding it fails as the whole text would.
const char* slice_end(const char* p, const char* e) {
  const std::size_t cut =
      core::truncate_at_char_boundary(std::string_view(p, e - p), kSplicedSliceBytes);
  return cut > 0 ? p + cut : p + std::min<std::size_t>(e - p, kSplicedSliceBytes);
}

struct ByteScan {
  bool needs_escape = false;  // a byte the writer escapes
  unsigned char max = 0;      // the largest byte: tells the widest kind of character (UTF-8)
};

// One pass over a long string for both answers (a reply of megabytes is read once here).
ByteScan scan_bytes(std::string_view s) {
  const char* p = s.data();
  const char* e = p + s.size();
  unsigned marks = 0;
  unsigned char max = 0;
#if defined(__SSE2__)
  __m128i vmax = _mm_setzero_si128();
  for (; e - p >= 16; p += 16) {
    vmax = _mm_max_epu8(vmax, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    marks |= core::json::detail::block_marks<false>(p);
  }
  alignas(16) unsigned char lanes[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), vmax);
  for (unsigned char b : lanes) max = std::max(max, b);
#endif
  for (; p < e; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    max = std::max(max, c);
    marks |= core::json::detail::is_special<false>(c) ? 1u : 0u;
  }
  return ByteScan{marks != 0, max};
}

// The smallest lead byte of a character of the widest kind present, given the largest byte of
// valid UTF-8: any non-ASCII (Latin-1), from U+0100 (two bytes from 0xC4; three-byte sequences),
// or beyond the BMP (four bytes). Continuation bytes (0x80-0xBF) only reach the first threshold,
// where the lead comes first anyway.
unsigned char widest_lead(unsigned char max) {
  return max >= 0xF0 ? 0xF0 : max >= 0xC4 ? 0xC4 : 0x80;
}

// The byte just past the first character whose lead is `lead` or above and lies in [p, reach);
// null if none. The character itself may end past `reach` (never past `e`).
const char* past_first_at_least(const char* p, const char* reach, const char* e,
                                unsigned char lead) {
  for (; p < reach; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= lead) {
      const auto n = static_cast<std::ptrdiff_t>(core::utf8_lead_length(c));
      return p + std::min(n, e - p);
    }
  }
  return nullptr;
}

Py_ssize_t code_points(std::string_view s) {
  Py_ssize_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

bool SplicedStrBuilder::append_piece(PyObject* piece) {
  if (piece == nullptr) return false;
  // Resizes acc_ in place (a str of the same or a narrower kind). On failure acc_ is dropped and
  // set to null.
  PyUnicode_Append(&acc_, piece);
  Py_DECREF(piece);
  return acc_ != nullptr;
}

bool SplicedStrBuilder::move_to_own_mapping() {
  const Py_ssize_t length = PyUnicode_GetLength(acc_);
  if (PyUnicode_Resize(&acc_, kOwnMappingChars) != 0) {
    // Only the place is lost: the str is unchanged and grows where it is.
    PyErr_Clear();
    return true;
  }
  // The characters past `length` were never written: cut off at once (the mapping shrinks).
  return PyUnicode_Resize(&acc_, length) == 0;
}

bool SplicedStrBuilder::append_utf8(const char* p, const char* e) {
  while (p < e) {
    const char* end = slice_end(p, e);
    if (!append_piece(str_of(p, end))) return false;
    p = end;
  }
  return true;
}

bool SplicedStrBuilder::append_text(std::size_t index, std::size_t from) {
  const std::string_view t = text_.texts[index];
  const char* p = t.data() + from;
  const char* e = t.data() + t.size();
  std::string escaped;
  while (p < e) {
    const char* end = slice_end(p, e);
    if (escaped_[index]) {
      escaped.clear();
      core::json::write_escaped_chars(escaped, std::string_view(p, end - p));
      if (!append_utf8(escaped.data(), escaped.data() + escaped.size())) return false;
    } else if (!append_piece(str_of(p, end))) {
      return false;
    }
    p = end;
  }
  return true;
}

bool SplicedStrBuilder::append_copy(const Placed& placed) {
  const Py_ssize_t end = placed.start + placed.length;
  for (Py_ssize_t from = placed.start; from < end; from += kSplicedCopyChars) {
    // A new str (acc_ keeps its only reference): the range never covers the whole of acc_.
    if (!append_piece(PyUnicode_Substring(acc_, from, std::min(end, from + kSplicedCopyChars)))) {
      return false;
    }
  }
  return true;
}

bool SplicedStrBuilder::append_hole(std::size_t hole) {
  const core::json::SplicedJson::Hole& h = text_.holes[hole];
  // A hole sits between two quotes, so no piece of glue ends inside a UTF-8 sequence.
  if (!append_utf8(text_.glue.data() + glue_from_, text_.glue.data() + h.at)) return false;
  glue_from_ = h.at;
  Placed& placed = placed_[h.text];
  if (placed.start >= 0) return append_copy(placed);
  const Py_ssize_t start = PyUnicode_GetLength(acc_);
  if (!append_text(h.text, 0)) return false;
  placed = Placed{start, PyUnicode_GetLength(acc_) - start};
  return true;
}

// The glue before the first hole and the first long string (always texts[0]) up to the first
// character of the result's widest kind, as one str; then the rest of that string. Sets
// join_whole_ instead when that character is not found in reach.
bool SplicedStrBuilder::start_with_first_piece(unsigned char max) {
  const core::json::SplicedJson::Hole& h = text_.holes[0];
  const std::string_view prefix(text_.glue.data(), h.at);
  const std::string_view first = text_.texts[0];
  std::size_t cut = 0;  // bytes of `first` in the first piece
  if (max >= 0x80) {
    const unsigned char lead = widest_lead(max);
    const char* prefix_end = prefix.data() + prefix.size();
    if (past_first_at_least(prefix.data(), prefix_end, prefix_end, lead) == nullptr) {
      const char* reach = first.data() + std::min(first.size(), kMaxFirstPieceBytes);
      const char* past =
          past_first_at_least(first.data(), reach, first.data() + first.size(), lead);
      if (past == nullptr) {
        join_whole_ = true;
        return true;
      }
      cut = static_cast<std::size_t>(past - first.data());
    }
  }
  std::string piece(prefix);
  if (escaped_[0]) {
    core::json::write_escaped_chars(piece, first.substr(0, cut));
  } else {
    piece.append(first.substr(0, cut));
  }
  acc_ = str_of(piece);
  if (acc_ == nullptr) return false;
  // The whole result's UTF-8 bytes before escaping: a bound of its code points within a few.
  std::size_t total = text_.glue.size();
  for (const core::json::SplicedJson::Hole& hole : text_.holes)
    total += text_.texts[hole.text].size();
  if (total >= kOwnMappingMinBytes && !move_to_own_mapping()) return false;
  glue_from_ = h.at;
  next_hole_ = 1;
  const Py_ssize_t start = code_points(prefix);
  if (!append_text(0, cut)) return false;
  placed_[0] = Placed{start, PyUnicode_GetLength(acc_) - start};
  return true;
}

bool SplicedStrBuilder::append_first_uses() {
  const std::size_t count = text_.texts.size();
  if (count == 0) return true;
  unsigned char max = scan_bytes(text_.glue).max;
  escaped_.assign(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    const ByteScan s = scan_bytes(text_.texts[i]);
    escaped_[i] = s.needs_escape;
    max = std::max(max, s.max);
  }
  placed_.assign(count, Placed{});
  if (!start_with_first_piece(max)) return false;
  if (join_whole_) {
    whole_strs_.reserve(count);
    std::string escaped;
    for (std::size_t i = 0; i < count; ++i) {
      std::string_view t = text_.texts[i];
      if (escaped_[i]) {
        escaped.clear();
        escaped.reserve(t.size() + (t.size() >> 6) + 16);
        core::json::write_escaped_chars(escaped, t);
        t = escaped;
      }
      whole_strs_.push_back(PyRef::steal(str_of(t)));
      if (!whole_strs_.back()) return false;
    }
    return true;
  }
  // The texts are numbered in order of first use: the last one's first hole ends this step.
  for (std::size_t hole = 0; text_.holes[hole].text != count - 1;) {
    hole = next_hole_++;
    if (!append_hole(hole)) return false;
  }
  return true;
}

PyObject* SplicedStrBuilder::join_whole() {
  const std::string_view glue = text_.glue;
  PyRef pieces = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(2 * text_.holes.size() + 1)));
  if (!pieces) return nullptr;
  Py_ssize_t i = 0;
  std::size_t from = 0;
  auto add = [&](PyObject* item) {
    if (item == nullptr) return false;
    PyList_SetItem(pieces.get(), i++, item);  // steals, also on failure
    return true;
  };
  for (const core::json::SplicedJson::Hole& h : text_.holes) {
    if (!add(str_of(glue.substr(from, h.at - from)))) return nullptr;
    PyObject* s = whole_strs_[h.text].get();
    Py_INCREF(s);
    add(s);
    from = h.at;
  }
  if (!add(str_of(glue.substr(from)))) return nullptr;
  PyRef empty = PyRef::steal(PyUnicode_FromStringAndSize("", 0));
  if (!empty) return nullptr;
  return PyUnicode_Join(empty.get(), pieces.get());
}

PyObject* SplicedStrBuilder::finish() {
  const std::string_view glue = text_.glue;
  // The common small result: one decode of the whole text.
  if (text_.holes.empty()) return str_of(glue);
  if (join_whole_) return join_whole();
  for (; next_hole_ < text_.holes.size(); ++next_hole_) {
    if (!append_hole(next_hole_)) return nullptr;
  }
  if (!append_utf8(glue.data() + glue_from_, glue.data() + glue.size())) return nullptr;
  return std::exchange(acc_, nullptr);
}

}  // namespace welko::python
