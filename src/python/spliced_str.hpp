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
#include "core/runtime/prefault.hpp"
#include "python/py_ref.hpp"

namespace welko::python {

// Characters per appended piece, for a result in the heap: a piece of a long string's first use is
// decoded (after escaping) from that many UTF-8 bytes, one of a later use copied from the result.
// Every piece's str is freed before the next is made, so the heap pages the pieces touch (1 MiB,
// reused piece after piece) stay with the process; with 64 KiB pieces the resizes cost a quarter
// of the time of building a 150 MB result.
inline constexpr std::size_t kSplicedPieceChars = std::size_t{1} << 20;
// A result in a mapping of its own grows by an mremap per piece, and its pages are asked to be
// huge pages (2 MiB). A huge page backs only a range that lies wholly inside the mapping when it is
// first written, and the mapping ends where the characters do: a piece that ended inside a range
// would have the rest of that range in small pages. So each piece is cut to end just short of a
// huge page boundary (by the slack below, which the str's header and terminator, and the
// allocator's, stay within), at least kMinPieceBytes on: 1 to 3 MiB. A decoded piece of non-ASCII
// text holds fewer characters than its bytes and ends short of the boundary; it costs only time.
// Measured on the 150 MB result of a 50 MB reply: 230 ms a call with 1 MiB pieces in small pages;
// 105 ms with 8 MiB pieces, most of each in huge pages, but 8 MiB more at the peak for the piece's
// own str; 110-120 ms with the cut pieces, and at most 3 MiB more.
inline constexpr std::uintptr_t kHugePageBytes = std::uintptr_t{2} << 20;
inline constexpr std::uintptr_t kMinPieceBytes = std::uintptr_t{1} << 20;
inline constexpr std::uintptr_t kPieceSlackBytes = 2048;
// The str's header before its characters, within a few bytes for any version and kind.
inline constexpr std::uintptr_t kStrHeaderBytes = 64;
// The result's size (its UTF-8 bytes, at most) from which it is given a mapping of its own: glibc's
// largest dynamic mmap threshold, past which its blocks are mappings anyway.
inline constexpr std::size_t kOwnMappingMinBytes = core::kOwnMappingBytes;
// The size (in code points) the result is first resized to and then cut back from, so that its
// block is a mapping of its own: at least glibc's largest dynamic mmap threshold (32 MiB) in bytes
// for every kind. The pages past the kept characters are never touched. One more than a round
// size, so that the str's header and the allocator's fit in the mapping's last page whatever the
// kind: (kOwnMappingChars + 1) * kind bytes from the str's start end in the mapping's last page.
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
  bool move_to_own_mapping(int kind);
  // The next piece's size in characters (for a decoded piece, in UTF-8 bytes: at most as many).
  std::size_t piece_chars() const;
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
  bool own_mapping_ = false;  // see kHugePageBytes
  int kind_ = 1;              // the result's bytes per character, once it has its own mapping
  // The other path: each long string's whole escaped str, joined with the glue by finish().
  bool join_whole_ = false;
  std::vector<PyRef> whole_strs_;
};

}  // namespace welko::python
