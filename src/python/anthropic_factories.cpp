/*
 * Implements the two Anthropic model factories. Each binds its arguments with bind_args and
 * converts them with arg_str and arg_opt_str. It then builds a provider config, applies base_url
 * only when one was given, and wraps the built model with new_model_object. A binding or
 * conversion failure returns nullptr with the binder's TypeError already set.
 */
#include "python/anthropic_factories.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "providers/anthropic/anthropic_model.hpp"
#include "providers/anthropic/anthropic_settings.hpp"
#include "providers/anthropic_aws/anthropic_aws_model.hpp"
#include "providers/anthropic_aws/anthropic_aws_settings.hpp"
#include "python/arg_binder.hpp"
#include "python/model_object.hpp"

namespace welko::python {
namespace {

// The order of these names fixes both the positional order and the bound[] slot of each parameter;
// base_url, last, is the only one a caller may leave out.
constexpr const char* kAnthropicParams[] = {"api_key", "model_id", "base_url"};
constexpr const char* kAnthropicAwsParams[] = {"api_key", "region", "model_id", "base_url"};

}  // namespace

PyObject* anthropic(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[3];
  // Count 3 with required 2: anthropic('k', 'm') leaves bound[2] as nullptr, which arg_opt_str
  // turns into nullopt.
  if (!bind_args(Signature{"anthropic()", kAnthropicParams, 3, 2}, args, kwargs, bound)) {
    return nullptr;
  }
  std::string_view api_key, model_id;
  std::optional<std::string_view> base_url;
  if (!arg_str("api_key", bound[0], api_key) || !arg_str("model_id", bound[1], model_id) ||
      !arg_opt_str("base_url", bound[2], base_url)) {
    return nullptr;
  }
  namespace an = providers::anthropic;
  // The key is copied into an owned string because the views borrow from the call's argument
  // objects.
  an::AnthropicConfig config = an::anthropic_config_new(std::string(api_key));
  if (base_url) config = an::anthropic_config_with_base_url(std::move(config), *base_url);
  return new_model_object(an::anthropic_model_new(config, model_id));
}

PyObject* anthropic_aws(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[4];
  // Count 4 with required 3: api_key, region and model_id must be given, and base_url may be
  // omitted.
  if (!bind_args(Signature{"anthropic_aws()", kAnthropicAwsParams, 4, 3}, args, kwargs, bound)) {
    return nullptr;
  }
  std::string_view api_key, region, model_id;
  std::optional<std::string_view> base_url;
  if (!arg_str("api_key", bound[0], api_key) || !arg_str("region", bound[1], region) ||
      !arg_str("model_id", bound[2], model_id) || !arg_opt_str("base_url", bound[3], base_url)) {
    return nullptr;
  }
  namespace aws = providers::anthropic_aws;
  aws::AnthropicAwsConfig config = aws::anthropic_aws_config_new(std::string(api_key), region);
  if (base_url) config = aws::anthropic_aws_config_with_base_url(std::move(config), *base_url);
  return new_model_object(aws::anthropic_aws_model_new(config, model_id));
}

}  // namespace welko::python
