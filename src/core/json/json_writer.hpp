#pragma once
// The project's own compact JSON writer. Keys come out in the order they are written; strings are
// escaped as \" \\ \b \f \n \r \t and \u00xx for other control characters, UTF-8 kept raw; doubles
// in shortest round-trip form laid out plainly ("1.0", "0.5", "1e16", "1.5e-7"), null when not
// finite. Appends to a caller-owned std::string; never fails. Not thread-safe; cheap to construct.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace welko::core::json {

// Appends `s` as a quoted, escaped JSON string.
void write_escaped_string(std::string& out, std::string_view s);
// The same between `before` and `after` (each left out when 0): a member's comma and colon go
// with its key in one append.
void write_escaped_between(std::string& out, char before, std::string_view s, char after);
// Appends the escaped characters of `s` without the quotes.
void write_escaped_chars(std::string& out, std::string_view s);
// Whether `s` holds a byte that the writer escapes ('"', '\\', a control character); when not,
// its escaped form is `s` itself.
bool needs_escape(std::string_view s);
// Appends the shortest round-trip text of `v` ("1.0", "1e16"); "null" when not finite.
void write_f64(std::string& out, double v);
void write_f32(std::string& out, float v);
// Appends any JSON value compactly (objects in insertion order, doubles as write_f64).
void write_value(std::string& out, const boost::json::value& v);
std::string value_to_string(const boost::json::value& v);

// Strings of at least this many bytes are left out of a spliced text.
inline constexpr std::size_t kSpliceMinBytes = std::size_t{64} << 10;
// Room to reserve for a spliced text's glue: a result without its long strings.
inline constexpr std::size_t kSplicedGlueReserve = 4096;
// The largest glue buffer kept as a thread's spare (see SplicedJson).
inline constexpr std::size_t kMaxSpareGlue = std::size_t{64} << 10;

// A JSON text written with its long strings left out, for a caller that assembles the whole text
// from pieces: a large reply appears several times in one result (the text, the raw content, the
// response message), and building it once and reusing it saves escaping and copying each time.
// Filled by a JsonWriter made on it; the texts are views into the records written, which must
// outlive their use.
//
// The glue's buffer is kept for the next SplicedJson made on the same thread (one spare per
// thread, up to kMaxSpareGlue bytes): a blocking call writes its result text once, turns it into
// a Python str and drops it, and a buffer of a few KiB costs more to allocate than the rest of the
// writing (an allocation of that size has malloc sort its free lists first).
struct SplicedJson {
  SplicedJson();
  ~SplicedJson();
  SplicedJson(const SplicedJson&) = default;
  SplicedJson(SplicedJson&&) = default;
  SplicedJson& operator=(const SplicedJson&) = default;
  SplicedJson& operator=(SplicedJson&&) = default;

  struct Hole {
    std::size_t at;    // byte offset in `glue` of the closing quote of a left-out string
    std::size_t text;  // index into `texts`
  };
  std::string glue;         // the text with each left-out string written as ""
  std::vector<Hole> holes;  // in text order
  // The distinct left-out strings, unescaped, in order of first use: equal contents share one
  // entry, whichever record they came from.
  std::vector<std::string_view> texts;

  // The whole text, exactly as the plain writer gives it.
  std::string joined() const;
};

// A member key that the library names itself: a string literal, checked when compiled to need no
// escaping and kept with its punctuation (`,"key":`), so that writing it is one append, without the
// scan and the assembly that a key from outside needs (a map's keys, a JSON object's: JsonWriter
// takes those as any text convertible to std::string_view). A literal with a quote, a backslash or
// a control character, or longer than kMaxSize, does not compile as a Key.
class Key {
 public:
  static constexpr std::size_t kMaxSize = 27;

  template <std::size_t N>
  consteval Key(const char (&k)[N]) {  // NOLINT: implicit, so that a literal is a Key
    static_assert(N - 1 <= kMaxSize, "a Key literal is at most Key::kMaxSize bytes");
    text_[0] = ',';
    text_[1] = '"';
    for (std::size_t i = 0; i + 1 < N; ++i) {
      const char c = k[i];
      // Not a constant expression when reached: the literal then fails to compile as a Key.
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) throw "key needs escaping";
      text_[2 + i] = c;
    }
    text_[N + 1] = '"';
    text_[N + 2] = ':';
    text_[kSizeAt] = static_cast<char>(N - 1);
  }

  std::string_view view() const { return {text_ + 2, size()}; }
  // `,"key":`, or `"key":` without the comma.
  std::string_view punctuated(bool comma) const {
    return {text_ + (comma ? 0 : 1), size() + (comma ? 4 : 3)};
  }

 private:
  static constexpr std::size_t kSizeAt = kMaxSize + 4;
  std::size_t size() const { return static_cast<unsigned char>(text_[kSizeAt]); }
  char text_[kSizeAt + 1] = {};
};

// Where one value's text lies in a writer's output (see JsonWriter::record), to write it again.
struct WrittenText {
  std::size_t from = 0;  // byte range in the output
  std::size_t to = 0;
  std::size_t holes_from = 0;  // its left-out strings, as indexes into SplicedJson::holes
  std::size_t holes_to = 0;
};

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  // Writes into `spliced.glue`, leaving out strings of kSpliceMinBytes or more (see SplicedJson).
  explicit JsonWriter(SplicedJson& spliced) : out_(spliced.glue), spliced_(&spliced) {}

  void begin_object() {
    sep();
    out_.push_back('{');
    need_comma_ = false;
  }
  void end_object() {
    out_.push_back('}');
    need_comma_ = true;
  }
  void begin_array() {
    sep();
    out_.push_back('[');
    need_comma_ = false;
  }
  void end_array() {
    out_.push_back(']');
    need_comma_ = true;
  }
  // Writes `"k":`; the value written next belongs to it. A literal is a Key (no scan); any other
  // text (a map's keys, a JSON object's) is escaped as needed.
  void key(const Key& k) {
    const std::string_view text = k.punctuated(need_comma_);
    out_.append(text.data(), text.size());
    need_comma_ = false;
  }
  template <class S>
    requires(!std::is_array_v<S> && std::is_convertible_v<const S&, std::string_view>)
  void key(const S& k) {
    write_escaped_between(out_, need_comma_ ? ',' : 0, std::string_view(k), ':');
    need_comma_ = false;
  }

  void null() {
    sep();
    out_.append("null");
    need_comma_ = true;
  }
  void boolean(bool b) {
    sep();
    out_.append(b ? "true" : "false");
    need_comma_ = true;
  }
  void string(std::string_view s) {
    if (spliced_ != nullptr && s.size() >= kSpliceMinBytes) {
      sep();
      leave_out(s);
    } else {
      write_escaped_between(out_, need_comma_ ? ',' : 0, s, 0);
    }
    need_comma_ = true;
  }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v) {
    sep();
    write_f64(out_, v);
    need_comma_ = true;
  }
  void f32(float v) {
    sep();
    write_f32(out_, v);
    need_comma_ = true;
  }
  // Strings of kSpliceMinBytes or more inside the value are left out too, as by string().
  void value(const boost::json::value& v);
  // Appends already-valid JSON text as one value.
  void raw(std::string_view json) {
    sep();
    out_.append(json);
    need_comma_ = true;
  }

  // Convenience for `"k":value` members.
  void member_string(const Key& k, std::string_view v) {
    key(k);
    string(v);
  }
  template <class S>
    requires(!std::is_array_v<S> && std::is_convertible_v<const S&, std::string_view>)
  void member_string(const S& k, std::string_view v) {
    key(k);
    string(v);
  }
  void member_null(const Key& k) {
    key(k);
    null();
  }

  // Writes one value with `write(*this)` and tells where its text lies, so that `repeat` can
  // write the same value again as a copy of that text: for a record that a result repeats, when
  // each repeat is the same record (writing it anew would give the same bytes, at a cost).
  template <class F>
  WrittenText record(F&& write) {
    sep();
    need_comma_ = false;  // the comma is not part of the value
    WrittenText t{out_.size(), 0, hole_count(), 0};
    write(*this);
    t.to = out_.size();
    t.holes_to = hole_count();
    need_comma_ = true;
    return t;
  }
  // Writes again, as one value, a text that `record` gave on this writer, its left-out strings
  // included.
  void repeat(const WrittenText& t);
  // Writes a value with `write(*this)` the first time (keeping its place in `memo`) and as a copy
  // of that text after.
  template <class F>
  void once(std::optional<WrittenText>& memo, F&& write) {
    if (memo) {
      repeat(*memo);
    } else {
      memo = record(std::forward<F>(write));
    }
  }

  std::string& out() { return out_; }

 private:
  void sep() {
    if (need_comma_) out_.push_back(',');
  }
  void leave_out(std::string_view s);
  std::size_t hole_count() const { return spliced_ != nullptr ? spliced_->holes.size() : 0; }
  std::string& out_;
  SplicedJson* spliced_ = nullptr;
  bool need_comma_ = false;
};

}  // namespace welko::core::json
