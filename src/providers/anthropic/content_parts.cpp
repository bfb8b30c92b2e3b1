/*
 * Turns one content part into a Messages API block, a dropped part or an error. The file kinds
 * share file_bytes_block, which resolves the media type from the declared type or the leading
 * bytes, and tool results go through tool_result_block, which reshapes the tool output. Each block
 * that can carry a breakpoint asks the shared tracker through block_cache_control, which falls
 * back to the message's options only on its last part. PDFs and file references add their betas to
 * the caller's set.
 */
#include "providers/anthropic/content_parts.hpp"

#include <array>

#include "core/json/json_writer.hpp"
#include "core/text/utf8.hpp"
#include "providers/anthropic/json_conversions.hpp"

namespace welko::providers::anthropic {
namespace {

using core::JsonValue;
using Block = boost::json::object;
using PartResult = core::Result<std::optional<Block>>;

// Everything before the first '/', or the whole string when there is none: "image/png" and "image"
// both give "image".
std::string_view top_level_type(std::string_view media_type) {
  return media_type.substr(0, media_type.find('/'));
}

std::string_view bytes_view(const core::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void add_cache_control(Block& block, std::optional<JsonValue> cc) {
  if (cc) block.emplace("cache_control", std::move(*cc));
}

const JsonValue* part_options(const std::optional<JsonValue>& o) { return o ? &*o : nullptr; }

// The "anthropic" object of a part's provider options, or nullptr.
const JsonValue* anthropic_options(const std::optional<JsonValue>& o) {
  if (!o) return nullptr;
  const JsonValue* a = member(*o, "anthropic");
  return a && a->is_object() ? a : nullptr;
}

// Produces {"type": type, "source": {"type": source_type, ...source}}, with the source's "type"
// key written first; reserve makes room for it beside the moved members.
Block source_block(std::string_view type, std::string_view source_type, Block source) {
  Block block;
  block.emplace("type", type);
  Block typed;
  typed.reserve(source.size() + 1);
  typed.emplace("type", source_type);
  for (auto& kv : source) typed.emplace(kv.key(), std::move(kv.value()));
  block.emplace("source", std::move(typed));
  return block;
}

Block base64_source(std::string_view type, std::string_view media_type, std::string data) {
  Block source;
  source.emplace("media_type", media_type);
  source.emplace("data", std::move(data));
  return source_block(type, "base64", std::move(source));
}

// An output of the form {"type", "value"} is unwrapped: "text" and "content" send the value,
// "json" sends its JSON text, and "error" sends the value and marks the block is_error. An output
// without both keys, or with another type, is sent whole.
Block tool_result_block(const core::ContentPart::ToolResult& p, const PartContext& ctx) {
  const JsonValue& output = p.result;
  JsonValue content = output;
  bool is_error = false;
  const auto* type = string_member(output, "type");
  const JsonValue* value = member(output, "value");
  if (type && value) {
    if (*type == "text" || *type == "content") {
      content = *value;
    } else if (*type == "json") {
      content = core::json::value_to_string(*value);
    } else if (*type == "error") {
      content = *value;
      is_error = true;
    }
  }
  // The Messages API takes a tool result's content as a string or a list of blocks only; any
  // other value (an object, a number, a boolean, null) goes as its compact JSON text, as the
  // "json" form does, so the caller's result reaches the model instead of being refused.
  if (!content.is_string() && !content.is_array()) {
    // E.g. an error output whose value is the object {"code":1} is sent as the text {"code":1}
    // with is_error true.
    content = core::json::value_to_string(content);
  }
  Block block;
  block.emplace("type", "tool_result");
  block.emplace("tool_use_id", p.tool_call_id);
  block.emplace("content", std::move(content));
  if (is_error) block.emplace("is_error", true);
  std::optional<JsonValue> cc =
      ctx.tracker->validate(part_options(p.provider_options), ctx.part_context, true);
  // Cache control comes from the part, then from options carried inside the tool output, then from
  // the message on its last part. When the output carries options, the message's are not
  // consulted, even if the carried ones request nothing.
  if (!cc) {
    if (const JsonValue* carried = tool_output_provider_options(output)) {
      cc = ctx.tracker->validate(carried, "tool result output", true);
    } else if (ctx.is_last) {
      cc = ctx.tracker->validate(ctx.message_options, ctx.message_context, true);
    }
  }
  add_cache_control(block, std::move(cc));
  return block;
}

// `data` is what a base64 source sends, and `bytes` is the decoded content used for detection and
// for text; `base64_valid` is false only when the caller's Base64 did not decode.
PartResult file_bytes_block(std::string_view declared, std::string_view bytes, std::string data,
                            const std::optional<std::string>& filename, bool base64_valid,
                            const core::JsonValue* options, const PartContext& ctx) {
  auto media = resolve_media_type(declared, bytes);
  if (!media.ok()) return std::move(media).error();
  const std::string& m = *media;
  Block block;
  if (m == "application/pdf") {
    // PDFs need the PDF beta on the request and keep the filename as the document title.
    ctx.betas->emplace("pdfs-2024-09-25");
    block = base64_source("document", "application/pdf", std::move(data));
    if (filename) block.emplace("title", *filename);
  } else if (top_level_type(m) == "image") {
    block = base64_source("image", m, std::move(data));
  } else if (m == "text/plain") {
    // Sending an empty document for data that does not decode would lose the caller's text.
    if (!base64_valid) {
      return core::CoreError::invalid_argument(
          "file data of media type \"text/plain\" is not valid Base64");
    }
    // Plain text goes as a text source of the decoded bytes converted with utf8_lossy; the Base64
    // `data` is not used here.
    Block source;
    source.emplace("media_type", "text/plain");
    source.emplace("data", core::utf8_lossy(bytes));
    block = source_block("document", "text", std::move(source));
    if (filename) block.emplace("title", *filename);
  } else {
    return core::CoreError::unsupported_functionality("media type: " + m);
  }
  add_cache_control(block, block_cache_control(options, ctx));
  return std::optional<Block>(std::move(block));
}

}  // namespace

// The message's options are consulted only for the last part, so a cache request on a whole
// message places one breakpoint at its end rather than one per part.
std::optional<JsonValue> block_cache_control(const JsonValue* part_options,
                                             const PartContext& ctx) {
  std::optional<JsonValue> cc = ctx.tracker->validate(part_options, ctx.part_context, true);
  if (!cc && ctx.is_last)
    cc = ctx.tracker->validate(ctx.message_options, ctx.message_context, true);
  return cc;
}

// The output's own providerOptions win; otherwise, for a "content" output whose value is an array,
// the first element that has them is used. A non-array value yields nullptr.
const JsonValue* tool_output_provider_options(const JsonValue& output) {
  if (const JsonValue* o = member(output, "providerOptions")) return o;
  const auto* type = string_member(output, "type");
  if (type && *type == "content") {
    const JsonValue* value = member(output, "value");
    if (value && value->is_array()) {
      for (const JsonValue& e : value->get_array()) {
        if (const JsonValue* o = member(e, "providerOptions")) return o;
      }
    }
  }
  return nullptr;
}

core::Result<std::string> resolve_media_type(std::string_view declared, std::string_view bytes) {
  std::size_t slash = declared.find('/');
  if (slash != std::string_view::npos) {
    std::string_view sub = declared.substr(slash + 1);
    if (!sub.empty() && sub != "*") return std::string(declared);
  }
  std::string_view top = top_level_type(declared);
  // substr clamps to the data's length, so data shorter than a signature simply fails the
  // comparison.
  auto starts = [&](std::string_view sig) { return bytes.substr(0, sig.size()) == sig; };
  // Only application and image types are detected; any other top-level type, or bytes that match
  // no signature, ends in the error below.
  if (top == "application") {
    if (bytes.size() >= 4 && starts("%PDF")) return std::string("application/pdf");
  } else if (top == "image") {
    using namespace std::string_view_literals;
    if (starts("GIF"sv)) return std::string("image/gif");
    if (starts("\x89PNG"sv)) return std::string("image/png");
    if (starts("\xFF\xD8"sv)) return std::string("image/jpeg");
    if (starts("BM"sv)) return std::string("image/bmp");
    if (starts("II\x2A\x00"sv) || starts("MM\x00\x2A"sv)) return std::string("image/tiff");
    if (bytes.size() >= 12 && starts("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv)
      return std::string("image/webp");
  }
  return core::CoreError::unsupported_functionality(
      "file of media type \"" + std::string(declared) +
      "\" must specify subtype since it could not be auto-detected");
}

PartResult convert_anthropic_part(const core::ContentPart& part, const PartContext& ctx) {
  using CP = core::ContentPart;
  return std::visit(
      [&](const auto& p) -> PartResult {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, CP::Text>) {
          Block block;
          block.emplace("type", "text");
          block.emplace("text", p.text);
          add_cache_control(block, block_cache_control(part_options(p.provider_options), ctx));
          return std::optional<Block>(std::move(block));
        } else if constexpr (std::is_same_v<T, CP::Image>) {
          // The image's declared media type is sent unchanged; unlike files, it is not checked
          // against the bytes.
          Block block = base64_source("image", p.media_type, base64_encode(bytes_view(p.image)));
          add_cache_control(block, block_cache_control(part_options(p.provider_options), ctx));
          return std::optional<Block>(std::move(block));
        } else if constexpr (std::is_same_v<T, CP::File>) {
          std::string_view bytes = bytes_view(p.data);
          // Bytes held in memory are encoded here, so their Base64 is valid by construction.
          return file_bytes_block(p.media_type, bytes, base64_encode(bytes), p.filename, true,
                                  part_options(p.provider_options), ctx);
        } else if constexpr (std::is_same_v<T, CP::FileBase64>) {
          // Data that does not decode is still sent as the caller's Base64 text, but detection
          // then sees no bytes, so a declared type without a subtype fails.
          core::Result<std::string> decoded = base64_decode(p.data);
          std::string bytes = decoded.ok() ? std::move(*decoded) : std::string();
          return file_bytes_block(p.media_type, bytes, p.data, p.filename, decoded.ok(),
                                  part_options(p.provider_options), ctx);
        } else if constexpr (std::is_same_v<T, CP::FileUrl>) {
          Block block;
          // URL files are never detected: only exactly text/plain and application/pdf become
          // documents, any image/ type becomes an image, and everything else fails.
          if (p.media_type == "text/plain" || p.media_type == "application/pdf") {
            if (p.media_type == "application/pdf") ctx.betas->emplace("pdfs-2024-09-25");
            Block source;
            source.emplace("url", p.url);
            block = source_block("document", "url", std::move(source));
          } else if (top_level_type(p.media_type) == "image") {
            Block source;
            source.emplace("url", p.url);
            block = source_block("image", "url", std::move(source));
          } else {
            return core::CoreError::unsupported_functionality("media type: " + p.media_type);
          }
          add_cache_control(block, block_cache_control(part_options(p.provider_options), ctx));
          return std::optional<Block>(std::move(block));
        } else if constexpr (std::is_same_v<T, CP::FileReference>) {
          // E.g. a reference {"a":"f1","b":"f2"} has no string "anthropic" member, so the error
          // lists "a, b"; a reference that is not an object lists nothing.
          const auto* id = string_member(p.reference, "anthropic");
          if (!id) {
            std::string names;
            if (p.reference.is_object()) {
              for (const auto& kv : p.reference.get_object()) {
                if (!names.empty()) names += ", ";
                names += std::string_view(kv.key());
              }
            }
            return core::CoreError::invalid_argument(
                "No provider reference found for provider 'anthropic'. Available providers: " +
                names);
          }
          // The files beta is added before the container check, so container uploads carry it too.
          ctx.betas->emplace("files-api-2025-04-14");
          const JsonValue* a = anthropic_options(p.provider_options);
          if (a) {
            const JsonValue* upload = member(*a, "containerUpload");
            if (upload && upload->is_bool() && upload->get_bool()) {
              Block block;
              block.emplace("type", "container_upload");
              block.emplace("file_id", *id);
              return std::optional<Block>(std::move(block));
            }
          }
          Block source;
          source.emplace("file_id", *id);
          Block block = source_block(top_level_type(p.media_type) == "image" ? "image" : "document",
                                     "file", std::move(source));
          add_cache_control(block, block_cache_control(part_options(p.provider_options), ctx));
          return std::optional<Block>(std::move(block));
        } else if constexpr (std::is_same_v<T, CP::Reasoning>) {
          // With thinking disabled, the part is dropped before the tracker is asked, so its cache
          // request produces no warning of its own.
          if (!ctx.thinking) {
            ctx.warnings->push_back(
                core::Warning::Other{"sending reasoning content is disabled for this model"});
            return std::optional<Block>();
          }
          const JsonValue* a = anthropic_options(p.provider_options);
          // The part's own signature wins over one in its anthropic options.
          std::optional<std::string> signature = p.signature;
          if (!signature && a) {
            if (const auto* s = string_member(*a, "signature")) signature = std::string(*s);
          }
          if (signature) {
            Block block;
            block.emplace("type", "thinking");
            block.emplace("thinking", p.text);
            block.emplace("signature", std::move(*signature));
            (void)ctx.tracker->validate(part_options(p.provider_options), "thinking block", false);
            return std::optional<Block>(std::move(block));
          }
          if (a) {
            if (const auto* data = string_member(*a, "redactedData")) {
              Block block;
              block.emplace("type", "redacted_thinking");
              block.emplace("data", *data);
              (void)ctx.tracker->validate(part_options(p.provider_options),
                                          "redacted thinking block", false);
              return std::optional<Block>(std::move(block));
            }
          }
          ctx.warnings->push_back(core::Warning::Other{"unsupported reasoning metadata"});
          return std::optional<Block>();
        } else if constexpr (std::is_same_v<T, CP::ToolCall>) {
          Block block;
          block.emplace("type", "tool_use");
          block.emplace("id", p.tool_call_id);
          block.emplace("name", p.tool_name);
          if (p.input.is_object()) {
            block.emplace("input", p.input);
          } else {
            // Input that is not a JSON object is wrapped, e.g. the string "[1" becomes
            // {"rawInvalidInput":"[1"}.
            block.emplace("input", boost::json::object{{"rawInvalidInput", p.input}});
          }
          add_cache_control(block, block_cache_control(part_options(p.provider_options), ctx));
          return std::optional<Block>(std::move(block));
        } else {
          // Fails the build if the part variant gains a kind not handled above.
          static_assert(std::is_same_v<T, CP::ToolResult>);
          return std::optional<Block>(tool_result_block(p, ctx));
        }
      },
      part.value);
}

}  // namespace welko::providers::anthropic
