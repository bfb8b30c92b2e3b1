#include "engine/generation/json_repair.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "core/text/utf8.hpp"

namespace welko::engine {

namespace {

enum class State : std::uint8_t {
  Root,
  Finish,
  InsideString,
  InsideStringEscape,
  InsideStringUnicode,
  InsideLiteral,
  InsideNumber,
  InsideObjectStart,
  InsideObjectKey,
  InsideObjectAfterKey,
  InsideObjectBeforeValue,
  InsideObjectAfterValue,
  InsideObjectAfterComma,
  InsideArrayStart,
  InsideArrayAfterValue,
  InsideArrayAfterComma,
};

inline bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether `p` is a prefix of "false", "true" or "null", compared as bytes.
inline bool literal_prefix(std::string_view p) {
  if (p.size() > 5) return false;
  if (p.size() == 5) return p == "false";
  return std::string_view("false").starts_with(p) || std::string_view("true").starts_with(p) ||
         std::string_view("null").starts_with(p);
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {
    // Nesting costs one byte per open level; reserving a little avoids early regrowth.
    stack_.reserve(32);
    stack_.push_back(State::Root);
  }

  std::string run() {
    const std::size_t n = text_.size();
    std::size_t i = 0;
    while (i < n) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (top() == State::InsideString) {
        // Hot path: every character but a quote or a backslash marks, so jump straight to the
        // next one of those and mark everything before it at once.
        std::size_t j = i;
        while (j < n && text_[j] != '"' && text_[j] != '\\') ++j;
        if (j > i) {
          end_ = j;  // a cut at j is a character boundary: both stoppers are ASCII
          i = j;
          continue;
        }
      }
      const std::size_t len = core::utf8_lead_length(c);
      const std::size_t next = i + len <= n ? i + len : n;
      step(c, i, next);
      i = next;
    }
    return close();
  }

 private:
  State top() const { return stack_.back(); }
  void become(State s) { stack_.back() = s; }
  void push(State s) { stack_.push_back(s); }
  void pop() { stack_.pop_back(); }
  // Marks the character [i, next): the output keeps everything up to `next`.
  void mark(std::size_t next) { end_ = next; }

  void value_start(unsigned char c, std::size_t i, std::size_t next, State follow) {
    switch (c) {
      case '"':
        mark(next);
        become(follow);
        push(State::InsideString);
        break;
      case 'f':
      case 't':
      case 'n':
        mark(next);
        literal_start_ = i;
        become(follow);
        push(State::InsideLiteral);
        break;
      case '-':
        become(follow);
        push(State::InsideNumber);
        break;
      case '{':
        mark(next);
        become(follow);
        push(State::InsideObjectStart);
        break;
      case '[':
        mark(next);
        become(follow);
        push(State::InsideArrayStart);
        break;
      default:
        if (c >= '0' && c <= '9') {
          mark(next);
          become(follow);
          push(State::InsideNumber);
        }
        break;
    }
  }

  // The character that ended a literal or a number (already popped) is looked at once more, by
  // the container: its own closing bracket closes it, a comma opens the next member, anything
  // else is passed over.
  void after_scalar(unsigned char c, std::size_t next) {
    if (top() == State::InsideObjectAfterValue) {
      if (c == '}') {
        mark(next);
        pop();
      } else if (c == ',') {
        become(State::InsideObjectAfterComma);
      }
    } else if (top() == State::InsideArrayAfterValue) {
      if (c == ']') {
        mark(next);
        pop();
      } else if (c == ',') {
        become(State::InsideArrayAfterComma);
      }
    }
  }

  void step(unsigned char c, std::size_t i, std::size_t next) {
    switch (top()) {
      case State::Root:
        value_start(c, i, next, State::Finish);
        break;
      case State::Finish:
        break;
      case State::InsideString:
        if (c == '"') {
          mark(next);
          pop();
        } else if (c == '\\') {
          push(State::InsideStringEscape);
        } else {
          mark(next);
        }
        break;
      case State::InsideStringEscape:
        pop();
        if (c == 'u') {
          unicode_digits_ = 0;
          push(State::InsideStringUnicode);
        } else {
          mark(next);
        }
        break;
      case State::InsideStringUnicode:
        if (is_hex(c)) {
          if (++unicode_digits_ == 4) {
            mark(next);
            pop();
          }
        }
        break;
      case State::InsideLiteral:
        if (literal_prefix(text_.substr(literal_start_, next - literal_start_))) {
          mark(next);
        } else {
          pop();
          after_scalar(c, next);
        }
        break;
      case State::InsideNumber:
        if (c >= '0' && c <= '9') {
          mark(next);
        } else if (c == '-' || c == '.' || c == 'e' || c == 'E') {
          // Not yet a complete number: cut unless a digit follows.
        } else {
          pop();
          after_scalar(c, next);
        }
        break;
      case State::InsideObjectStart:
        if (c == '"') {
          become(State::InsideObjectKey);
        } else if (c == '}') {
          mark(next);
          pop();
        }
        break;
      case State::InsideObjectKey:
        // Escapes are not tracked in member names: a quote always ends the name.
        if (c == '"') become(State::InsideObjectAfterKey);
        break;
      case State::InsideObjectAfterKey:
        if (c == ':') become(State::InsideObjectBeforeValue);
        break;
      case State::InsideObjectBeforeValue:
        value_start(c, i, next, State::InsideObjectAfterValue);
        break;
      case State::InsideObjectAfterValue:
        if (c == '}') {
          mark(next);
          pop();
        } else if (c == ',') {
          become(State::InsideObjectAfterComma);
        }
        break;
      case State::InsideObjectAfterComma:
        if (c == '"') become(State::InsideObjectKey);
        break;
      case State::InsideArrayStart:
        if (c == ']') {
          mark(next);
          pop();
        } else {
          mark(next);
          value_start(c, i, next, State::InsideArrayAfterValue);
        }
        break;
      case State::InsideArrayAfterValue:
        if (c == ',') {
          become(State::InsideArrayAfterComma);
        } else {
          mark(next);
          if (c == ']') pop();
        }
        break;
      case State::InsideArrayAfterComma:
        value_start(c, i, next, State::InsideArrayAfterValue);
        break;
    }
  }

  std::string close() {
    std::string out;
    out.reserve(end_ + stack_.size() + 5);
    out.append(text_.data(), end_);
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      switch (*it) {
        case State::InsideString:
          out.push_back('"');
          break;
        case State::InsideLiteral: {
          const std::string_view p = text_.substr(literal_start_);
          for (std::string_view word :
               {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
            if (word.starts_with(p)) {
              out.append(word.substr(p.size()));
              break;
            }
          }
          break;
        }
        case State::InsideObjectStart:
        case State::InsideObjectKey:
        case State::InsideObjectAfterKey:
        case State::InsideObjectBeforeValue:
        case State::InsideObjectAfterValue:
        case State::InsideObjectAfterComma:
          out.push_back('}');
          break;
        case State::InsideArrayStart:
        case State::InsideArrayAfterValue:
        case State::InsideArrayAfterComma:
          out.push_back(']');
          break;
        default:
          break;
      }
    }
    return out;
  }

  std::string_view text_;
  std::vector<State> stack_;
  std::size_t end_ = 0;            // one past the last marked character (last_valid_index + 1)
  std::size_t literal_start_ = 0;  // set whenever InsideLiteral is pushed
  int unicode_digits_ = 0;
};

}  // namespace

std::string repair_json(std::string_view text) { return Scanner(text).run(); }

}  // namespace welko::engine
