#pragma once
// LanguageModel: the interface every text model implements (the provider adapters, and the router,
// mixture-of-agents, traced and replay models). The engine and the binding reach models only
// through it. Held through shared references; a model never changes after construction, and every
// operation may be called from several threads at once (an implementation with mutable state,
// such as a traced model's store, guards it itself).

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/provider_record.hpp"
#include "core/result.hpp"
#include "core/runtime/async_stream.hpp"

namespace welko::core {

struct CallOptions;       // core/records: what a model receives for one call
struct DoGenerateResult;  // core/records: the whole answer of one call
struct StreamPart;        // core/records: one item of a streamed answer

// The parts of a streamed answer: StreamPart items, error items, then the end. Dropping the stream
// releases the request behind it.
using StreamPartStream = AsyncStream<Result<StreamPart>>;
using StreamPartStreamPtr = AsyncStreamPtr<Result<StreamPart>>;

// What do_stream yields: the part stream with the request and response details. The stream owns
// whatever it needs (the caller may release the CallOptions once do_stream has answered) but
// expects the model to outlive it.
struct DoStreamResult {
  StreamPartStreamPtr stream;
  std::optional<boost::json::value> request_body;       // the body sent, when the adapter knows it
  std::map<std::string, std::string> response_headers;  // lower-case names
};

inline constexpr std::string_view kSpecificationVersion = "v4";

class LanguageModel {
 public:
  virtual ~LanguageModel() = default;

  // "v4" in every implementation.
  virtual std::string_view specification_version() const { return kSpecificationVersion; }
  // Views into the model, valid while it lives.
  virtual std::string_view provider_id() const = 0;
  virtual std::string_view model_id() const = 0;

  // One whole call. The operation borrows the model and `options`: the caller keeps both alive and
  // unchanged until it has finished or been dropped; dropping it cancels the call. It may resume
  // on any runtime worker or be driven by block_on on a caller's thread. Errors: CoreError of any
  // kind the adapter produces (ApiCall, Timeout, Aborted, JsonParse, InvalidResponseData, ...).
  virtual boost::asio::awaitable<Result<DoGenerateResult>> do_generate(
      const CallOptions& options) const = 0;
  // One streamed call; answers once the response head has arrived (or the adapter's first item
  // is known). Same borrowing as do_generate while the operation runs; the stream it yields needs
  // only the model to stay alive.
  virtual boost::asio::awaitable<Result<DoStreamResult>> do_stream(
      const CallOptions& options) const = 0;

  // A new record describing the model, owned by the caller. Never fails.
  virtual ProviderRecord provider_record() const = 0;
};

}  // namespace welko::core
