// Objects and arrays on every source, and the record, sequence and map readers built on them.

#include "core/json/reader_tokens.hpp"

namespace welko::core::json {

template <bool Object>
bool ReaderAccess::begin_container(Reader& r, Iter& it, std::string_view expected) {
  if (r.failed_) return false;
  it = Iter{};
  switch (r.source_) {
    case Source::Text:
      if (begin_value(r) == (Object ? '{' : '[')) return enter(r);
      break;
    case Source::Value:
      if constexpr (Object) {
        if (const auto* o = r.value_->if_object()) {
          it.pos = o->begin();
          it.remaining = static_cast<std::uint32_t>(o->size());
          return true;
        }
      } else {
        if (const auto* a = r.value_->if_array()) {
          it.pos = a->data();
          it.remaining = static_cast<std::uint32_t>(a->size());
          return true;
        }
      }
      break;
    case Source::Tree: {
      const Node& n = r.tree_->node(r.node_);
      if (n.kind == (Object ? NodeKind::Object : NodeKind::Array)) {
        it.node = r.node_ + 1;
        it.remaining = n.count;
        return true;
      }
      break;
    }
  }
  return r.fail_invalid_type(expected);
}

template <bool Object>
bool ReaderAccess::text_step(Reader& r, Iter& it) {
  constexpr char kClose = Object ? '}' : ']';
  skip_ws(r);
  if (r.p_ == r.end_) return peek_err(r, Object ? kEofObject : kEofList);
  if (*r.p_ == kClose) {
    ++r.p_;
    ++r.depth_;
    it.done = true;
    return false;
  }
  if (it.first) {
    it.first = false;
  } else if (*r.p_ == ',') {
    ++r.p_;
    skip_ws(r);
    if (r.p_ == r.end_) return peek_err(r, kEofValue);
    if (*r.p_ == kClose) return peek_err(r, kTrailingComma);
  } else {
    return peek_err(r, Object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd);
  }
  return true;
}

bool ReaderAccess::take_slot(Iter& it) {
  if (it.remaining == 0) {
    it.done = true;
    return false;
  }
  --it.remaining;
  ++it.count;
  return true;
}

bool Reader::begin_object(Iter& it, std::string_view expected) {
  return ReaderAccess::begin_container<true>(*this, it, expected);
}

bool Reader::next_key(Iter& it, std::string_view& key) {
  if (failed_ || it.done) return false;
  switch (source_) {
    case Source::Text:
      if (!ReaderAccess::text_step<true>(*this, it)) return false;
      if (*p_ != '"') return ReaderAccess::peek_err(*this, kKeyMustBeString);
      if (!ReaderAccess::string<true>(*this, key)) return false;
      pending_colon_ = true;
      ++it.count;
      return true;
    case Source::Value: {
      if (!ReaderAccess::take_slot(it)) return false;
      const auto* m = static_cast<const boost::json::key_value_pair*>(it.pos);
      key = m->key();
      value_ = &m->value();
      it.pos = m + 1;
      return true;
    }
    case Source::Tree: {
      if (!ReaderAccess::take_slot(it)) return false;
      const Node& n = tree_->node(it.node);
      key = n.key;
      node_ = it.node;
      it.node += n.size;
      return true;
    }
  }
  return false;
}

bool Reader::begin_array(Iter& it, std::string_view expected) {
  return ReaderAccess::begin_container<false>(*this, it, expected);
}

bool Reader::next_element(Iter& it) {
  if (failed_ || it.done) return false;
  switch (source_) {
    case Source::Text:
      if (!ReaderAccess::text_step<false>(*this, it)) return false;
      ++it.count;
      return true;
    case Source::Value: {
      if (!ReaderAccess::take_slot(it)) return false;
      const auto* v = static_cast<const boost::json::value*>(it.pos);
      value_ = v;
      it.pos = v + 1;
      return true;
    }
    case Source::Tree:
      if (!ReaderAccess::take_slot(it)) return false;
      node_ = it.node;
      it.node += tree_->node(it.node).size;
      return true;
  }
  return false;
}

bool Reader::end_array(Iter& it) {
  if (failed_) return false;
  if (it.done) return true;
  switch (source_) {
    case Source::Text: {
      ReaderAccess::skip_ws(*this);
      if (p_ == end_) return ReaderAccess::peek_err(*this, kEofList);
      if (*p_ == ']') {
        ++p_;
        ++depth_;
        it.done = true;
        return true;
      }
      if (*p_ == ',') {
        ++p_;
        ReaderAccess::skip_ws(*this);
        if (p_ < end_ && *p_ == ']') return ReaderAccess::peek_err(*this, kTrailingComma);
      }
      return ReaderAccess::peek_err(*this, kTrailingCharacters);
    }
    case Source::Value:
      if (it.remaining == 0) break;
      return fail(invalid_length(it.count + it.remaining, "fewer elements in array"));
    case Source::Tree:
      if (it.remaining == 0) break;
      return fail(invalid_length(it.count + it.remaining, elements_in_sequence(it.count)));
  }
  it.done = true;
  return true;
}

bool read_struct(Reader& r, const StructDesc& desc, FnRef<bool(Reader&, std::size_t)> field) {
  const std::size_t n = desc.fields.size();
  assert(n <= kMaxFields && "a record with more fields needs a wider seen-set");
  const Kind k = r.peek();
  if (k == Kind::Object) {
    Iter it;
    if (!r.begin_object(it, desc.expected)) return false;
    std::uint64_t seen = 0;
    std::string_view key;
    while (r.next_key(it, key)) {
      std::size_t i = 0;
      while (i < n && desc.fields[i].key != key &&
             (desc.fields[i].alias.empty() || desc.fields[i].alias != key)) {
        ++i;
      }
      if (i == n) {
        if (!r.skip()) return false;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << (i % kMaxFields);
      if (seen & bit) return r.fail(duplicate_field(desc.fields[i].key));
      seen |= bit;
      if (!field(r, i)) return false;
    }
    if (!r.ok()) return false;
    if ((seen & desc.required) == desc.required) return true;
    for (std::size_t i = 0; i < n; ++i) {
      if (!(seen & (std::uint64_t{1} << (i % kMaxFields))) &&
          desc.fields[i].presence == Presence::Required) {
        return r.fail(missing_field(desc.fields[i].key));
      }
    }
    return true;
  }
  if (k == Kind::Array) {
    Iter it;
    if (!r.begin_array(it, desc.expected)) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!r.next_element(it)) {
        if (!r.ok()) return false;
        if (desc.fields[i].presence == Presence::Default) continue;
        return r.fail(invalid_length(i, desc.length_expected));
      }
      if (!field(r, i)) return false;
    }
    return r.end_array(it);
  }
  return r.fail_invalid_type(desc.expected);
}

bool read_seq(Reader& r, FnRef<bool(Reader&)> element) {
  Iter it;
  if (!r.begin_array(it, "a sequence")) return false;
  while (r.next_element(it)) {
    if (!element(r)) return false;
  }
  return r.ok();
}

bool read_map(Reader& r, FnRef<bool(Reader&, std::string_view)> member) {
  Iter it;
  if (!r.begin_object(it, "a map")) return false;
  std::string_view key;
  std::string held;
  while (r.next_key(it, key)) {
    // A decoded key sits in the scratch buffer, which reading the value may reuse.
    if (ReaderAccess::in_scratch(r, key)) {
      held.assign(key);
      key = held;
    }
    if (!member(r, key)) return false;
  }
  return r.ok();
}

}  // namespace welko::core::json
