/*
 * Lists a service's models and hands out its chat models. fetch_models_list sends a GET to
 * base_url plus "/models" with retries. read_models_list parses the reply through the field tables
 * into RuntimeModel entries. list_openai_models adds the auth headers built from the settings, and
 * do_list_models runs it over a copy of the provider's settings.
 */
#include "providers/openai/openai_compatible_provider.hpp"

#include "core/json/json_reader.hpp"
#include "core/records/member_fields.hpp"
#include "providers/openai/chat_headers.hpp"
#include "providers/openai/chat_model.hpp"
#include "transport/request/send_json.hpp"

namespace welko::providers::openai {
namespace {

namespace json = core::json;

struct ModelsListResponse {
  std::vector<core::RuntimeModel> data;
};

// Only "id" is required in an entry; "owned_by" and "created" may be absent.
constexpr json::Field kEntryFields[] = {
    {"id"}, {"owned_by", json::Presence::Optional}, {"created", json::Presence::Optional}};
constexpr json::StructDesc kEntry{"struct ModelEntry", "struct ModelEntry with 3 elements",
                                  kEntryFields};

constexpr json::Field kListFields[] = {{"data", json::Presence::Default}};
constexpr json::StructDesc kList{"struct ModelsListResponse",
                                 "struct ModelsListResponse with 1 element", kListFields};

// read_members binds the table's three fields, in order, to id, owned_by and created.
bool read_entry(json::Reader& r, core::RuntimeModel& m) {
  using M = core::RuntimeModel;
  return core::read_members<kEntry, &M::id, &M::owned_by, &M::created>(r, m);
}

bool read_list(json::Reader& r, ModelsListResponse& list) {
  // The callback reads the single listed field, "data". It must be an array, and each element is
  // read in full before it is appended, so the first bad entry ends the whole read.
  return json::read_struct(r, kList, [&](json::Reader& f, std::size_t) {
    json::Iter it;
    if (!f.begin_array(it, "a sequence")) return false;
    while (f.next_element(it)) {
      core::RuntimeModel m;
      if (!read_entry(f, m)) return false;
      list.data.push_back(std::move(m));
    }
    return f.ok();
  });
}

}  // namespace

core::Result<std::vector<core::RuntimeModel>> read_models_list(std::string_view body) {
  json::Reader r(body);
  ModelsListResponse list;
  // Both the struct read and finish must succeed. Any failure discards the list built so far and
  // converts the reader's recorded error, so a partial list is never returned.
  if (read_list(r, list) && r.finish()) return std::move(list.data);
  return core::core_error_from_json(r.take_error());
}

boost::asio::awaitable<core::Result<std::vector<core::RuntimeModel>>> fetch_models_list(
    std::string base_url, std::map<std::string, std::string> headers,
    transport::RetryConfig retry) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  transport::HttpRequest request;
  request.method = transport::HttpMethod::Get;
  request.url = base_url + "/models";
  request.headers = json_content_type_header(std::move(headers));
  request.body = transport::EmptyBody{};
  auto response = co_await transport::send_json_with_timeout(
      std::move(request), retry, transport::kOpenAiErrorPaths, std::nullopt);
  // Transport and API errors pass through unchanged; only a successful answer's body is parsed.
  if (!response.ok()) co_return std::move(response).error();
  co_return read_models_list(response->body);
}

boost::asio::awaitable<core::Result<std::vector<core::RuntimeModel>>> list_openai_models(
    OpenAISettings settings) {
  co_return co_await fetch_models_list(std::move(settings.base_url), openai_auth_headers(settings),
                                       settings.retry);
}

core::Result<std::shared_ptr<core::LanguageModel>> OpenAICompatibleProvider::language_model(
    std::string_view model_id) const {
  return openai_chat_model_new(settings_, model_id);
}

boost::asio::awaitable<core::Result<std::vector<core::RuntimeModel>>>
OpenAICompatibleProvider::do_list_models() const {
  // Not a coroutine: the copy lands in the operation's frame now, so the provider may be dropped
  // before the operation first runs.
  return list_openai_models(openai_settings_clone(settings_));
}

}  // namespace welko::providers::openai
