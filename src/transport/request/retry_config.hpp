#pragma once
// RetryConfig: the attempt budget and backoff of one request, passed by value beside the request.
// Adapters fill it from their settings (defaults 2 s, 2 retries, factor 2: at most three attempts,
// the first wait below 2000 ms, the second below 4000 ms); a call's `max_retries` option replaces
// `max_retries` only.

#include <chrono>
#include <cstdint>

namespace welko::transport {

inline constexpr std::chrono::nanoseconds kDefaultInitialDelay = std::chrono::seconds(2);
inline constexpr std::uint32_t kDefaultMaxRetries = 2;
inline constexpr std::uint32_t kDefaultMultiplier = 2;

struct RetryConfig {
  std::chrono::nanoseconds initial_delay = kDefaultInitialDelay;  // first backoff bound
  std::uint32_t max_retries = kDefaultMaxRetries;                 // attempts after the first
  std::uint32_t multiplier = kDefaultMultiplier;  // applied to the bound after each wait

  bool operator==(const RetryConfig&) const = default;
};

}  // namespace welko::transport
