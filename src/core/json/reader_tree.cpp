// Buffering a value into a Tree (from text, a parsed value or another tree), and readers over
// a buffered node.

#include "core/json/reader_tokens.hpp"

namespace welko::core::json {

std::uint32_t ReaderAccess::push(Tree& t, NodeKind kind, std::string_view key) {
  auto& nodes = t.mutable_nodes();
  const auto idx = static_cast<std::uint32_t>(nodes.size());
  Node& n = nodes.emplace_back();
  n.kind = kind;
  n.key = key;
  return idx;
}

void ReaderAccess::close(Tree& t, std::uint32_t idx) {
  auto& nodes = t.mutable_nodes();
  nodes[idx].size = static_cast<std::uint32_t>(nodes.size()) - idx;
}

void ReaderAccess::set_node_num(Node& node, const Num& n) {
  switch (n.kind) {
    case Num::U:
      node.kind = NodeKind::U64;
      node.u = n.u;
      return;
    case Num::I:
      node.kind = NodeKind::I64;
      node.i = n.i;
      return;
    case Num::F:
      node.kind = NodeKind::F64;
      node.d = n.d;
      return;
  }
}

bool ReaderAccess::text_tree(Reader& r, Tree& t, std::string_view key) {
  const int c = begin_value(r);
  switch (c) {
    case -2:
      return false;
    case -1:
      return peek_err(r, kEofValue);
    case 'n':
      ++r.p_;
      push(t, NodeKind::Null, key);
      return ident(r, "ull");
    case 't':
      t.mutable_nodes()[push(t, NodeKind::Bool, key)].b = true;
      ++r.p_;
      return ident(r, "rue");
    case 'f':
      push(t, NodeKind::Bool, key);
      ++r.p_;
      return ident(r, "alse");
    case '"': {
      std::string_view s;
      if (!string<true>(r, s)) return false;
      const auto idx = push(t, NodeKind::String, key);
      t.mutable_nodes()[idx].str = stable(r, t, s);
      return true;
    }
    case '[': {
      if (!enter(r)) return false;
      const auto idx = push(t, NodeKind::Array, key);
      Iter it;
      while (r.next_element(it)) {
        if (!text_tree(r, t, {})) return false;
      }
      if (!r.ok()) return false;
      t.mutable_nodes()[idx].count = it.count;
      close(t, idx);
      return true;
    }
    case '{': {
      if (!enter(r)) return false;
      const auto idx = push(t, NodeKind::Object, key);
      Iter it;
      std::string_view k;
      while (r.next_key(it, k)) {
        if (!text_tree(r, t, stable(r, t, k))) return false;
      }
      if (!r.ok()) return false;
      t.mutable_nodes()[idx].count = it.count;
      close(t, idx);
      return true;
    }
    default: {
      if (c != '-' && !is_digit(static_cast<char>(c))) return peek_err(r, kExpectedValue);
      Num n;
      if (!number(r, n)) return false;
      set_node_num(t.mutable_nodes()[push(t, NodeKind::Null, key)], n);
      return true;
    }
  }
}

bool ReaderAccess::value_tree(Reader& r, const boost::json::value& v, Tree& t, std::string_view key,
                              int depth) {
  if (depth >= kMaxDepth) return set_error(r, std::string(kRecursionLimit), false, std::nullopt);
  switch (v.kind()) {
    case boost::json::kind::null:
      push(t, NodeKind::Null, key);
      return true;
    case boost::json::kind::bool_:
      t.mutable_nodes()[push(t, NodeKind::Bool, key)].b = v.get_bool();
      return true;
    case boost::json::kind::int64: {
      Num n;
      if (v.get_int64() >= 0) {
        n.u = static_cast<std::uint64_t>(v.get_int64());
      } else {
        n.kind = Num::I;
        n.i = v.get_int64();
      }
      set_node_num(t.mutable_nodes()[push(t, NodeKind::Null, key)], n);
      return true;
    }
    case boost::json::kind::uint64: {
      Num n;
      n.u = v.get_uint64();
      set_node_num(t.mutable_nodes()[push(t, NodeKind::Null, key)], n);
      return true;
    }
    case boost::json::kind::double_: {
      Num n;
      n.kind = Num::F;
      n.d = v.get_double();
      set_node_num(t.mutable_nodes()[push(t, NodeKind::Null, key)], n);
      return true;
    }
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      t.mutable_nodes()[push(t, NodeKind::String, key)].str = std::string_view(s.data(), s.size());
      return true;
    }
    case boost::json::kind::array: {
      const auto idx = push(t, NodeKind::Array, key);
      for (const auto& e : v.get_array()) {
        if (!value_tree(r, e, t, {}, depth + 1)) return false;
      }
      t.mutable_nodes()[idx].count = static_cast<std::uint32_t>(v.get_array().size());
      close(t, idx);
      return true;
    }
    case boost::json::kind::object: {
      const auto idx = push(t, NodeKind::Object, key);
      for (const auto& m : v.get_object()) {
        if (!value_tree(r, m.value(), t, m.key(), depth + 1)) return false;
      }
      t.mutable_nodes()[idx].count = static_cast<std::uint32_t>(v.get_object().size());
      close(t, idx);
      return true;
    }
  }
  return true;
}

void ReaderAccess::copy_tree(const Tree& from, std::uint32_t i, Tree& t, std::string_view key) {
  auto& nodes = t.mutable_nodes();
  const auto idx = nodes.size();
  const auto& src = from.nodes();
  nodes.insert(nodes.end(), src.begin() + i, src.begin() + i + src[i].size);
  nodes[idx].key = key;
}

Reader ReaderAccess::sub_reader(const Reader& r, const Tree& t, std::uint32_t node) {
  Reader sub(t, node);
  if (r.source_ == Source::Text) {
    sub.origin_text_ = text(r);
    sub.origin_offset_ = offset(r);
    sub.has_origin_ = true;
  } else if (r.has_origin_) {
    sub.origin_text_ = r.origin_text_;
    sub.origin_offset_ = r.origin_offset_;
    sub.has_origin_ = true;
  }
  return sub;
}

bool ReaderAccess::buffer_member(Reader& r, Tree& t, std::string_view key) {
  switch (r.source_) {
    case Source::Text:
      return text_tree(r, t, stable(r, t, key));
    case Source::Value:
      return value_tree(r, *r.value_, t, key, 0);
    case Source::Tree:
      copy_tree(*r.tree_, r.node_, t, key);
      return true;
  }
  return false;
}

bool buffer_value(Reader& r, Tree& out) {
  if (r.peek() == Kind::None && !r.ok()) return false;
  return ReaderAccess::buffer_member(r, out, {});
}

}  // namespace welko::core::json
