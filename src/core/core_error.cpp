/*
 * Builds CoreError values through one named constructor per kind and renders them two ways:
 * fmt_core_error gives display text, and serialize_core_error writes the compact JSON form through
 * a JsonWriter. Each constructor fills only the storage its kind reads. ApiCall keeps everything
 * in api_ and leaves text_ empty, NoSuchModel puts the model id in text_ and the type in
 * model_type_, and every other kind carries one text. message() picks api_.message or text_ by
 * kind, so both renderers read messages through it rather than through the fields.
 */
#include "core/core_error.hpp"

#include "core/json/json_writer.hpp"

namespace welko::core {

namespace {
// Indexed by the numeric value of ErrorKind, so the order must follow the enum. A name left out
// would not fail to compile: the last of the kErrorKindCount slots would silently hold an empty
// view.
constexpr std::string_view kKindNames[kErrorKindCount] = {
    "ApiCall",
    "JsonParse",
    "InvalidResponseData",
    "Tool",
    "InvalidArgument",
    "InvalidPrompt",
    "TokenExpired",
    "UnsupportedFunctionality",
    "NoSuchModel",
    "NoSuchProvider",
    "Timeout",
    "Aborted",
    "Other",
};
}  // namespace

// No bounds check: kind must be one of the declared enumerators, and ErrorKind::Other (12) reads
// the last entry.
std::string_view error_kind_name(ErrorKind kind) { return kKindNames[static_cast<int>(kind)]; }

// Built with an empty text_ because message() reads api_.message for ApiCall, so the text lives
// only there.
CoreError CoreError::api_call(ApiCallInfo info) {
  CoreError e(ErrorKind::ApiCall, {});
  e.api_ = std::move(info);
  return e;
}
CoreError CoreError::json_parse(std::string m) { return {ErrorKind::JsonParse, std::move(m)}; }
CoreError CoreError::invalid_response_data(std::string m) {
  return {ErrorKind::InvalidResponseData, std::move(m)};
}
CoreError CoreError::tool(std::string m) { return {ErrorKind::Tool, std::move(m)}; }
CoreError CoreError::invalid_argument(std::string m) {
  return {ErrorKind::InvalidArgument, std::move(m)};
}
CoreError CoreError::invalid_prompt(std::string m) {
  return {ErrorKind::InvalidPrompt, std::move(m)};
}
CoreError CoreError::token_expired(std::string m) {
  return {ErrorKind::TokenExpired, std::move(m)};
}
CoreError CoreError::unsupported_functionality(std::string m) {
  return {ErrorKind::UnsupportedFunctionality, std::move(m)};
}
// The model id goes into text_ so that message() returns it; this is the only kind that fills
// model_type_.
CoreError CoreError::no_such_model(std::string model_id, std::string model_type) {
  CoreError e(ErrorKind::NoSuchModel, std::move(model_id));
  e.model_type_ = std::move(model_type);
  return e;
}
CoreError CoreError::no_such_provider(std::string id) {
  return {ErrorKind::NoSuchProvider, std::move(id)};
}
CoreError CoreError::timeout(std::string m) { return {ErrorKind::Timeout, std::move(m)}; }
// Aborted carries no text, so message() returns an empty string, and both renderers print a fixed
// form for it.
CoreError CoreError::aborted() { return {ErrorKind::Aborted, {}}; }
CoreError CoreError::other(std::string m) { return {ErrorKind::Other, std::move(m)}; }

const std::string& CoreError::message() const {
  return kind_ == ErrorKind::ApiCall ? api_.message : text_;
}

// Every kind gets a fixed prefix before its message, except Other (the bare message) and Aborted
// (fixed text). ApiCall with status 500 and an empty message gives "API call error: HTTP 500".
// Without a status, it gives the prefix followed by the message alone.
std::string fmt_core_error(const CoreError& e) {
  std::string out;
  switch (e.kind()) {
    case ErrorKind::ApiCall: {
      const ApiCallInfo& a = *e.api();
      out = "API call error: ";
      if (a.status_code) {
        out += "HTTP ";
        out += std::to_string(*a.status_code);
        if (!a.message.empty()) {
          out += ": ";
          out += a.message;
        }
      } else {
        out += a.message;
      }
      return out;
    }
    case ErrorKind::JsonParse:
      return "JSON parse error: " + e.message();
    case ErrorKind::InvalidResponseData:
      return "invalid response data: " + e.message();
    case ErrorKind::Tool:
      return "tool error: " + e.message();
    case ErrorKind::InvalidArgument:
      return "invalid argument: " + e.message();
    case ErrorKind::InvalidPrompt:
      return "invalid prompt: " + e.message();
    case ErrorKind::TokenExpired:
      return "token expired: " + e.message();
    case ErrorKind::UnsupportedFunctionality:
      return "unsupported functionality: " + e.message();
    case ErrorKind::NoSuchModel:
      return "no such model: " + e.message();
    case ErrorKind::NoSuchProvider:
      return "No such provider: " + e.message();
    case ErrorKind::Timeout:
      return "request timed out: " + e.message();
    case ErrorKind::Aborted:
      return "request aborted";
    case ErrorKind::Other:
      return e.message();
  }
  // Every enumerator returns inside the switch, so this is reached only for a value outside them,
  // and it gives an empty string.
  return out;
}

// Aborted is written as a bare JSON string. Every other kind becomes a one-member object keyed by
// its kind name; for example, timeout("5s") writes {"Timeout":"5s"}.
void serialize_core_error(const CoreError& e, std::string& out) {
  json::JsonWriter w(out);
  if (e.kind() == ErrorKind::Aborted) {
    w.string("Aborted");
    return;
  }
  w.begin_object();
  w.key(error_kind_name(e.kind()));
  // Only ApiCall, NoSuchModel and NoSuchProvider carry structured values; all other kinds write
  // their message as a plain string.
  switch (e.kind()) {
    case ErrorKind::ApiCall: {
      const ApiCallInfo& a = *e.api();
      w.begin_object();
      // Every ApiCall field is always written, with absent optionals as null, so readers can rely
      // on a fixed set of members.
      w.key("status_code");
      if (a.status_code)
        w.u64(*a.status_code);
      else
        w.null();
      w.key("provider_code");
      if (a.provider_code)
        w.string(*a.provider_code);
      else
        w.null();
      w.member_string("message", a.message);
      w.key("response_body");
      if (a.response_body)
        w.string(*a.response_body);
      else
        w.null();
      w.key("request_id");
      if (a.request_id)
        w.string(*a.request_id);
      else
        w.null();
      w.key("retry_after_ms");
      if (a.retry_after_ms)
        w.u64(*a.retry_after_ms);
      else
        w.null();
      w.key("is_retryable");
      w.boolean(a.is_retryable);
      w.end_object();
      break;
    }
    case ErrorKind::NoSuchModel:
      w.begin_object();
      w.member_string("model_id", e.message());
      w.member_string("model_type", e.model_type());
      w.end_object();
      break;
    case ErrorKind::NoSuchProvider:
      w.begin_object();
      w.member_string("provider_id", e.message());
      w.end_object();
      break;
    default:
      w.string(e.message());
  }
  // Closes the outer one-member object that was opened before the switch.
  w.end_object();
}

std::string core_error_to_json(const CoreError& e) {
  std::string out;
  serialize_core_error(e, out);
  return out;
}

}  // namespace welko::core
