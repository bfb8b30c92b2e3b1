#pragma once
// Turning a spliced JSON text (core::json::SplicedJson) into one Python str without ever holding
// the whole text as UTF-8, nor, in the usual case, a long string as a str of its own beside the
// result.
//
// The result grows in place (PyUnicode_Append resizes its left operand when that is the only
// reference and the piece is not of a wider kind), by pieces of bounded size: the glue, each long
// string's first use decoded (and escaped) slice by slice straight from the records, and every
// later use copied slice by slice from the result itself. For a reply of N bytes written three
// times into a result, the process holds the records and the result up to the reply's last first
// use, and after that only the 3N result. The escaping and decoding are done once.
//
// Traps this is built around (glibc):
// - A heap block that cannot grow where it is moves and is copied, and the heap pages it leaves
//   stay resident; a block of its own mapping grows by mremap without a copy, but every page of a
//   fresh mapping is faulted in and cleared, and given back when the str is freed. A result of at
//   least kOwnMappingMinBytes is therefore moved into a mapping of its own while it is a few bytes
//   long (see kOwnMappingChars). A smaller one grows in the heap, at its top where it grows in
//   place: the pages a freed result leaves there are the next one's, already mapped (measured on
//   a 15 MB result of a 5 MB reply: 9 ms a call against 20-30 ms in a fresh mapping each time).
// - A str of a narrower kind than a piece is copied whole into a new str when the piece is
//   appended. The result is therefore given its final kind from its first piece: that piece runs
//   up to the first character of the widest kind. When that character lies further in than
//   kMaxFirstPieceBytes, or past the first long string, the pieces are instead made whole and
//   joined once (each long string's str beside the result: more memory, no repeated copies).
//
// Two steps, so that the caller can drop the records that the texts point into in between. Both
// need the interpreter lock. Whatever the path, the str is the one the whole text decodes to.

#include <Python.h>

#include <cstddef>
#include <vector>

#include "core/json/json_writer.hpp"
#include "python/py_ref.hpp"

namespace welko::python {

// UTF-8 bytes decoded (after escaping) per appended piece, and code points copied per piece for a
// later use of a long string. Every piece's str is freed before the next is made, so the heap pages
// the pieces touch (1 MiB, reused piece after piece) stay with the process; each append is a
// resize of the result (an mremap once it has its own mapping), and with 64 KiB pieces those
// resizes, with the mapping moved whenever it could not grow in place, cost a quarter of the
// time of building a 150 MB result.
inline constexpr std::size_t kSplicedSliceBytes = std::size_t{1} << 20;
inline constexpr Py_ssize_t kSplicedCopyChars = Py_ssize_t{1} << 20;
// The result's size (its UTF-8 bytes, at most) from which it is given a mapping of its own: glibc's
// largest dynamic mmap threshold, past which its blocks are mappings anyway.
inline constexpr std::size_t kOwnMappingMinBytes = std::size_t{32} << 20;
// The size (in code points) the result is first resized to and then cut back from, so that its
// block is a mapping of its own: at least glibc's largest dynamic mmap threshold (32 MiB) in bytes
// for every kind. The pages past the kept characters are never touched.
inline constexpr Py_ssize_t kOwnMappingChars = (Py_ssize_t{32} << 20) + 1;
// The longest first piece (in UTF-8 bytes) made to give the result its final kind.
inline constexpr std::size_t kMaxFirstPieceBytes = std::size_t{1} << 20;

class SplicedStrBuilder {
 public:
  // `text` must outlive the builder; its texts only until append_first_uses() returns.
  explicit SplicedStrBuilder(const core::json::SplicedJson& text) : text_(text) {}
  ~SplicedStrBuilder() { Py_XDECREF(acc_); }
  SplicedStrBuilder(const SplicedStrBuilder&) = delete;
  SplicedStrBuilder& operator=(const SplicedStrBuilder&) = delete;

  // Appends the text up to and including the first use of its last long string: the only part
  // that reads `text.texts`. Nothing to do for a text without long strings. False with the Python
  // error set (a text that is not UTF-8 raises UnicodeDecodeError).
  bool append_first_uses();

  // The whole text as a new str: appends the rest, reading only `text.glue` and `text.holes`
  // (the records behind `text.texts` may be gone). Null with the Python error set. Once.
  PyObject* finish();

 private:
  struct Placed {
    Py_ssize_t start = -1;  // code points into the result; -1 before the first use
    Py_ssize_t length = 0;
  };

  bool start_with_first_piece(unsigned char max);
  bool move_to_own_mapping();
  bool append_piece(PyObject* piece);  // steals `piece` (null: an error is set)
  bool append_utf8(const char* p, const char* e);
  bool append_text(std::size_t index, std::size_t from);
  bool append_copy(const Placed& placed);
  bool append_hole(std::size_t hole);
  PyObject* join_whole();

  const core::json::SplicedJson& text_;
  PyObject* acc_ = nullptr;  // the result so far (owned); null before the first piece
  std::vector<Placed> placed_;
  std::vector<bool> escaped_;  // per long string: whether it holds a byte to escape
  std::size_t next_hole_ = 0;
  std::size_t glue_from_ = 0;
  // The other path: each long string's whole escaped str, joined with the glue by finish().
  bool join_whole_ = false;
  std::vector<PyRef> whole_strs_;
};

}  // namespace welko::python
