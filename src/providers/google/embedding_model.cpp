#include "providers/google/embedding_model.hpp"

#include "core/json/json_reader.hpp"
#include "providers/google/gemini_call.hpp"
#include "providers/google/media_request.hpp"
#include "providers/media_options.hpp"
#include "transport/request/send_json.hpp"

namespace welko::providers::google {

namespace {

boost::json::object embed_request(const std::string& model_name, const std::string& value,
                                  bool with_role, const boost::json::object* o) {
  boost::json::object request;
  request.reserve(4);
  request["model"] = model_name;
  boost::json::object content;
  if (with_role) content["role"] = "user";
  boost::json::object part;
  part["text"] = value;
  content["parts"] = boost::json::array{std::move(part)};
  request["content"] = std::move(content);
  if (o != nullptr) {
    // A larger value keeps its low 32 bits, as a u32 cast of the number would.
    if (auto d = json_non_negative_integer(o->if_contains("outputDimensionality"))) {
      request["outputDimensionality"] = static_cast<std::uint32_t>(*d);
    }
    if (const auto* t = o->if_contains("taskType"); t && t->is_string()) {
      request["taskType"] = t->get_string();
    }
  }
  return request;
}

std::vector<float> read_values(const boost::json::value* holder) {
  std::vector<float> out;
  const auto* obj = holder ? holder->if_object() : nullptr;
  const auto* values = obj ? obj->if_contains("values") : nullptr;
  if (values == nullptr || !values->is_array()) return out;
  out.reserve(values->get_array().size());
  for (const auto& x : values->get_array()) {
    if (auto f = json_number_as_f32(x)) out.push_back(*f);
  }
  return out;
}

}  // namespace

boost::json::object google_embedding_body(std::string_view model_id,
                                          const core::EmbeddingCallOptions& options) {
  // The wire name takes the id as given: an id already starting "models/" gets the prefix twice.
  const std::string model_name = "models/" + std::string(model_id);
  const auto* o = media_provider_options(options.provider_options, "google");
  if (options.values.size() == 1) return embed_request(model_name, options.values[0], false, o);
  boost::json::array requests;
  requests.reserve(options.values.size());
  for (const auto& v : options.values) requests.emplace_back(embed_request(model_name, v, true, o));
  boost::json::object body;
  body["requests"] = std::move(requests);
  return body;
}

void read_google_embedding_reply(const boost::json::value& reply, bool single,
                                 core::EmbeddingResult& out) {
  const auto* obj = reply.if_object();
  if (single) {
    out.embeddings.push_back(read_values(obj ? obj->if_contains("embedding") : nullptr));
    return;
  }
  const auto* list = obj ? obj->if_contains("embeddings") : nullptr;
  if (list == nullptr || !list->is_array()) return;
  out.embeddings.reserve(list->get_array().size());
  for (const auto& entry : list->get_array()) out.embeddings.push_back(read_values(&entry));
}

boost::asio::awaitable<core::Result<core::EmbeddingResult>> GoogleEmbeddingModel::do_embed(
    const core::EmbeddingCallOptions& options) const {
  const bool single = options.values.size() == 1;
  auto path = google_models_path(state_.model_id);
  if (!path.ok()) co_return std::move(path).error();
  transport::HttpRequest request;
  request.method = transport::HttpMethod::Post;
  request.url = state_.base_url + "/" + *path + (single ? ":embedContent" : ":batchEmbedContents");
  request.headers = gemini_headers(state_.api_key, options.headers);
  request.body = transport::JsonBody{google_embedding_body(state_.model_id, options)};
  request.abort = options.abort_signal;
  auto response = co_await transport::send_json(std::move(request), transport::RetryConfig{},
                                                transport::kGoogleErrorPaths);
  if (!response.ok()) co_return std::move(response).error();
  auto parsed = core::json::parse_value(response->body);
  if (!parsed.ok()) co_return std::move(parsed).error();
  core::EmbeddingResult result;
  read_google_embedding_reply(*parsed, single, result);
  result.response = core::EmbeddingResponseInfo{std::move(response->headers), std::move(*parsed)};
  co_return result;
}

}  // namespace welko::providers::google
