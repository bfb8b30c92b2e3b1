#pragma once
// Turning a spliced JSON text (core::json::SplicedJson) into one Python str without ever holding
// the whole text as UTF-8: each distinct long string becomes a str once, and the interpreter joins
// those with the glue. For a reply of N bytes written three times into a result, the process then
// holds at most the N-byte str and the 3N-byte result beside each other, where writing the text
// whole and decoding it held 3N of UTF-8 and 3N of str; the escaping and decoding are done once
// instead of three times.
//
// Two steps, so that the caller can drop the records that the texts point into in between. Both
// need the interpreter lock.

#include <vector>

#include "core/json/json_writer.hpp"
#include "python/py_ref.hpp"

namespace welko::python {

// A str of each of `text.texts`, escaped for JSON, into `strs` (new references, in order).
// False with the Python error set (a text that is not UTF-8 raises UnicodeDecodeError).
bool make_spliced_strs(const core::json::SplicedJson& text, std::vector<PyRef>& strs);

// The whole text as a new str: the glue with `strs` in its holes. Reads `text.glue` and
// `text.holes` only (the records behind `text.texts` may be gone). Null with the Python error set.
PyObject* join_spliced(const core::json::SplicedJson& text, const std::vector<PyRef>& strs);

}  // namespace welko::python
