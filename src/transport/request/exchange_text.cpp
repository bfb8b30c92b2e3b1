#include "transport/request/exchange_text.hpp"
#include "core/text/utf8.hpp"

namespace welko::transport {

std::string cut_for_record(std::string text) {
  text.resize(core::truncate_at_char_boundary(text, kRecordedBodyLimit));
  return text;
}

}  // namespace welko::transport
