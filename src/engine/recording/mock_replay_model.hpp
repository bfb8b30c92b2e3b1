#pragma once
// MockReplayModel: a LanguageModel that answers every call from recordings, with no network.
// For each call it picks the recording whose input best matches (score_recordings), takes the
// last successful exchange of it, and reads the response body as an OpenAI chat-completions
// answer: a whole JSON body for do_generate, server-sent-event text for do_stream (the stream's
// parts are all worked out before do_stream answers, so the stream never waits).
// Immutable after construction; shared; calls from any thread read it without locking.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/language_model.hpp"
#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "core/records/stream_part.hpp"
#include "core/result.hpp"
#include "engine/recording/recording.hpp"

namespace welko::engine {

// Picks the recording that answers `options` among those of `provider` / `model_id`: the most
// leading equal prompt messages (100 points each), then the longest common byte prefix of the
// first differing (or last compared) message's text, then 1 point when the recorded temperature
// matches the call's; the earlier recording wins a tie. InvalidArgument "mock replay: no scoring
// match for this input" when nothing scores above 0. Pure.
core::Result<const Recording*> score_recordings(std::string_view provider,
                                                std::string_view model_id,
                                                const core::CallOptions& options,
                                                const std::vector<Recording>& recordings);

// What scoring reads of one recording of the model's own provider and model, laid out compactly:
// a 10,000-line file is scanned on every call.
struct ReplayCandidate {
  const Recording* recording = nullptr;
  std::size_t prompt_size = 0;
  bool simple_first = false;  // first message: exactly one text part, no provider options
  core::Role first_role = core::Role::User;
  std::string_view first_text;        // into the recording, when simple_first
  std::size_t first_hash = 0;         // of first_text
  std::optional<double> temperature;  // the recorded options' "temperature", when a number
};
// The candidates among `recordings` (which must outlive them), in file order.
std::vector<ReplayCandidate> replay_candidates(std::string_view provider, std::string_view model_id,
                                               const std::vector<Recording>& recordings);
// score_recordings over prepared candidates.
core::Result<const Recording*> score_candidates(const std::vector<ReplayCandidate>& candidates,
                                                const core::CallOptions& options);

class MockReplayModel final : public core::LanguageModel {
 public:
  MockReplayModel(std::string provider, std::string model_id, std::vector<Recording> recordings);

  std::string_view provider_id() const override { return provider_; }
  std::string_view model_id() const override { return model_id_; }
  // Errors: InvalidArgument (no match, no usable exchange, no body), JsonParse (body not JSON,
  // a usage count of 2^32 or more), UnsupportedFunctionality (not a chat-completions body).
  boost::asio::awaitable<core::Result<core::DoGenerateResult>> do_generate(
      const core::CallOptions& options) const override;
  boost::asio::awaitable<core::Result<core::DoStreamResult>> do_stream(
      const core::CallOptions& options) const override;
  core::ProviderRecord provider_record() const override;

  // The synchronous work of the two calls (the coroutines only wrap these).
  core::Result<core::DoGenerateResult> generate_now(const core::CallOptions& options) const;
  core::Result<std::vector<core::StreamPart>> stream_parts_now(
      const core::CallOptions& options) const;

  const std::vector<Recording>& recordings() const { return recordings_; }

 private:
  core::Result<const std::string*> response_body(const core::CallOptions& options) const;

  const std::string provider_;
  const std::string model_id_;
  const std::vector<Recording> recordings_;
  const std::vector<ReplayCandidate> candidates_;  // views into recordings_
};

// Reads JSONL text (one Recording per line; "\r\n" accepted; blank lines skipped, still counted)
// and builds the model from the first recording's provider and model id. InvalidArgument
// "recordings line {n}: {reader's text}" for the first line that does not read, "no recordings"
// when no line holds one.
core::Result<std::shared_ptr<MockReplayModel>> mock_replay_model_from_jsonl(std::string_view text);

}  // namespace welko::engine
