// libFuzzer harness for the JSON reader: the tokenizer (parse_value, skip, buffering), the
// record helpers, and the caller-facing record readers (options, prompts, recorded messages).
// The test build replays its seeds through it (fuzz/replay_main.cpp); see fuzz/README.md.
//
// Beyond "no crash, no sanitizer report", it checks properties that tie the readers together:
//   - text that parse_value accepts is also accepted by skip(), and written back by the writer
//     it parses again to the same text (a fixed point after one round); text too deep for
//     parse_value fails skip() with the same error;
//   - a tree buffered from the text turns into the same value as parse_value gives;
//   - the options record reads the same from text and from the parsed value (no repeated keys):
//     both succeed or both fail, and on success both give the same record, compared as JSON;
//   - the prompt, options and recorded-message readers fail only with their two kinds.

#include <boost/json/value.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/json/json_reader.hpp"
#include "core/json/json_tree.hpp"
#include "core/json/json_writer.hpp"
#include "core/json/read_messages.hpp"
#include "core/records/generate_options_reader.hpp"
#include "core/records/prompt_reader.hpp"
#include "core/records/tool.hpp"

namespace {

using namespace welko::core;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "property failed: %s\ninput: %.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

// Whether some object in the tree repeats a key (a parsed value cannot show that).
bool repeats_a_key(const json::Tree& t) {
  for (std::uint32_t i = 0; i < t.nodes().size(); ++i) {
    const json::Node& n = t.node(i);
    if (n.kind != json::NodeKind::Object) continue;
    std::unordered_set<std::string_view> keys;
    for (std::uint32_t c = i + 1, k = 0; k < n.count; ++k, c += t.node(c).size) {
      if (!keys.insert(t.node(c).key).second) return true;
    }
  }
  return false;
}

// The options record as a JSON object with every member, absent ones as null, so that two reads
// can be compared by their written text (doubles are written in shortest round-trip form, so equal
// texts mean equal values).
boost::json::value options_to_value(const GenerateTextOptions& o) {
  boost::json::object out;
  auto put = [&out](const char* key, const auto& member, auto convert) {
    out[key] = member ? convert(*member) : boost::json::value();
  };
  auto same = [](const auto& v) { return boost::json::value(v); };
  put("max_output_tokens", o.max_output_tokens, same);
  put("temperature", o.temperature, same);
  put("stop_sequences", o.stop_sequences, [](const std::vector<std::string>& v) {
    boost::json::array a;
    for (const auto& s : v) a.emplace_back(s);
    return boost::json::value(std::move(a));
  });
  put("top_p", o.top_p, same);
  put("top_k", o.top_k, same);
  put("presence_penalty", o.presence_penalty, same);
  put("frequency_penalty", o.frequency_penalty, same);
  put("response_format", o.response_format, response_format_to_value);
  put("seed", o.seed, same);
  put("tools", o.tools, [](const std::vector<Tool>& v) {
    boost::json::array a;
    for (const auto& t : v) a.push_back(tool_to_value(t));
    return boost::json::value(std::move(a));
  });
  put("tool_choice", o.tool_choice, tool_choice_to_value);
  put("headers", o.headers, [](const HeaderMap& h) {
    boost::json::object m;
    for (const auto& [k, v] : h) m[k] = v;
    return boost::json::value(std::move(m));
  });
  put("provider_options", o.provider_options, same);
  put("reasoning", o.reasoning, reasoning_effort_to_value);
  put("instructions", o.instructions, same);
  put("body_overrides", o.body_overrides, same);
  put("max_retries", o.max_retries, same);
  put("timeout", o.timeout, timeout_configuration_to_value);
  put("session_id", o.session_id, same);
  put("include_raw_chunks", o.include_raw_chunks, same);
  return out;
}

void check_text(std::string_view text) {
  auto parsed = json::parse_value(text);

  {
    json::Reader r(text);
    const bool skipped = r.skip() && r.finish();
    if (parsed.ok() && !skipped) fail("skip refused what parse_value accepted", text);
    if (!skipped && !r.error().at) fail("text failure without a position", text);
    // Skipping checks a subset of what parsing checks, depth included: it reaches the level that
    // parsing found too deep, and fails there alike.
    if (!parsed.ok() && parsed.error().message().starts_with(json::kRecursionLimit) &&
        (skipped || r.error().text() != parsed.error().message())) {
      fail("skip and parse_value disagree on the nesting limit", text);
    }
  }

  if (parsed.ok()) {
    const std::string written = json::value_to_string(*parsed);
    auto again = json::parse_value(written);
    if (!again.ok()) fail("written text does not parse", written);
    if (json::value_to_string(*again) != written) fail("write/parse is not a fixed point", written);

    json::Reader r(text);
    json::Tree tree;
    if (!json::buffer_value(r, tree)) fail("buffering refused what parse_value accepted", text);
    json::Reader t(tree);
    boost::json::value from_tree;
    if (!t.read_value(from_tree) || json::value_to_string(from_tree) != written) {
      fail("tree and parse_value disagree", text);
    }

    // A record reads the same from text and from its parsed value, unless a repeated key (which
    // the value merged) tells them apart.
    if (!repeats_a_key(tree)) {
      auto from_text = json::from_text<GenerateTextOptions>(text);
      auto from_value = json::from_value<GenerateTextOptions>(*parsed);
      if (from_text.ok() != from_value.ok()) fail("options differ between text and value", text);
      if (from_text.ok() && json::value_to_string(options_to_value(*from_text)) !=
                                json::value_to_string(options_to_value(*from_value))) {
        fail("options read from text and from value differ", text);
      }
    }

    // Prompts are read from a parsed value; every refusal is a data failure.
    auto prompt = deserialize_model_prompt(*parsed);
    if (!prompt.ok() && prompt.error().kind() != ErrorKind::InvalidResponseData) {
      fail("prompt failure of the wrong kind", text);
    }
  }

  auto options = read_generate_text_options(text);
  if (!options.ok()) {
    const auto kind = options.error().kind();
    if (kind != ErrorKind::JsonParse && kind != ErrorKind::InvalidResponseData) {
      fail("options failure of the wrong kind", text);
    }
  }
  auto message = read_prompt_message(text);
  if (!message.ok()) {
    const auto kind = message.error().kind();
    if (kind != ErrorKind::JsonParse && kind != ErrorKind::InvalidResponseData) {
      fail("recorded-message failure of the wrong kind", text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
