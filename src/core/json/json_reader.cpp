// The Reader: its sources, scalars and strings, and the number readers shared by all sources.
// The rest of the reader is in reader_*.cpp (see reader_access.hpp).

#include "core/json/json_reader.hpp"

#include "core/json/reader_tokens.hpp"

namespace welko::core::json {

// Reads the current value as a tagged number without range checks, leaving the narrowing to
// read_unsigned, read_signed and read_double. For text, only '-' or a digit as the first character
// starts number(); anything else is a type error. For a Value, a non-negative int64 is reported as
// U, so 5 is U whether Boost stored it as int64 or uint64.
bool ReaderAccess::read_num(Reader& r, Num& n, std::string_view expected) {
  if (r.failed_) return false;
  switch (r.source_) {
    case Source::Text: {
      const int c = begin_value(r);
      if (c == '-' || (c >= '0' && c <= '9')) return number(r, n);
      return text_invalid_type(r, expected);
    }
    case Source::Value: {
      const boost::json::value& v = *r.value_;
      if (v.is_int64()) {
        const std::int64_t i = v.get_int64();
        if (i >= 0) {
          n.kind = Num::U;
          n.u = static_cast<std::uint64_t>(i);
        } else {
          n.kind = Num::I;
          n.i = i;
        }
        return true;
      }
      if (v.is_uint64()) {
        n.kind = Num::U;
        n.u = v.get_uint64();
        return true;
      }
      if (v.is_double()) {
        n.kind = Num::F;
        n.d = v.get_double();
        return true;
      }
      return r.fail_invalid_type(expected);
    }
    case Source::Tree: {
      const Node& node = r.tree_->node(r.node_);
      switch (node.kind) {
        case NodeKind::U64:
          n.kind = Num::U;
          n.u = node.u;
          return true;
        case NodeKind::I64:
          n.kind = Num::I;
          n.i = node.i;
          return true;
        case NodeKind::F64:
          n.kind = Num::F;
          n.d = node.d;
          return true;
        default:
          return r.fail_invalid_type(expected);
      }
    }
  }
  // Reached only if source_ holds none of the three sources.
  return false;
}

// Only the U kind can fill an unsigned target. For u8, 300 fails as an invalid value, and so does
// -1 (kind I). 1.0 is a float and fails as an invalid type, so integer fields never accept a
// number written with a fraction or exponent.
template <class T>
bool ReaderAccess::read_unsigned(Reader& r, T& out, std::string_view expected) {
  Num n;
  if (!read_num(r, n, expected)) return false;
  switch (n.kind) {
    case Num::U:
      if (n.u > std::numeric_limits<T>::max()) {
        return r.fail_invalid_value(unexpected_unsigned(n.u), expected);
      }
      out = static_cast<T>(n.u);
      return true;
    case Num::I:
      return r.fail_invalid_value(unexpected_signed(n.i), expected);
    case Num::F:
      break;
  }
  // The float case breaks out of the switch to here, and data() records the type message.
  return data(r, invalid_type(unexpected_float(n.d), expected));
}

template <class T>
bool ReaderAccess::read_signed(Reader& r, T& out, std::string_view expected) {
  Num n;
  if (!read_num(r, n, expected)) return false;
  switch (n.kind) {
    case Num::U:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return r.fail_invalid_value(unexpected_unsigned(n.u), expected);
      }
      out = static_cast<T>(n.u);
      return true;
    case Num::I:
      if (n.i < std::numeric_limits<T>::min()) {
        return r.fail_invalid_value(unexpected_signed(n.i), expected);
      }
      out = static_cast<T>(n.i);
      return true;
    case Num::F:
      break;
  }
  return data(r, invalid_type(unexpected_float(n.d), expected));
}

// Every number kind is accepted; integers convert to double, so u64 values above 2^53 can round.
bool ReaderAccess::read_double(Reader& r, double& out, std::string_view expected) {
  Num n;
  if (!read_num(r, n, expected)) return false;
  switch (n.kind) {
    case Num::U:
      out = static_cast<double>(n.u);
      return true;
    case Num::I:
      out = static_cast<double>(n.i);
      return true;
    case Num::F:
      out = n.d;
      return true;
  }
  return false;
}

// ---- Reader ----

Reader::Reader(std::string_view text)
    : source_(Source::Text),
      begin_(text.data()),
      p_(text.data()),
      end_(text.data() + text.size()),
      depth_(kMaxDepth) {}
// Stores only a pointer to the value, so the value must outlive the reader; the same holds for the
// tree below.
Reader::Reader(const boost::json::value& value) : source_(Source::Value), value_(&value) {}
Reader::Reader(const Tree& tree, std::uint32_t node)
    : source_(Source::Tree), tree_(&tree), node_(node) {}
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;

// For text, classifies by the first character only, without checking the rest of the token: "nul"
// still reports Null, and the error comes later from take_null or the read. A failed reader always
// reports None.
Kind Reader::peek() {
  if (failed_) return Kind::None;
  switch (source_) {
    case Source::Text:
      switch (ReaderAccess::begin_value(*this)) {
        case 'n':
          return Kind::Null;
        case 't':
        case 'f':
          return Kind::Bool;
        case '"':
          return Kind::String;
        case '[':
          return Kind::Array;
        case '{':
          return Kind::Object;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
          return Kind::Number;
        default:
          return Kind::None;
      }
    case Source::Value:
      switch (value_->kind()) {
        case boost::json::kind::null:
          return Kind::Null;
        case boost::json::kind::bool_:
          return Kind::Bool;
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
          return Kind::Number;
        case boost::json::kind::string:
          return Kind::String;
        case boost::json::kind::array:
          return Kind::Array;
        case boost::json::kind::object:
          return Kind::Object;
      }
      return Kind::None;
    case Source::Tree:
      switch (tree_->node(node_).kind) {
        case NodeKind::Null:
          return Kind::Null;
        case NodeKind::Bool:
          return Kind::Bool;
        case NodeKind::U64:
        case NodeKind::I64:
        case NodeKind::F64:
          return Kind::Number;
        case NodeKind::String:
          return Kind::String;
        case NodeKind::Array:
          return Kind::Array;
        case NodeKind::Object:
          return Kind::Object;
      }
  }
  return Kind::None;
}

// Only text can have trailing bytes. After whitespace is skipped, anything left, such as the "x"
// in "1 x", is an error. Value and Tree readers succeed unless they have already failed.
bool Reader::finish() {
  if (failed_) return false;
  if (source_ != Source::Text) return true;
  ReaderAccess::skip_ws(*this);
  if (p_ != end_) return ReaderAccess::peek_err(*this, kTrailingCharacters);
  return true;
}

bool Reader::fail(std::string message) { return ReaderAccess::data(*this, std::move(message)); }

bool Reader::fail_syntax(std::string_view message) {
  return ReaderAccess::set_error(*this, std::string(message), false, ReaderAccess::here(*this));
}

// For text, the type message is built from the text itself; for the other sources, it is built
// from a description of the current value.
bool Reader::fail_invalid_type(std::string_view expected) {
  if (failed_) return false;
  if (source_ == Source::Text) return ReaderAccess::text_invalid_type(*this, expected);
  return fail(invalid_type(ReaderAccess::describe_current(*this), expected));
}

bool Reader::fail_invalid_value(std::string_view unexpected, std::string_view expected) {
  return fail(invalid_value(unexpected, expected));
}

// For text, p_ moves past the first letter before ident checks the rest. For input "tru", out is
// already set when ident fails, so callers must check the return value.
bool Reader::read_bool(bool& out) {
  if (failed_) return false;
  switch (source_) {
    case Source::Text: {
      const int c = ReaderAccess::begin_value(*this);
      if (c == 't') {
        ++p_;
        out = true;
        return ReaderAccess::ident(*this, "rue");
      }
      if (c == 'f') {
        ++p_;
        out = false;
        return ReaderAccess::ident(*this, "alse");
      }
      break;
    }
    case Source::Value:
      if (value_->is_bool()) {
        out = value_->get_bool();
        return true;
      }
      break;
    case Source::Tree:
      if (tree_->node(node_).kind == NodeKind::Bool) {
        out = tree_->node(node_).b;
        return true;
      }
      break;
  }
  return fail_invalid_type("a boolean");
}

// Each string is the type name placed in error messages, e.g. "u8" for an out-of-range 300.
bool Reader::read_u8(std::uint8_t& out) { return ReaderAccess::read_unsigned(*this, out, "u8"); }
bool Reader::read_u16(std::uint16_t& out) { return ReaderAccess::read_unsigned(*this, out, "u16"); }
bool Reader::read_u32(std::uint32_t& out) { return ReaderAccess::read_unsigned(*this, out, "u32"); }
bool Reader::read_u64(std::uint64_t& out) { return ReaderAccess::read_unsigned(*this, out, "u64"); }
bool Reader::read_i32(std::int32_t& out) { return ReaderAccess::read_signed(*this, out, "i32"); }
bool Reader::read_i64(std::int64_t& out) { return ReaderAccess::read_signed(*this, out, "i64"); }
bool Reader::read_f64(double& out) { return ReaderAccess::read_double(*this, out, "f64"); }
// Reads through double and then narrows, so precision beyond a float's is dropped; errors name
// "f32".
bool Reader::read_f32(float& out) {
  double d = 0;
  if (!ReaderAccess::read_double(*this, d, "f32")) return false;
  out = static_cast<float>(d);
  return true;
}

// For Value and Tree sources, the view points into the source's own string, so it lasts only as
// long as that source.
bool Reader::read_str(std::string_view& out) {
  if (failed_) return false;
  switch (source_) {
    case Source::Text:
      if (ReaderAccess::begin_value(*this) == '"') return ReaderAccess::string<true>(*this, out);
      break;
    case Source::Value:
      if (value_->is_string()) {
        const auto& s = value_->get_string();
        out = std::string_view(s.data(), s.size());
        return true;
      }
      break;
    case Source::Tree:
      if (tree_->node(node_).kind == NodeKind::String) {
        out = tree_->node(node_).str;
        return true;
      }
      break;
  }
  return fail_invalid_type("a string");
}

// Copies the view so that the result outlives the source.
bool Reader::read_string(std::string& out) {
  std::string_view s;
  if (!read_str(s)) return false;
  out.assign(s);
  return true;
}

// Text is parsed into out, a Value is assigned whole, and a Tree node is built into out by
// tree_value.
bool Reader::read_value(boost::json::value& out) {
  if (failed_) return false;
  switch (source_) {
    case Source::Text:
      return ReaderAccess::text_value(*this, out);
    case Source::Value:
      out = *value_;
      return true;
    case Source::Tree:
      ReaderAccess::tree_value(*tree_, node_, out);
      return true;
  }
  return false;
}

// Returning false here does not itself report an error, so a caller can try null first and then
// read another type. In text, once an 'n' is consumed, the rest must spell "ull".
bool Reader::take_null() {
  if (failed_) return false;
  switch (source_) {
    case Source::Text:
      if (ReaderAccess::begin_value(*this) != 'n') return false;
      ++p_;
      return ReaderAccess::ident(*this, "ull");
    case Source::Value:
      return value_->is_null();
    case Source::Tree:
      return tree_->node(node_).kind == NodeKind::Null;
  }
  return false;
}

// Only a Text reader has a position to move past the value; for Value and Tree readers, skip does
// nothing and succeeds.
bool Reader::skip() {
  if (failed_) return false;
  if (source_ == Source::Text) return ReaderAccess::text_skip(*this);
  return true;
}

}  // namespace welko::core::json
