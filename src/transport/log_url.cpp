#include "transport/log_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace welko::transport {

namespace {

// The fallback for text that is no URL: cut at the first "?" and drop anything that looks like
// userinfo ("scheme://user:pass@host"), which must never reach a log.
std::string strip_fallback(std::string_view url) {
  url = url.substr(0, url.find('?'));
  const auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    const auto authority = scheme_end + 3;
    const auto authority_end = url.find_first_of("/#", authority);
    const auto at = url.substr(0, authority_end).rfind('@');
    if (at != std::string_view::npos && at >= authority) {
      return std::string(url.substr(0, authority)).append(url.substr(at + 1));
    }
  }
  return std::string(url);
}

}  // namespace

std::string url_for_log(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return strip_fallback(url);
  boost::urls::url u(*parsed);
  u.remove_query();
  u.remove_userinfo();
  u.normalize_scheme();
  return std::string(u.buffer());
}

std::string host_for_log(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return "unknown";
  return std::string(parsed->encoded_host());
}

}  // namespace welko::transport
