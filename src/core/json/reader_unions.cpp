// Enums and unions: externally tagged, internally tagged and untagged, over every source.

#include "core/json/reader_tokens.hpp"

namespace welko::core::json {

std::string ReaderAccess::describe_current(const Reader& r) {
  if (r.source_ == Source::Value) {
    const boost::json::value& v = *r.value_;
    switch (v.kind()) {
      case boost::json::kind::null:
        return std::string(kUnexpectedNull);
      case boost::json::kind::bool_:
        return unexpected_bool(v.get_bool());
      case boost::json::kind::int64:
        // A non-negative int64 is described as unsigned and a negative one as signed: 5 gives
        // unexpected_unsigned(5), while -5 gives unexpected_signed(-5).
        return v.get_int64() >= 0 ? unexpected_unsigned(static_cast<std::uint64_t>(v.get_int64()))
                                  : unexpected_signed(v.get_int64());
      case boost::json::kind::uint64:
        return unexpected_unsigned(v.get_uint64());
      case boost::json::kind::double_:
        return unexpected_float(v.get_double());
      case boost::json::kind::string: {
        const auto& s = v.get_string();
        return unexpected_string(std::string_view(s.data(), s.size()));
      }
      case boost::json::kind::array:
        return std::string(kUnexpectedSeq);
      case boost::json::kind::object:
        return std::string(kUnexpectedMap);
    }
  }
  // Any source other than Value is read as the current tree node; read_enum calls this only when
  // the source is not Text.
  const Node& n = r.tree_->node(r.node_);
  switch (n.kind) {
    case NodeKind::Null:
      return std::string(kUnexpectedNull);
    case NodeKind::Bool:
      return unexpected_bool(n.b);
    case NodeKind::U64:
      return unexpected_unsigned(n.u);
    case NodeKind::I64:
      return unexpected_signed(n.i);
    case NodeKind::F64:
      return unexpected_float(n.d);
    case NodeKind::String:
      return unexpected_string(n.str);
    case NodeKind::Array:
      return std::string(kUnexpectedSeq);
    case NodeKind::Object:
      return std::string(kUnexpectedMap);
  }
  // Reached only if a kind matches none of the listed cases; the description is then empty.
  return {};
}

// Reads a variant name as a string value. In text the next value must open with a quote; on other
// sources the peeked kind must be String.
bool ReaderAccess::identifier_name(Reader& r, std::string_view& name) {
  if (r.source_ == Source::Text) {
    const int c = begin_value(r);
    if (c != '"') return text_invalid_type(r, "variant identifier");
    return string<true>(r, name);
  }
  if (r.peek() == Kind::String) return r.read_str(name);
  return r.fail_invalid_type("variant identifier");
}

template <class NameOf>
bool ReaderAccess::variant_identifier(Reader& r, std::size_t count, NameOf name_of,
                                      std::size_t& out, bool allow_index) {
  // With allow_index on a tree source, an unsigned node picks the variant by position. With count
  // 3, the value 2 picks variant 2, and 3 fails with expected "variant index 0 <= i < 3". Other
  // sources and other node kinds go by name.
  if (allow_index && r.source_ == Source::Tree) {
    const Node& n = r.tree_->node(r.node_);
    if (n.kind == NodeKind::U64) {
      if (n.u < count) {
        out = static_cast<std::size_t>(n.u);
        return true;
      }
      std::string expected = "variant index 0 <= i < ";
      expected += std::to_string(count);
      return r.fail_invalid_value(unexpected_unsigned(n.u), expected);
    }
  }
  std::string_view name;
  if (!identifier_name(r, name)) return false;
  return find_variant(r, count, name_of, name, out);
}

template <class NameOf>
bool ReaderAccess::tag_identifier(Reader& r, const TaggedDesc& desc, NameOf name_of,
                                  std::size_t& out) {
  const std::size_t count = desc.variants.size();
  // Without a catch-all the tag is strict and indices are allowed. With catch_all, an unknown name
  // or an out-of-range index yields out == count. With 3 variants, "other" or 7 both give 3; no
  // error is raised.
  if (!desc.catch_all) return variant_identifier(r, count, name_of, out, true);
  if (r.source_ == Source::Tree) {
    const Node& n = r.tree_->node(r.node_);
    if (n.kind == NodeKind::U64) {
      out = n.u < count ? static_cast<std::size_t>(n.u) : count;
      return true;
    }
  }
  std::string_view name;
  if (!identifier_name(r, name)) return false;
  out = count;
  for (std::size_t i = 0; i < count; ++i) {
    if (name_of(i) == name) {
      out = i;
      break;
    }
  }
  return true;
}

template <class NameOf>
bool ReaderAccess::find_variant(Reader& r, std::size_t count, NameOf name_of, std::string_view name,
                                std::size_t& out) {
  for (std::size_t i = 0; i < count; ++i) {
    if (name_of(i) == name) {
      out = i;
      return true;
    }
  }
  // No name matched, so every known name is gathered for the unknown_variant error. The result is
  // whatever data returns for it.
  std::vector<std::string_view> names(count);
  for (std::size_t i = 0; i < count; ++i) names[i] = name_of(i);
  return data(r, unknown_variant(name, names));
}

bool ReaderAccess::unit_content(Reader& r) {
  // Unit content must be null. If take_null failed because the reader already holds an error, that
  // error is kept rather than replaced by an invalid-type one.
  if (r.take_null()) return true;
  if (!r.ok()) return false;
  return r.fail_invalid_type("unit");
}

// Externally tagged enum: either a bare string naming a unit variant, or an object with one key,
// the variant name, whose value is the content. variant is set before the content is read, so the
// caller sees which variant failed.
bool ReaderAccess::read_enum(Reader& r, const EnumDesc& desc, std::size_t& variant,
                             FnRef<bool(Reader&, std::size_t)> content) {
  const std::size_t count = desc.variants.size();
  const auto names = [&](std::size_t i) { return desc.variants[i].name; };

  // The bare-string form fits only Unit variants; newtype and struct variants fail as unexpected
  // unit variants.
  auto unit_form = [&](std::size_t i) {
    variant = i;
    switch (desc.variants[i].shape) {
      case Shape::Unit:
        return true;
      case Shape::Newtype:
        return data(r, invalid_type(kUnexpectedUnitVariant, "newtype variant"));
      case Shape::Struct:
        break;
    }
    return data(r, invalid_type(kUnexpectedUnitVariant, "struct variant"));
  };
  auto content_form = [&](std::size_t i) {
    variant = i;
    if (desc.variants[i].shape == Shape::Unit) return unit_content(r);
    // Off text, struct content must be an object or an array before content runs; in text that
    // check is left to content.
    if (desc.variants[i].shape == Shape::Struct && r.source_ != Source::Text) {
      const Kind k = r.peek();
      if (k != Kind::Object && k != Kind::Array) {
        return data(r, invalid_type(describe_current(r), "struct variant"));
      }
    }
    return content(r, i);
  };

  if (r.failed_) return false;
  if (r.source_ == Source::Text) {
    const int c = begin_value(r);
    // -2 means an error is already recorded, -1 means end of input; any other value is the next
    // character.
    if (c == -2) return false;
    if (c == '"') {
      std::size_t i = 0;
      // allow_index is false here, so enums are named, never indexed.
      return variant_identifier(r, count, names, i, false) && unit_form(i);
    }
    if (c == -1) return peek_err(r, kEofValue);
    if (c != '{') return peek_err(r, kExpectedValue);
    if (!enter(r)) return false;
    skip_ws(r);
    if (r.p_ == r.end_) return peek_err(r, kEofValue);
    if (*r.p_ != '"') return text_invalid_type(r, "variant identifier");
    std::size_t i = 0;
    if (!variant_identifier(r, count, names, i, false)) return false;
    // The ':' after the key is still unread; the flag records that it is due before the content
    // value.
    r.pending_colon_ = true;
    if (!content_form(i)) return false;
    skip_ws(r);
    if (r.p_ == r.end_) return err(r, kEofObject);
    // Only one key is allowed, so {"A":1,"B":2} fails here at the comma.
    if (*r.p_ != '}') return err(r, kExpectedValue);
    ++r.p_;
    ++r.depth_;
    return true;
  }
  const Kind k = r.peek();
  if (k == Kind::String) {
    std::size_t i = 0;
    return variant_identifier(r, count, names, i, false) && unit_form(i);
  }
  if (k != Kind::Object) return r.fail_invalid_type("string or map");
  Iter it;
  std::string_view key;
  if (!r.begin_object(it, "string or map")) return false;
  // Off text the object must have exactly one member; {} and two-member maps both fail.
  if (it.remaining != 1) return r.fail_invalid_value(kUnexpectedMap, "map with a single key");
  r.next_key(it, key);
  std::size_t i = 0;
  if (!find_variant(r, count, names, key, i)) return false;
  return content_form(i);
}

// Internally tagged union. For an object, the tag key may appear anywhere, and the other members
// are buffered into rest. For an array, the first element is the tag and the remaining elements
// are buffered. content then reads rest through a sub reader, because the variant is known only
// once the tag is found.
bool ReaderAccess::read_tagged(Reader& r, const TaggedDesc& desc,
                               FnRef<bool(Reader&, std::size_t)> content) {
  const Kind k = r.peek();
  if (r.failed_) return false;
  if (k != Kind::Object && k != Kind::Array) return r.fail_invalid_type(desc.expected);
  Tree rest;
  rest.mutable_nodes().reserve(16);
  std::size_t variant = 0;
  const auto tag_names = [&](std::size_t i) { return desc.variants[i]; };
  const auto root = push(rest, k == Kind::Object ? NodeKind::Object : NodeKind::Array, {});
  Iter it;
  if (k == Kind::Object) {
    bool have_tag = false;
    std::string_view key;
    if (!r.begin_object(it, desc.expected)) return false;
    while (r.next_key(it, key)) {
      if (key == desc.tag) {
        // A second tag field fails even if it names the same variant.
        if (have_tag) return data(r, duplicate_field(desc.tag));
        have_tag = true;
        if (!tag_identifier(r, desc, tag_names, variant)) return false;
      } else if (!buffer_member(r, rest, key)) {
        return false;
      }
    }
    if (!r.ok()) return false;
    if (!have_tag) return data(r, missing_field(desc.tag));
  } else {
    if (!r.begin_array(it, desc.expected)) return false;
    if (!r.next_element(it)) {
      if (!r.ok()) return false;
      return data(r, missing_field(desc.tag));
    }
    if (!tag_identifier(r, desc, tag_names, variant)) return false;
    while (r.next_element(it)) {
      if (!buffer_member(r, rest, {})) return false;
    }
    if (!r.ok()) return false;
  }
  // Counts the root's direct children by jumping over each child's whole subtree. For a:1, b:[2,3]
  // the nodes are root, a, b, 2, 3; b has size 3, so the count is 2.
  std::uint32_t children = 0;
  for (auto c = root + 1; c < rest.nodes().size(); c += rest.node(c).size) ++children;
  rest.mutable_nodes()[root].count = children;
  close(rest, root);
  Reader sub = sub_reader(r, rest, root);
  if (content(sub, variant)) return true;
  // On failure, the sub reader's state is handed back to r through adopt.
  return adopt(r, sub);
}

// Tries each alternative in order, each on a fresh sub reader over the same value, and the first
// success wins. Non-tree sources are buffered once, so every alternative sees the whole value. If
// all fail, only untagged_mismatch(name) is reported; the alternatives' own errors are dropped.
bool ReaderAccess::read_untagged(Reader& r, std::string_view name,
                                 std::initializer_list<FnRef<bool(Reader&)>> alternatives) {
  if (r.failed_) return false;
  Tree buffered;
  const Tree* tree = nullptr;
  // Stays 0 in the buffered case, where the value was written into the empty tree.
  std::uint32_t node = 0;
  if (r.source_ == Source::Tree) {
    tree = r.tree_;
    node = r.node_;
  } else {
    if (!buffer_member(r, buffered, {})) return false;
    tree = &buffered;
  }
  for (const auto& alt : alternatives) {
    Reader sub = sub_reader(r, *tree, node);
    if (alt(sub)) return true;
  }
  return data(r, untagged_mismatch(name));
}

// These public entry points forward to ReaderAccess, which has access to Reader's internals.
bool read_enum(Reader& r, const EnumDesc& desc, std::size_t& variant,
               FnRef<bool(Reader&, std::size_t)> content) {
  return ReaderAccess::read_enum(r, desc, variant, content);
}

bool read_tagged(Reader& r, const TaggedDesc& desc, FnRef<bool(Reader&, std::size_t)> content) {
  return ReaderAccess::read_tagged(r, desc, content);
}

bool read_untagged(Reader& r, std::string_view name,
                   std::initializer_list<FnRef<bool(Reader&)>> alternatives) {
  return ReaderAccess::read_untagged(r, name, alternatives);
}

}  // namespace welko::core::json
