#pragma once
// GoogleVideoModel: the VideoGenerator over the Gemini API. Video generation is a long-running
// operation: one call starts it (POST {base}/models/{id}:predictLongRunning), polls
// {base}/{operation name} every kVideoPollInterval until the service reports it done, and maps the
// finished operation. Immutable once built; several calls may run at once, each with its own
// operation; the waits are timer sleeps and block no thread.

#include <chrono>
#include <string_view>

#include "core/media_models.hpp"
#include "core/records/media_video.hpp"
#include "providers/google/google_settings.hpp"

namespace welko::providers::google {

// The wait before each poll; polls are at least this far apart.
inline constexpr std::chrono::milliseconds kVideoPollInterval{100};

class GoogleVideoModel final : public core::VideoGenerator {
 public:
  explicit GoogleVideoModel(GoogleModelState state) : state_(std::move(state)) {}

  std::string_view provider_id() const override { return "google"; }
  std::string_view model_id() const override { return state_.model_id; }
  std::optional<std::uint32_t> max_videos_per_call() const override { return 1; }
  // The poll loop has no bound of its own: it ends when the operation is done or fails, when a
  // request fails, when the call's abort signal fires (Aborted, checked between polls and raced by
  // every wait and request), or when the awaiting operation is cancelled from outside (Aborted;
  // this is how a Python caller's Ctrl-C reaches it). Errors: InvalidArgument (a model id with a
  // "." or ".." segment, nothing sent); the request routine's, unchanged; JsonParse for a reply
  // that is not JSON; InvalidResponseData "Google video prediction missing operation name", a
  // refused operation name, or "Google video operation completed without any video output";
  // ApiCall (the poll reply's status, error.status as provider code, error.message or "Unknown
  // error", not retryable) for an operation that reports an error. Retries per request are the
  // defaults (2 s, 2, x2). Dropping the operation abandons the service's operation (no cancel is
  // sent).
  boost::asio::awaitable<core::Result<core::VideoResult>> do_generate(
      const core::VideoCallOptions& options) const override;

 private:
  GoogleModelState state_;
};

// The start body: {"instances":[{"prompt":..., "image"?}], "parameters":{...}}. An image by URL is
// sent as {"gcsUri", "mimeType":"image/png"}; an image given as data as {"bytesBase64Encoded",
// "mimeType"} with its own media type.
boost::json::object google_video_body(const core::VideoCallOptions& options);

// The videos of a finished operation ("response" -> "videos": "gcsUri" when present, else "url");
// empty when none is usable.
std::vector<core::GeneratedVideo> read_google_videos(const boost::json::value& operation);

}  // namespace welko::providers::google
