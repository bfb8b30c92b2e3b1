#include "core/json/json_reader.hpp"

#include <boost/json/value.hpp>

#include "core/json/json_tree.hpp"
#include "core/json/read_messages.hpp"

namespace welko::core::json {

namespace detail {
struct TextCursor {
  const char* begin = nullptr;
  const char* p = nullptr;
  const char* end = nullptr;
};
}  // namespace detail

Reader::Reader(std::string_view text)
    : source_(Source::Text), text_(std::make_unique<detail::TextCursor>()) {
  text_->begin = text.data();
  text_->p = text.data();
  text_->end = text.data() + text.size();
}
Reader::Reader(const boost::json::value& value) : source_(Source::Value), value_(&value) {}
Reader::Reader(const Tree& tree, std::uint32_t node)
    : source_(Source::Tree), tree_(&tree), node_(node) {}
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;

Kind Reader::peek() { return Kind::None; }
bool Reader::finish() { return ok(); }
bool Reader::fail(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_.data = true;
  error_.message = std::move(message);
  return false;
}
bool Reader::fail_syntax(std::string_view message) {
  if (failed_) return false;
  failed_ = true;
  error_.data = false;
  error_.message = std::string(message);
  return false;
}
bool Reader::fail_invalid_type(std::string_view expected) {
  return fail(invalid_type("unknown", expected));
}
bool Reader::fail_invalid_value(std::string_view unexpected, std::string_view expected) {
  return fail(invalid_value(unexpected, expected));
}
bool Reader::read_bool(bool&) { return fail_syntax("not implemented"); }
bool Reader::read_u8(std::uint8_t&) { return fail_syntax("not implemented"); }
bool Reader::read_u16(std::uint16_t&) { return fail_syntax("not implemented"); }
bool Reader::read_u32(std::uint32_t&) { return fail_syntax("not implemented"); }
bool Reader::read_u64(std::uint64_t&) { return fail_syntax("not implemented"); }
bool Reader::read_i32(std::int32_t&) { return fail_syntax("not implemented"); }
bool Reader::read_i64(std::int64_t&) { return fail_syntax("not implemented"); }
bool Reader::read_f64(double&) { return fail_syntax("not implemented"); }
bool Reader::read_f32(float&) { return fail_syntax("not implemented"); }
bool Reader::read_string(std::string&) { return fail_syntax("not implemented"); }
bool Reader::read_str(std::string_view&) { return fail_syntax("not implemented"); }
bool Reader::read_value(boost::json::value&) { return fail_syntax("not implemented"); }
bool Reader::take_null() { return false; }
bool Reader::skip() { return fail_syntax("not implemented"); }
bool Reader::begin_object(Iter&, std::string_view) { return fail_syntax("not implemented"); }
bool Reader::next_key(Iter&, std::string_view&) { return fail_syntax("not implemented"); }
bool Reader::begin_array(Iter&, std::string_view) { return fail_syntax("not implemented"); }
bool Reader::next_element(Iter&) { return fail_syntax("not implemented"); }
bool Reader::end_array(Iter&) { return fail_syntax("not implemented"); }

bool read_struct(Reader& r, const StructDesc&, FnRef<bool(Reader&, std::size_t)>) {
  return r.fail_syntax("not implemented");
}
bool read_enum(Reader& r, const EnumDesc&, std::size_t&, FnRef<bool(Reader&, std::size_t)>) {
  return r.fail_syntax("not implemented");
}
bool read_tagged(Reader& r, const TaggedDesc&, FnRef<bool(Reader&, std::size_t)>) {
  return r.fail_syntax("not implemented");
}
bool read_untagged(Reader& r, std::string_view,
                   std::initializer_list<FnRef<bool(Reader&)>>) {
  return r.fail_syntax("not implemented");
}
bool read_seq(Reader& r, FnRef<bool(Reader&)>) { return r.fail_syntax("not implemented"); }
bool read_map(Reader& r, FnRef<bool(Reader&, std::string_view)>) {
  return r.fail_syntax("not implemented");
}
bool read(Reader& r, boost::json::value& v) { return r.read_value(v); }

Result<boost::json::value> parse_value(std::string_view text) {
  Reader r(text);
  boost::json::value v;
  if (r.read_value(v) && r.finish()) return Result<boost::json::value>(std::move(v));
  return core_error_from_json(r.take_error());
}

std::string_view Tree::own(std::string_view s) { return owned_.emplace_back(s); }
bool buffer_value(Reader& r, Tree&) { return r.fail_syntax("not implemented"); }

}  // namespace welko::core::json
