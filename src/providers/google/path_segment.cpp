#include "providers/google/path_segment.hpp"
#include "core/text/percent_encode.hpp"

namespace welko::providers::google {

std::string encode_path_segment(std::string_view text) {
  return core::encode_path_segment(text, "!$&'()*+,;=:@");
}

}  // namespace welko::providers::google
