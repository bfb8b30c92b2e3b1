/*
 * Implements argument binding and conversion for the module's entry points. bind_args places the
 * positionals first, then matches keyword names against the signature, then lists the required
 * parameters still unset. Each failure builds the interpreter-style TypeError text and returns
 * false. The arg_* converters each check one bound value: wrong types go through fail_arg_type,
 * and a TypeError raised by the interpreter gets the argument's name prefixed by wrap_type_error,
 * while other errors pass through unchanged.
 */
#include "python/arg_binder.hpp"

#include <string>

#include "python/py_ref.hpp"

namespace welko::python {

namespace {

void append_int(std::string& s, long long v) { s += std::to_string(v); }

// Rewrites a pending TypeError as "argument '{}': {}"; any other error stays as it is.
void wrap_type_error(const char* name) {
  // Only a TypeError is rewritten, so an OverflowError from an integer conversion keeps its own
  // type and text.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing turns the value into an exception instance, so its str() gives the message text.
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
  std::string msg = "argument '";
  msg += name;
  msg += "': ";
  PyRef text = PyRef::steal(v ? PyObject_Str(v.get()) : nullptr);
  if (text) {
    if (auto s = str_view(text.get())) msg += *s;
  }
  // Also clears any error left by a failed str() or UTF-8 conversion above; in that case the new
  // message is only the "argument 'name': " prefix.
  PyErr_Clear();
  PyErr_SetString(PyExc_TypeError, msg.c_str());
}

}  // namespace

std::string type_name(PyObject* value) {
  PyRef name = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__qualname__"));
  if (name) {
    if (auto v = str_view(name.get())) return std::string(*v);
  }
  // A missing or non-str __qualname__ falls back to "object", clearing the lookup's error so the
  // caller can set its own TypeError.
  PyErr_Clear();
  return "object";
}

bool fail_arg_type(const char* name, const char* expected, PyObject* value) {
  std::string msg = "argument '";
  msg += name;
  msg += "': expected ";
  msg += expected;
  msg += ", not ";
  msg += type_name(value);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

std::optional<std::string_view> str_view(PyObject* str) {
  Py_ssize_t size = 0;
  // The UTF-8 form is cached on the str object, so the view stays valid as long as that object
  // lives.
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<std::size_t>(size));
}

bool bind_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  // Slots start as nullptr so the duplicate and missing checks below can tell an unset parameter
  // from a given one.
  for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
  Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  // Example: anthropic() called with 4 positionals (count 3, required 2) raises "anthropic() takes
  // from 2 to 3 positional arguments but 4 were given".
  if (npos > sig.count) {
    std::string msg = sig.display;
    if (sig.required == sig.count) {
      msg += " takes ";
      append_int(msg, sig.count);
    } else {
      msg += " takes from ";
      append_int(msg, sig.required);
      msg += " to ";
      append_int(msg, sig.count);
    }
    msg += " positional arguments but ";
    append_int(msg, npos);
    msg += npos == 1 ? " was given" : " were given";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  // PyTuple_GetItem returns borrowed references, so out owns nothing.
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      int index = -1;
      // A non-str key leaves index at -1 and is reported as an unexpected keyword argument.
      if (PyUnicode_Check(key)) {
        for (int i = 0; i < sig.count; ++i) {
          if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
            index = i;
            break;
          }
        }
      }
      if (index < 0) {
        std::string msg = sig.display;
        msg += " got an unexpected keyword argument '";
        PyRef text = PyRef::steal(PyObject_Str(key));
        // If the key's str() or its UTF-8 form fails, that error stands in place of the TypeError.
        if (!text) return false;
        auto s = str_view(text.get());
        if (!s) return false;
        msg += *s;
        msg += "'";
        PyErr_SetString(PyExc_TypeError, msg.c_str());
        return false;
      }
      // Catches a keyword naming a parameter already filled positionally, as in anthropic('k',
      // api_key='x').
      if (out[index] != nullptr) {
        std::string msg = sig.display;
        msg += " got multiple values for argument '";
        msg += sig.names[index];
        msg += "'";
        PyErr_SetString(PyExc_TypeError, msg.c_str());
        return false;
      }
      out[index] = value;
    }
  }

  int missing[kMaxParams];
  int nmissing = 0;
  // Only the first `required` slots are checked; an optional slot left nullptr is handled by its
  // converter.
  for (int i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) missing[nmissing++] = i;
  }
  if (nmissing > 0) {
    std::string msg = sig.display;
    msg += " missing ";
    append_int(msg, nmissing);
    msg += nmissing == 1 ? " required positional argument: " : " required positional arguments: ";
    // Trace for three missing names a, b, c: "'a'", then ", 'b'", then ", and 'c'"; for two it
    // gives "'a' and 'b'".
    for (int k = 0; k < nmissing; ++k) {
      if (k != 0) {
        if (nmissing > 2) msg += ',';
        msg += k == nmissing - 1 ? " and " : " ";
      }
      msg += '\'';
      msg += sig.names[missing[k]];
      msg += '\'';
    }
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  return true;
}

bool arg_str(const char* name, PyObject* value, std::string_view& out) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    // An absent value is reported as NoneType, as if None had been passed.
    return fail_arg_type(name, "str", value ? value : Py_None);
  }
  auto s = str_view(value);
  if (!s) {
    // A str holding lone surrogates has no UTF-8 form; the UnicodeEncodeError raised for it is not
    // a TypeError and passes through unchanged.
    wrap_type_error(name);
    return false;
  }
  out = *s;
  return true;
}

bool arg_opt_str(const char* name, PyObject* value, std::optional<std::string_view>& out) {
  // None and absence both give nullopt, so an explicit base_url=None behaves like the default.
  if (value == nullptr || value == Py_None) {
    out.reset();
    return true;
  }
  std::string_view s;
  if (!arg_str(name, value, s)) return false;
  out = s;
  return true;
}

bool arg_bool(const char* name, PyObject* value, bool& out) {
  // Absent leaves out untouched, so the caller's initial value acts as the default.
  if (value == nullptr) return true;
  // Identity comparison with the two singletons: 1, 0 and other truthy or falsy objects are
  // refused.
  if (value == Py_True) {
    out = true;
    return true;
  }
  if (value == Py_False) {
    out = false;
    return true;
  }
  return fail_arg_type(name, "bool", value);
}

bool arg_u64(const char* name, PyObject* value, std::uint64_t& out) {
  // PyNumber_Index accepts an int or any object with __index__; a float fails here with a
  // TypeError that then gets the argument's name.
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) {
    wrap_type_error(name);
    return false;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // -1 is also a valid conversion result, so PyErr_Occurred decides; a negative int raises
  // OverflowError, which is left as it is.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    wrap_type_error(name);
    return false;
  }
  out = v;
  return true;
}

bool arg_i64(const char* name, PyObject* value, std::int64_t& out) {
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) {
    wrap_type_error(name);
    return false;
  }
  long long v = PyLong_AsLongLong(index.get());
  // Same sentinel check as arg_u64; a value outside the signed 64-bit range raises OverflowError,
  // which is left as it is.
  if (v == -1 && PyErr_Occurred()) {
    wrap_type_error(name);
    return false;
  }
  out = v;
  return true;
}

bool arg_bytes(const char* name, PyObject* value, std::string_view& out) {
  // A bytearray or other buffer object is refused; only bytes and its subclasses pass
  // PyBytes_Check.
  if (value == nullptr || !PyBytes_Check(value)) {
    return fail_arg_type(name, "bytes", value ? value : Py_None);
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(value, &data, &size) != 0) return false;
  // The view borrows the bytes object's own buffer without copying it.
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

}  // namespace welko::python
