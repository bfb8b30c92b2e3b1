#pragma once
// Tree: one JSON value set aside ("buffered") so that it can be read more than once, as internally
// tagged and untagged unions need. Unlike boost::json::value it keeps repeated keys and their
// order, and it keeps integers as the reader saw them (unsigned, negative, or floating point).
//
// Nodes sit in pre-order in one vector: a container's children follow it, each child's subtree
// is `size` nodes long. Strings are views: into the text or value the tree was buffered from when
// they needed no decoding, else into storage the tree owns. So the tree must not outlive its
// source. Not thread-safe; read-only once built.

#include <cstdint>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

namespace welko::core::json {

class Reader;

enum class NodeKind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

struct Node {
  NodeKind kind = NodeKind::Null;
  bool b = false;
  std::uint32_t count = 0;  // children of an array or object
  std::uint32_t size = 1;   // nodes in this subtree, itself included
  union {
    std::uint64_t u = 0;
    std::int64_t i;
    double d;
  };
  std::string_view str;  // a string's text
  std::string_view key;  // the member key, when the parent is an object
};

class Tree {
 public:
  const std::vector<Node>& nodes() const { return nodes_; }
  const Node& node(std::uint32_t i) const { return nodes_[i]; }
  bool empty() const { return nodes_.empty(); }

  // Building (used by the reader).
  std::vector<Node>& mutable_nodes() { return nodes_; }
  // Keeps `s` alive as long as the tree and returns a view of the kept copy.
  std::string_view own(std::string_view s);

 private:
  std::vector<Node> nodes_;
  // A list: elements never move, so views stay valid; and unlike a deque, an empty one allocates
  // nothing (most trees own no string, and unions build a tree on every read).
  std::forward_list<std::string> owned_;
};

// Reads the next value of `r` into `out` (appending one subtree). On text this checks the syntax
// and decodes strings; on a tree it copies the node subtree (views shared). Fails like r would.
bool buffer_value(Reader& r, Tree& out);

}  // namespace welko::core::json
