#pragma once
// ModelProvider: the object behind a Python ProviderHandle. It builds language models by id and
// lists the models its service offers. Held through shared references; every operation may be
// called from several threads at once. Implementations never change after construction.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_writer.hpp"
#include "core/language_model.hpp"
#include "core/result.hpp"

namespace welko::core {

// One entry of a model listing.
struct RuntimeModel {
  std::string id;
  std::optional<std::string> owned_by;
  std::optional<std::uint64_t> created;

  bool operator==(const RuntimeModel&) const = default;
};

// Appends {"id":...,"owned_by":...,"created":...}; "owned_by" and "created" only when present.
void write_runtime_model(json::JsonWriter& w, const RuntimeModel& model);
// Appends the listing as a compact JSON array in list order.
void write_runtime_models(std::string& out, const std::vector<RuntimeModel>& models);

class ModelProvider {
 public:
  virtual ~ModelProvider() = default;

  // The provider's own id (a view into the provider; valid while it lives).
  virtual std::string_view provider_id() const = 0;
  // A new language model for `model_id`, owned by the caller. Synchronous and local: no request.
  virtual Result<std::shared_ptr<LanguageModel>> language_model(
      std::string_view model_id) const = 0;
  // Lists the service's models. The operation keeps what it needs of the provider, so the provider
  // may be dropped while it runs. Errors: those of the request routine and of reading the answer.
  virtual boost::asio::awaitable<Result<std::vector<RuntimeModel>>> do_list_models() const = 0;
};

}  // namespace welko::core
