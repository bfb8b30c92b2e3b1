// Any JSON value into a boost::json::value, from text or from a buffered tree; parse_value.

#include "core/json/reader_tokens.hpp"

namespace welko::core::json {

void ReaderAccess::set_num(boost::json::value& out, const Num& n) {
  switch (n.kind) {
    case Num::U:
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(n.u);
      } else {
        out = n.u;
      }
      return;
    case Num::I:
      out = n.i;
      return;
    case Num::F:
      out = n.d;
      return;
  }
}

namespace {

// Slots reserved for a non-empty array or object built in storage that frees nothing (an arena):
// there a spare slot costs a few bytes of a buffer that goes at once, while growing from one slot
// (1, 2, 3, 4, 6, ...) copies the container at every step. In other storage containers grow as
// usual, so that a long-lived value holds no slack.
constexpr std::size_t kArenaRoom = 8;

}  // namespace

bool ReaderAccess::text_value(Reader& r, boost::json::value& out) {
  const int c = begin_value(r);
  switch (c) {
    case -2:
      return false;
    case -1:
      return peek_err(r, kEofValue);
    case 'n':
      ++r.p_;
      out = nullptr;
      return ident(r, "ull");
    case 't':
      ++r.p_;
      out = true;
      return ident(r, "rue");
    case 'f':
      ++r.p_;
      out = false;
      return ident(r, "alse");
    case '"': {
      std::string_view s;
      if (!string<true>(r, s)) return false;
      out.emplace_string().assign(s);
      return true;
    }
    case '[': {
      if (!enter(r)) return false;
      boost::json::array& a = out.emplace_array();
      const bool arena = a.storage().is_deallocate_trivial();
      Iter it;
      while (r.next_element(it)) {
        if (arena && a.capacity() == 0) a.reserve(kArenaRoom);
        if (!text_value(r, a.emplace_back(nullptr))) return false;
      }
      return r.ok();
    }
    case '{': {
      if (!enter(r)) return false;
      boost::json::object& o = out.emplace_object();
      const bool arena = o.storage().is_deallocate_trivial();
      Iter it;
      std::string_view key;
      while (r.next_key(it, key)) {
        if (arena && o.capacity() == 0) o.reserve(kArenaRoom);
        // A repeated key keeps its first place and takes the later value.
        if (!text_value(r, o[key])) return false;
      }
      return r.ok();
    }
    default: {
      if (c != '-' && !is_digit(static_cast<char>(c))) return peek_err(r, kExpectedValue);
      Num n;
      if (!number(r, n)) return false;
      set_num(out, n);
      return true;
    }
  }
}

void ReaderAccess::tree_value(const Tree& t, std::uint32_t i, boost::json::value& out) {
  const Node& n = t.node(i);
  switch (n.kind) {
    case NodeKind::Null:
      out = nullptr;
      return;
    case NodeKind::Bool:
      out = n.b;
      return;
    case NodeKind::U64: {
      Num num;
      num.u = n.u;
      set_num(out, num);
      return;
    }
    case NodeKind::I64:
      out = n.i;
      return;
    case NodeKind::F64:
      out = n.d;
      return;
    case NodeKind::String:
      out.emplace_string().assign(n.str);
      return;
    case NodeKind::Array: {
      boost::json::array& a = out.emplace_array();
      a.reserve(n.count);
      std::uint32_t c = i + 1;
      for (std::uint32_t k = 0; k < n.count; ++k) {
        tree_value(t, c, a.emplace_back(nullptr));
        c += t.node(c).size;
      }
      return;
    }
    case NodeKind::Object: {
      boost::json::object& o = out.emplace_object();
      std::uint32_t c = i + 1;
      for (std::uint32_t k = 0; k < n.count; ++k) {
        tree_value(t, c, o[t.node(c).key]);
        c += t.node(c).size;
      }
      return;
    }
  }
}

bool read(Reader& r, boost::json::value& v) { return r.read_value(v); }

Result<boost::json::value> parse_value(std::string_view text) {
  return parse_value(text, boost::json::storage_ptr());
}

Result<boost::json::value> parse_value(std::string_view text, boost::json::storage_ptr sp) {
  Reader r(text);
  // Children take the storage of the container they are built in, so the root's reaches them all.
  boost::json::value v(std::move(sp));
  if (r.read_value(v) && r.finish()) return Result<boost::json::value>(std::move(v));
  return core_error_from_json(r.take_error());
}

}  // namespace welko::core::json
