#include "providers/openai/embedding_model.hpp"

#include <cstring>

#include "core/json/json_reader.hpp"
#include "core/text/base64.hpp"
#include "providers/openai/media_common.hpp"
#include "transport/request/send_json.hpp"

namespace welko::providers::openai {

boost::json::object embedding_body(std::string_view model_id,
                                   const core::EmbeddingCallOptions& options) {
  boost::json::object body;
  body["model"] = model_id;
  boost::json::array input;
  input.reserve(options.values.size());
  for (const auto& v : options.values) input.emplace_back(v);
  body["input"] = std::move(input);
  body["encoding_format"] = "float";
  if (const auto* o = openai_options(options.provider_options)) {
    // A larger value keeps its low 32 bits, as a u32 cast of the number would.
    if (auto d = non_negative_integer(o->if_contains("dimensions"))) {
      body["dimensions"] = static_cast<std::uint32_t>(*d);
    }
    if (const auto* user = o->if_contains("user"); user && user->is_string()) {
      body["user"] = user->get_string();
    }
  }
  return body;
}

namespace {

std::optional<std::vector<float>> read_vector(const boost::json::value& e) {
  if (const auto* arr = e.if_array()) {
    std::vector<float> out;
    out.reserve(arr->size());
    for (const auto& x : *arr) {
      if (x.is_double()) {
        out.push_back(static_cast<float>(x.get_double()));
      } else if (x.is_int64()) {
        out.push_back(static_cast<float>(x.get_int64()));
      } else if (x.is_uint64()) {
        out.push_back(static_cast<float>(x.get_uint64()));
      }
    }
    return out;
  }
  if (const auto* s = e.if_string()) {
    auto bytes = core::base64_decode(std::string_view(s->data(), s->size()));
    if (!bytes.ok() || bytes->size() % 4 != 0) return std::nullopt;
    std::vector<float> out(bytes->size() / 4);
    // Little-endian IEEE 754 on the wire; this library builds for little-endian hosts only.
    std::memcpy(out.data(), bytes->data(), bytes->size());
    return out;
  }
  return std::nullopt;
}

}  // namespace

void read_embedding_reply(const boost::json::value& reply, core::EmbeddingResult& out) {
  const auto* obj = reply.if_object();
  if (obj == nullptr) return;
  if (const auto* data = obj->if_contains("data"); data && data->is_array()) {
    for (const auto& entry : data->get_array()) {
      const auto* eo = entry.if_object();
      const auto* emb = eo ? eo->if_contains("embedding") : nullptr;
      if (emb == nullptr) continue;
      if (auto v = read_vector(*emb)) out.embeddings.push_back(std::move(*v));
    }
  }
  if (const auto* usage = obj->if_contains("usage"); usage && usage->is_object()) {
    if (auto t = non_negative_integer(usage->get_object().if_contains("prompt_tokens"))) {
      out.usage = core::EmbeddingUsage{static_cast<std::uint32_t>(*t)};
    }
  }
}

boost::asio::awaitable<core::Result<core::EmbeddingResult>> OpenAIEmbeddingModel::do_embed(
    const core::EmbeddingCallOptions& options) const {
  // The request is built outside the co_await expression: g++ 12 mishandles temporaries with
  // destructors inside an awaited full-expression.
  transport::HttpRequest request =
      media_post(state_.settings.base_url + "/embeddings",
                 json_content_type_header(openai_request_headers(state_.settings, options.headers)),
                 transport::JsonBody{boost::json::value(embedding_body(state_.model_id, options))},
                 options.abort_signal);
  auto response = co_await transport::send_json(std::move(request), state_.settings.retry,
                                                transport::kOpenAiErrorPaths);
  if (!response.ok()) co_return response.error();
  auto parsed = core::json::parse_value(response->body);
  if (!parsed.ok()) co_return parsed.error();
  core::EmbeddingResult result;
  read_embedding_reply(*parsed, result);
  result.response = core::EmbeddingResponseInfo{std::move(response->headers), std::move(*parsed)};
  co_return result;
}

}  // namespace welko::providers::openai
