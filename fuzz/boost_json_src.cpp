// Boost.JSON compiled into the fuzz binary (the library build keeps it in boost_src.cpp together
// with Asio and Beast, which the harness does not need).
#include <boost/json/src.hpp>
