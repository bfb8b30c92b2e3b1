// The one translation unit that compiles Asio, Asio SSL, Beast, Boost.JSON and Boost.URL.
// Everything else is built with the *_SEPARATE_COMPILATION defines and links against this.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
