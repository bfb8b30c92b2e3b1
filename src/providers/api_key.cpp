#include "providers/api_key.hpp"

#include <cstdlib>
#include <utility>

#include "core/text/utf8.hpp"

namespace welko::providers {

std::optional<std::string> read_env(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string_view v(value);
  if (core::check_utf8(v)) return std::nullopt;
  return std::string(v);
}

core::Result<std::string> resolve_api_key(const std::optional<std::string>& explicit_key,
                                          std::string_view env_var, std::string_view display) {
  if (explicit_key && !explicit_key->empty()) return *explicit_key;
  if (auto value = read_env(env_var)) return std::move(*value);
  std::string message = "No API key found for ";
  message.append(display);
  message += ". Please provide it via the `api_key` parameter or set the `";
  message.append(env_var);
  message += "` environment variable.";
  return core::CoreError::invalid_argument(std::move(message));
}

}  // namespace welko::providers
