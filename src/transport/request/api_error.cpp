#include "transport/request/api_error.hpp"

#include <boost/json/value.hpp>
#include <initializer_list>
#include <limits>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"

namespace welko::transport {

namespace {

// Follows `path` key by key. A missing key or a step into a non-object yields the root itself.
const boost::json::value& walk(const boost::json::value& root,
                               std::span<const std::string_view> path) {
  const boost::json::value* cur = &root;
  for (std::string_view key : path) {
    const auto* obj = cur->if_object();
    if (!obj) return root;
    const auto* next = obj->if_contains(key);
    if (!next) return root;
    cur = next;
  }
  return *cur;
}

std::optional<std::uint64_t> non_negative_integer(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// The first of `keys` that is a top-level string of `root`, else null.
const boost::json::string* first_string(const boost::json::value* root,
                                        std::initializer_list<std::string_view> keys) {
  const auto* obj = root ? root->if_object() : nullptr;
  if (!obj) return nullptr;
  for (std::string_view key : keys) {
    if (const auto* v = obj->if_contains(key); v && v->is_string()) return &v->get_string();
  }
  return nullptr;
}

// AWS names an error's kind with a URL after ':' ("ValidationException:http://...") or a namespace
// before '#' ("com.amazon.coral.service#UnrecognizedClientException"); the code is the name alone.
std::string_view aws_error_name(std::string_view raw) {
  raw = raw.substr(0, raw.find(':'));
  if (const auto hash = raw.rfind('#'); hash != std::string_view::npos) raw.remove_prefix(hash + 1);
  return raw;
}

// The kind of an AWS error, in botocore's order: the "x-amzn-errortype" header, else the body's
// "code", "Code", then "__type". A form that names nothing gives way to the next.
std::optional<std::string_view> aws_error_code(const boost::json::value* root,
                                               std::optional<std::string_view> error_type) {
  if (error_type) {
    if (auto name = aws_error_name(*error_type); !name.empty()) return name;
  }
  for (std::string_view key : {"code", "Code", "__type"}) {
    if (const auto* s = first_string(root, {key})) {
      if (auto name = aws_error_name(*s); !name.empty()) return name;
    }
  }
  return std::nullopt;
}

}  // namespace

core::CoreError api_error_from_response(std::uint16_t status, std::string_view body,
                                        ErrorBodyPaths paths,
                                        std::optional<std::string_view> error_type) {
  core::ApiCallInfo info;
  info.status_code = status;
  info.is_retryable = is_retryable_status(status);
  bool have_message = false;
  std::optional<boost::json::value> parsed;
  if (!body.empty()) {
    if (auto v = core::json::parse_value(body); v.ok()) parsed.emplace(std::move(v).value());
    info.response_body.emplace(body);
  }
  const boost::json::value* root = parsed ? &*parsed : nullptr;
  if (root) {
    const auto* message = walk(*root, paths.message_path).if_string();
    if (!message && paths.aws_fallbacks) message = first_string(root, {"message", "Message"});
    if (message) {
      info.message.assign(message->data(), message->size());
      have_message = true;
    }
    if (const auto* s = walk(*root, paths.code_path).if_string()) {
      info.provider_code.emplace(s->data(), s->size());
    }
  }
  if (!have_message) info.message.assign(body);
  if (!info.provider_code && paths.aws_fallbacks) {
    if (auto code = aws_error_code(root, error_type)) info.provider_code.emplace(*code);
  }
  return core::CoreError::api_call(std::move(info));
}

core::CoreError parse_error_object(const boost::json::value& value) {
  core::ApiCallInfo info;
  const auto* obj = value.if_object();
  const boost::json::value* message = obj ? obj->if_contains("message") : nullptr;
  if (message && message->is_string()) {
    info.message.assign(message->get_string().data(), message->get_string().size());
  } else {
    info.message = "Unknown stream error";
  }
  const boost::json::value* code = obj ? obj->if_contains("code") : nullptr;
  if (code && code->is_string()) {
    info.provider_code.emplace(code->get_string().data(), code->get_string().size());
  } else {
    if (auto n = non_negative_integer(code); n && *n >= 100 && *n <= 599) {
      info.status_code = static_cast<std::uint16_t>(*n);
    }
    const boost::json::value* type = obj ? obj->if_contains("type") : nullptr;
    if (type && type->is_string()) {
      info.provider_code.emplace(type->get_string().data(), type->get_string().size());
    }
  }
  if (auto ms = non_negative_integer(obj ? obj->if_contains("retry_after_ms") : nullptr)) {
    info.retry_after_ms = *ms;
  } else if (auto s = non_negative_integer(obj ? obj->if_contains("retry_after") : nullptr)) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    info.retry_after_ms = *s > kMax / 1000 ? kMax : *s * 1000;
  }
  info.response_body = core::json::value_to_string(value);
  info.is_retryable = info.status_code && is_retryable_status(*info.status_code);
  return core::CoreError::api_call(std::move(info));
}

}  // namespace welko::transport
