#include "transport/http/log_url.hpp"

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

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A registered name compares without regard to ASCII case: logs show it lower-cased, as a
// browser-style URL parser prints it. IP literals are shown as written.
std::string log_host(const boost::urls::url_view_base& u) {
  if (u.host_type() == boost::urls::host_type::name) return ascii_lower(u.encoded_host());
  return std::string(u.encoded_host());
}

}  // namespace

std::string url_for_log(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return strip_fallback(url);
  boost::urls::url u(*parsed);
  u.remove_query();
  u.remove_userinfo();
  u.normalize_scheme();
  // http and https URLs are printed the way a URL parser normalises them (lower-case host, no
  // default port, dot segments resolved, "/" for an empty path), so one endpoint logs one way.
  const auto scheme = u.scheme_id();
  if ((scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) &&
      u.has_authority()) {
    if (u.host_type() == boost::urls::host_type::name) u.set_encoded_host(log_host(u));
    if (u.has_port() && (u.port().empty() || u.port_number() == boost::urls::default_port(scheme)))
      u.remove_port();
    if (u.encoded_path().empty()) {
      u.set_path_absolute(true);  // set_encoded_path("/") gives "/./" in Boost 1.81
    } else {
      u.normalize_path();
    }
  }
  return std::string(u.buffer());
}

std::string host_for_log(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return "unknown";
  return log_host(*parsed);
}

}  // namespace welko::transport
