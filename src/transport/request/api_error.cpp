#include "transport/request/api_error.hpp"

#include <boost/json/value.hpp>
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

// The first top-level "message" or "Message" string of an AWS error body.
const boost::json::string* aws_message(const boost::json::value& root) {
  const auto* obj = root.if_object();
  if (!obj) return nullptr;
  for (std::string_view key : {std::string_view("message"), std::string_view("Message")}) {
    if (const auto* v = obj->if_contains(key); v && v->is_string()) return &v->get_string();
  }
  return nullptr;
}

}  // namespace

core::CoreError api_error_from_response(std::uint16_t status, std::string_view body,
                                        ErrorBodyPaths paths,
                                        std::optional<std::string_view> error_type) {
  core::ApiCallInfo info;
  info.status_code = status;
  info.is_retryable = is_retryable_status(status);
  bool have_message = false;
  if (!body.empty()) {
    auto parsed = core::json::parse_value(body);
    if (parsed.ok()) {
      const boost::json::value& root = parsed.value();
      const auto* message = walk(root, paths.message_path).if_string();
      if (!message && paths.aws_fallbacks) message = aws_message(root);
      if (message) {
        info.message.assign(message->data(), message->size());
        have_message = true;
      }
      if (const auto* s = walk(root, paths.code_path).if_string()) {
        info.provider_code.emplace(s->data(), s->size());
      }
    }
    info.response_body.emplace(body);
  }
  if (!have_message) info.message.assign(body);
  if (!info.provider_code && paths.aws_fallbacks && error_type) {
    std::string_view kind = error_type->substr(0, error_type->find(':'));
    if (!kind.empty()) info.provider_code.emplace(kind);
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
