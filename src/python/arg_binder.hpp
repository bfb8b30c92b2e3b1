#pragma once
// The one argument binder of every entry point. It binds positional and keyword arguments to a
// signature by the interpreter's rules and raises the TypeError texts the module promises
// (PyArg_ParseTupleAndKeywords words them differently):
//   "{} missing {} required positional {}: 'a', 'b', and 'c'"
//   "{} got an unexpected keyword argument '{}'"
//   "{} got multiple values for argument '{}'"
//   "{} takes {} positional arguments but {} {} given"
//   "{} takes from {} to {} positional arguments but {} {} given"
// where {} is the callable written "name()" or "Class.method()". The converters then raise
// "argument '{}': {}" for a value of the wrong type, in the interpreter's own words ("argument
// 'api_key': expected str, not NoneType"; an integer's "'NoneType' object cannot be interpreted as
// an integer"); other conversion failures (OverflowError, UnicodeEncodeError) pass through
// unchanged.
//
// Interpreter lock required throughout. Bound values are borrowed from the call's arguments and
// stay valid for the length of the call.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace welko::python {

struct Signature {
  const char* display;       // "openai()" or "Model.generate_text()"
  const char* const* names;  // parameter names in order
  int count;                 // number of parameters
  int required;              // the first `required` parameters must be given (they may accept None)
};

inline constexpr int kMaxParams = 8;

// Fills out[0..count) with borrowed references, nullptr where not given. Returns false with the
// TypeError set.
bool bind_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// A `str` parameter: only str is accepted. The view points into the str's cached UTF-8 form.
bool arg_str(const char* name, PyObject* value, std::string_view& out);
// A `str` parameter whose default is None (or that accepts None): absent or None give nullopt.
bool arg_opt_str(const char* name, PyObject* value, std::optional<std::string_view>& out);
// A `bool` parameter: only True and False. Absent keeps `out` (its default).
bool arg_bool(const char* name, PyObject* value, bool& out);
// An integer parameter: any object with `__index__`; out of range raises OverflowError unchanged.
bool arg_u64(const char* name, PyObject* value, std::uint64_t& out);

// A signed integer parameter: any object with `__index__`; out of range raises OverflowError.
bool arg_i64(const char* name, PyObject* value, std::int64_t& out);
// A `bytes` parameter (only bytes): a view of its buffer, valid while the argument lives.
bool arg_bytes(const char* name, PyObject* value, std::string_view& out);

// Raises TypeError "argument '{name}': expected {expected}, not {type of value}" and returns false:
// the text of every argument of the wrong type.
bool fail_arg_type(const char* name, const char* expected, PyObject* value);

// The qualified name of `value`'s type ("NoneType", "int", "Model"), as the interpreter's own
// messages write it.
std::string type_name(PyObject* value);

// The UTF-8 text of a str object, nullopt with the Python error set when it has none.
std::optional<std::string_view> str_view(PyObject* str);

// An owned copy of an optional borrowed argument text (to outlive the call's arguments).
inline std::optional<std::string> owned(std::optional<std::string_view> s) {
  return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
}

}  // namespace welko::python
