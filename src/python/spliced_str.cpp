#include "python/spliced_str.hpp"

#include <string>
#include <string_view>

namespace welko::python {

namespace {

PyObject* str_of(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

}  // namespace

bool make_spliced_strs(const core::json::SplicedJson& text, std::vector<PyRef>& strs) {
  strs.clear();
  strs.reserve(text.texts.size());
  for (std::string_view t : text.texts) {
    PyRef s;
    if (core::json::needs_escape(t)) {
      std::string escaped;
      escaped.reserve(t.size() + (t.size() >> 6) + 16);
      core::json::write_escaped_chars(escaped, t);
      s = PyRef::steal(str_of(escaped));
    } else {
      // A text with nothing to escape is its own JSON form: decoded straight from the record.
      s = PyRef::steal(str_of(t));
    }
    if (!s) return false;
    strs.push_back(std::move(s));
  }
  return true;
}

PyObject* join_spliced(const core::json::SplicedJson& text, const std::vector<PyRef>& strs) {
  const std::string_view glue = text.glue;
  if (text.holes.empty()) return str_of(glue);
  PyRef pieces = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(2 * text.holes.size() + 1)));
  if (!pieces) return nullptr;
  Py_ssize_t i = 0;
  std::size_t from = 0;
  // A hole sits between two quotes, so no piece of glue ends inside a UTF-8 sequence.
  auto add = [&](PyObject* item) {
    if (item == nullptr) return false;
    PyList_SetItem(pieces.get(), i++, item);  // steals, also on failure
    return true;
  };
  for (const core::json::SplicedJson::Hole& h : text.holes) {
    if (!add(str_of(glue.substr(from, h.at - from)))) return nullptr;
    PyObject* s = strs[h.text].get();
    Py_INCREF(s);
    add(s);
    from = h.at;
  }
  if (!add(str_of(glue.substr(from)))) return nullptr;
  PyRef empty = PyRef::steal(PyUnicode_FromStringAndSize("", 0));
  if (!empty) return nullptr;
  return PyUnicode_Join(empty.get(), pieces.get());
}

}  // namespace welko::python
