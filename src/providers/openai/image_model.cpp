#include "providers/openai/image_model.hpp"

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/base64.hpp"
#include "providers/openai/media_common.hpp"
#include "transport/request/send_json.hpp"

namespace welko::providers::openai {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Provider option key -> generation body member, in body order.
struct OptionKey {
  std::string_view option;
  std::string_view member;
};
constexpr OptionKey kGenerationKeys[] = {{"quality", "quality"},
                                         {"style", "style"},
                                         {"background", "background"},
                                         {"moderation", "moderation"},
                                         {"outputFormat", "output_format"},
                                         {"outputCompression", "output_compression"},
                                         {"user", "user"}};
// Edit form fields after "size": strings only, except output_compression (JSON text of any value).
constexpr OptionKey kEditKeys[] = {{"quality", "quality"},
                                   {"background", "background"},
                                   {"outputFormat", "output_format"},
                                   {"outputCompression", "output_compression"},
                                   {"inputFidelity", "input_fidelity"},
                                   {"user", "user"}};

core::Result<std::string> file_bytes(const core::ImageFile& file) {
  if (std::holds_alternative<core::ImageFile::Url>(file.value)) {
    return core::CoreError::invalid_argument(
        "OpenAI image edit does not support URL files in this implementation");
  }
  const auto& data = std::get<core::ImageFile::File>(file.value).data;
  if (const auto* bin = std::get_if<core::MediaData::Binary>(&data.value)) {
    return std::string(bin->bytes.begin(), bin->bytes.end());
  }
  auto decoded = core::base64_decode(std::get<core::MediaData::Base64>(data.value).text);
  if (!decoded.ok()) {
    return core::CoreError::invalid_argument("invalid base64: " + decoded.error().message());
  }
  return decoded;
}

std::string_view file_media_type(const core::ImageFile& file) {
  return std::get<core::ImageFile::File>(file.value).media_type;
}

}  // namespace

std::uint32_t openai_max_images_per_call(std::string_view model_id) {
  if (model_id == "dall-e-2" || model_id == "chatgpt-image-latest" ||
      starts_with(model_id, "gpt-image-")) {
    return 10;
  }
  return 1;
}

std::optional<std::uint32_t> OpenAIImageModel::max_images_per_call() const {
  return openai_max_images_per_call(state_.model_id);
}

boost::json::object image_generation_body(std::string_view model_id,
                                          const core::ImageCallOptions& options) {
  boost::json::object body;
  body["model"] = model_id;
  if (options.prompt) body["prompt"] = *options.prompt;
  body["n"] = options.n;
  if (options.size) body["size"] = core::fmt_size(*options.size);
  if (const auto* o = openai_options(options.provider_options)) {
    for (const auto& k : kGenerationKeys) {
      if (const auto* v = o->if_contains(k.option)) body[k.member] = *v;
    }
  }
  if (!starts_with(model_id, "gpt-image-") && !starts_with(model_id, "chatgpt-image-")) {
    body["response_format"] = "b64_json";
  }
  return body;
}

core::Result<MultipartBody> image_edit_form(std::string_view model_id,
                                            const core::ImageCallOptions& options,
                                            std::vector<std::string>& storage) {
  const auto& files = *options.files;
  storage.reserve(files.size() + 1);
  for (const auto& f : files) {
    auto bytes = file_bytes(f);
    if (!bytes.ok()) return bytes.error();
    storage.push_back(std::move(bytes).value());
  }
  if (options.mask) {
    auto bytes = file_bytes(*options.mask);
    if (!bytes.ok()) return bytes.error();
    storage.push_back(std::move(bytes).value());
  }
  MultipartForm form = webkit_multipart_form();
  WELKO_TRY_STATUS(form.add_text("model", std::string(model_id)));
  if (options.prompt) WELKO_TRY_STATUS(form.add_text("prompt", *options.prompt));
  WELKO_TRY_STATUS(form.add_text("n", std::to_string(options.n)));
  if (options.size) WELKO_TRY_STATUS(form.add_text("size", core::fmt_size(*options.size)));
  if (const auto* o = openai_options(options.provider_options)) {
    for (const auto& k : kEditKeys) {
      const auto* v = o->if_contains(k.option);
      if (v == nullptr) continue;
      if (k.option == "outputCompression") {
        WELKO_TRY_STATUS(form.add_text(k.member, core::json::value_to_string(*v)));
      } else if (v->is_string()) {
        WELKO_TRY_STATUS(form.add_text(k.member, std::string(v->get_string())));
      }
    }
  }
  const char* field = files.size() == 1 ? "image" : "image[]";
  for (std::size_t i = 0; i < files.size(); ++i) {
    WELKO_TRY_STATUS(form.add_file(field, "image", file_media_type(files[i]), storage[i]));
  }
  if (options.mask) {
    WELKO_TRY_STATUS(form.add_file("mask", "mask", file_media_type(*options.mask), storage.back()));
  }
  return std::move(form).finish();
}

void read_image_reply(const boost::json::value& reply, core::ImageResult& out) {
  core::GeneratedImages::Base64 images;
  boost::json::array metadata;
  const auto* obj = reply.if_object();
  const boost::json::array* data = nullptr;
  if (obj != nullptr) {
    if (const auto* d = obj->if_contains("data")) data = d->if_array();
  }
  std::optional<std::uint64_t> image_tokens, text_tokens;
  if (obj != nullptr) {
    if (const auto* usage = obj->if_contains("usage"); usage && usage->is_object()) {
      const auto& u = usage->get_object();
      core::ImageUsage iu;
      auto count = [&](const char* key) -> std::optional<std::uint32_t> {
        auto v = non_negative_integer(u.if_contains(key));
        if (!v) return std::nullopt;
        return static_cast<std::uint32_t>(*v);  // low 32 bits
      };
      iu.input_tokens = count("input_tokens");
      iu.output_tokens = count("output_tokens");
      iu.total_tokens = count("total_tokens");
      out.usage = iu;
      if (const auto* det = u.if_contains("input_tokens_details"); det && det->is_object()) {
        image_tokens = non_negative_integer(det->get_object().if_contains("image_tokens"));
        text_tokens = non_negative_integer(det->get_object().if_contains("text_tokens"));
      }
    }
  }
  if (data != nullptr) {
    const std::size_t n = data->size();
    // Shares of a total over the entries: each the quotient, the last the rest.
    auto share = [n](std::uint64_t total, std::size_t i) {
      const std::uint64_t each = total / n;
      return i + 1 == n ? total - each * (n - 1) : each;
    };
    for (std::size_t i = 0; i < n; ++i) {
      const auto* entry = (*data)[i].if_object();
      boost::json::object meta;
      if (entry != nullptr) {
        if (const auto* b64 = entry->if_contains("b64_json"); b64 && b64->is_string()) {
          images.images.emplace_back(b64->get_string());
        }
        if (const auto* rp = entry->if_contains("revised_prompt"); rp && rp->is_string()) {
          meta["revisedPrompt"] = *rp;
        }
      }
      if (auto created = non_negative_integer(obj->if_contains("created"))) {
        meta["created"] = *created;
      }
      for (const char* key : {"size", "quality", "background"}) {
        if (const auto* v = obj->if_contains(key); v && v->is_string()) meta[key] = *v;
      }
      if (const auto* v = obj->if_contains("output_format"); v && v->is_string()) {
        meta["outputFormat"] = *v;
      }
      if (image_tokens) meta["imageTokens"] = share(*image_tokens, i);
      if (text_tokens) meta["textTokens"] = share(*text_tokens, i);
      metadata.emplace_back(std::move(meta));
    }
  }
  out.images.value = std::move(images);
  boost::json::object openai;
  openai["images"] = std::move(metadata);
  out.provider_metadata = core::ProviderOptionsMap{{"openai", std::move(openai)}};
}

boost::asio::awaitable<core::Result<core::ImageResult>> OpenAIImageModel::do_generate(
    const core::ImageCallOptions& options) const {
  core::ImageResult result;
  if (options.aspect_ratio) {
    result.warnings.push_back(core::Warning::unsupported(
        "aspectRatio", "This model does not support aspect ratio. Use `size` instead."));
  }
  if (options.seed) result.warnings.push_back(core::Warning::unsupported("seed"));
  result.response.timestamp = now_rfc3339();
  transport::HeaderList headers =
      header_list(openai_request_headers(state_.settings, options.headers));
  transport::HttpRequest request;
  if (!options.files) {
    request = media_post(state_.settings.base_url + "/images/generations", std::move(headers),
                         transport::JsonBody{image_generation_body(state_.model_id, options)},
                         options.abort_signal);
  } else {
    std::vector<std::string> storage;
    auto form = image_edit_form(state_.model_id, options, storage);
    if (!form.ok()) co_return form.error();
    request = media_post(state_.settings.base_url + "/images/edits", std::move(headers),
                         transport::BytesBody{std::move(form->body), std::move(form->content_type)},
                         options.abort_signal);
  }
  auto response = co_await transport::send_json(std::move(request), state_.settings.retry,
                                                transport::kOpenAiErrorPaths);
  if (!response.ok()) co_return response.error();
  auto parsed = core::json::parse_value(response->body);
  if (!parsed.ok()) co_return parsed.error();
  read_image_reply(*parsed, result);
  result.response.model_id = state_.model_id;
  result.response.headers = std::move(response->headers);
  co_return result;
}

}  // namespace welko::providers::openai
