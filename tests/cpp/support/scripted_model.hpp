#pragma once
// A scripted in-memory LanguageModel for engine tests: no network, answers from a script, and
// keeps what it was given. Also a part stream over a fixed list of items that reports how far it
// was read and whether it was dropped.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/language_model.hpp"
#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "core/records/stream_part.hpp"

namespace welko::engine::testing {

using Item = core::Result<core::StreamPart>;

// Runs `work` to completion on a private io_context on this thread and returns its value.
// (core::block_on needs a default-constructible result for Asio's exception path.)
template <class T>
T run_sync(boost::asio::awaitable<T> work) {
  boost::asio::io_context ctx(1);
  std::optional<T> out;
  boost::asio::co_spawn(
      ctx, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(work)); },
      boost::asio::detached);
  ctx.run();
  return std::move(*out);
}

inline Item to_item(core::CoreError e) { return e; }
template <class P>
Item to_item(P&& p) {
  return core::StreamPart(std::forward<P>(p));
}
// A list of stream items from parts and errors: items(TextDelta{...}, CoreError::timeout(...)).
template <class... A>
std::vector<Item> items(A&&... a) {
  std::vector<Item> v;
  v.reserve(sizeof...(A));
  (v.push_back(to_item(std::forward<A>(a))), ...);
  return v;
}

// Atomic: a producer task may read the stream on a runtime thread while the test looks.
struct StreamProbe {
  std::atomic<int> items_read{0};
  std::atomic<bool> dropped{false};
};

class ScriptedStream final : public core::StreamPartStream {
 public:
  ScriptedStream(std::vector<Item> items, std::shared_ptr<StreamProbe> probe)
      : items_(std::move(items)), probe_(std::move(probe)) {}
  ~ScriptedStream() override { probe_->dropped = true; }
  boost::asio::awaitable<std::optional<Item>> next() override {
    if (pos_ >= items_.size()) co_return std::nullopt;
    ++probe_->items_read;
    co_return std::move(items_[pos_++]);
  }

 private:
  std::vector<Item> items_;
  std::size_t pos_ = 0;
  std::shared_ptr<StreamProbe> probe_;
};

inline core::StreamPartStreamPtr scripted_stream(std::vector<Item> items,
                                                 std::shared_ptr<StreamProbe> probe = nullptr) {
  if (!probe) probe = std::make_shared<StreamProbe>();
  return std::make_unique<ScriptedStream>(std::move(items), std::move(probe));
}

class ScriptedModel final : public core::LanguageModel {
 public:
  // What do_generate answers.
  std::optional<core::Result<core::DoGenerateResult>> generate_answer;
  // What do_stream answers: an error, or a stream of these items.
  std::optional<core::CoreError> stream_error;
  std::vector<Item> stream_items;
  std::shared_ptr<StreamProbe> probe = std::make_shared<StreamProbe>();
  // Every CallOptions the model received, copied.
  mutable std::vector<core::CallOptions> seen;

  std::string_view provider_id() const override { return "test.scripted"; }
  std::string_view model_id() const override { return "scripted-1"; }

  boost::asio::awaitable<core::Result<core::DoGenerateResult>> do_generate(
      const core::CallOptions& options) const override {
    seen.push_back(options);
    co_return *generate_answer;
  }

  boost::asio::awaitable<core::Result<core::DoStreamResult>> do_stream(
      const core::CallOptions& options) const override {
    seen.push_back(options);
    if (stream_error) co_return *stream_error;
    core::DoStreamResult r;
    r.stream = scripted_stream(stream_items, probe);
    co_return r;
  }

  core::ProviderRecord provider_record() const override {
    core::ProviderRecord r;
    r.provider = "test.scripted";
    r.model_id = "scripted-1";
    r.api_key_source = "unknown";
    return r;
  }
};

}  // namespace welko::engine::testing
