#pragma once
// CoreError: the one error value of the engine, the transport and every adapter.
// Plain value: copied or moved, never shared; holds no handle to what produced it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace welko::core {

// Kind order is fixed: the index keys tables elsewhere (exception class per kind, retry reasons).
enum class ErrorKind : std::uint8_t {
  ApiCall = 0,
  JsonParse,
  InvalidResponseData,
  Tool,
  InvalidArgument,
  InvalidPrompt,
  TokenExpired,
  UnsupportedFunctionality,
  NoSuchModel,
  NoSuchProvider,
  Timeout,
  Aborted,
  Other,
};
inline constexpr int kErrorKindCount = 13;
// Other stays the last kind: tables indexed by kind are sized by kErrorKindCount.
static_assert(kErrorKindCount == static_cast<int>(ErrorKind::Other) + 1,
              "kErrorKindCount must count every ErrorKind");

// Name of a kind as spelled in the JSON form ("ApiCall", "JsonParse", ...).
std::string_view error_kind_name(ErrorKind kind);

// Fields of an ApiCall error, in JSON member order.
struct ApiCallInfo {
  std::optional<std::uint16_t> status_code;  // absent: no response (transport failure)
  std::optional<std::string> provider_code;
  std::string message;
  std::optional<std::string> response_body;
  std::optional<std::string> request_id;
  std::optional<std::uint64_t> retry_after_ms;
  bool is_retryable = false;

  bool operator==(const ApiCallInfo&) const = default;
};

class CoreError {
 public:
  static CoreError api_call(ApiCallInfo info);
  static CoreError json_parse(std::string message);
  static CoreError invalid_response_data(std::string message);
  static CoreError tool(std::string message);
  static CoreError invalid_argument(std::string message);
  static CoreError invalid_prompt(std::string message);
  static CoreError token_expired(std::string message);
  static CoreError unsupported_functionality(std::string message);
  static CoreError no_such_model(std::string model_id, std::string model_type);
  static CoreError no_such_provider(std::string provider_id);
  static CoreError timeout(std::string message);
  static CoreError aborted();
  static CoreError other(std::string message);

  ErrorKind kind() const { return kind_; }
  // The message of a one-text kind; model_id for NoSuchModel, provider_id for NoSuchProvider;
  // the ApiCall message for ApiCall; empty for Aborted.
  const std::string& message() const;
  // Only for NoSuchModel; empty otherwise.
  const std::string& model_type() const { return model_type_; }
  // Present exactly for ApiCall.
  const ApiCallInfo* api() const { return kind_ == ErrorKind::ApiCall ? &api_ : nullptr; }
  ApiCallInfo* api() { return kind_ == ErrorKind::ApiCall ? &api_ : nullptr; }

  bool operator==(const CoreError&) const = default;

 private:
  CoreError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  ErrorKind kind_;
  std::string text_;
  std::string model_type_;
  ApiCallInfo api_;  // used only by ApiCall (its message lives in api_.message)
};

// Display text: "API call error: HTTP 429: slow down", "request aborted", the bare message for
// Other.
std::string fmt_core_error(const CoreError& error);

// Appends the compact JSON form ({"ApiCall":{...}}, "Aborted", {"Other":"..."}) to `out`.
void serialize_core_error(const CoreError& error, std::string& out);
std::string core_error_to_json(const CoreError& error);

}  // namespace welko::core
