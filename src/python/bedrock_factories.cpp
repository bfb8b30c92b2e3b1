/*
 * Implements bedrock(), which binds five parameters with the first four required. Each value is
 * checked as a str, and base_url may also be None. The credentials, region and model id then build
 * a Bedrock config and model, returned as a new Model object.
 */
#include "python/bedrock_factories.hpp"

#include <string_view>

#include "providers/bedrock/bedrock_model.hpp"
#include "providers/bedrock/bedrock_settings.hpp"
#include "python/arg_binder.hpp"
#include "python/model_object.hpp"

namespace welko::python {

namespace {

constexpr const char* kBedrockParams[] = {"access_key_id", "secret_access_key", "region",
                                          "model_id", "base_url"};

}  // namespace

PyObject* bedrock(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[5];
  // Count 5 with required 4: only base_url may be left out.
  if (!bind_args(Signature{"bedrock()", kBedrockParams, 5, 4}, args, kwargs, bound)) {
    return nullptr;
  }
  std::string_view access_key_id, secret_access_key, region, model_id;
  std::optional<std::string_view> base_url;
  if (!arg_str("access_key_id", bound[0], access_key_id) ||
      !arg_str("secret_access_key", bound[1], secret_access_key) ||
      !arg_str("region", bound[2], region) || !arg_str("model_id", bound[3], model_id) ||
      !arg_opt_str("base_url", bound[4], base_url)) {
    return nullptr;
  }
  // The texts go to the config as views; base_url is applied afterwards only when a text was
  // given.
  auto config = providers::bedrock::bedrock_config_new(access_key_id, secret_access_key, region);
  if (base_url) {
    config = providers::bedrock::bedrock_config_with_base_url(std::move(config), *base_url);
  }
  return new_model_object(providers::bedrock::bedrock_model_new(config, model_id));
}

}  // namespace welko::python
