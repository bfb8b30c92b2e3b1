#include "transport/http/http_request.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

namespace welko::transport {
namespace {

const boost::json::value kBody = {{"model", "m"}, {"messages", {1, 2, 3}}, {"z", "last"}};

TEST(HttpRequest, CloneOwnsItsJsonBody) {
  HttpRequest original;
  original.method = HttpMethod::Post;
  original.body = JsonBody(kBody);
  const HttpRequest clone = clone_http_request(original);
  const auto& a = std::get<JsonBody>(original.body);
  const auto& b = std::get<JsonBody>(clone.body);
  EXPECT_EQ(b.value(), kBody);
  EXPECT_NE(a.shared(), b.shared());  // a value of its own, not the original's
  EXPECT_NE(&a.value().get_object(), &b.value().get_object());
}

TEST(HttpRequest, TakeJsonBodyMovesWhenAloneAndCopiesWhenShared) {
  {
    auto shared = std::make_shared<boost::json::value>(kBody);
    const boost::json::object* members = &shared->get_object();
    const void* first = &*members->begin();
    const boost::json::value taken = take_json_body(std::move(shared));
    EXPECT_EQ(taken, kBody);
    EXPECT_EQ(&*taken.get_object().begin(), first);  // moved: the same member storage
  }
  {
    auto shared = std::make_shared<boost::json::value>(kBody);
    HttpRequest request;
    request.body = JsonBody(std::shared_ptr<const boost::json::value>(shared));
    const boost::json::value taken = take_json_body(shared);
    EXPECT_EQ(taken, kBody);
    // The request still holds the whole value: it was copied, not moved out from under it.
    EXPECT_EQ(std::get<JsonBody>(request.body).value(), kBody);
  }
}

}  // namespace
}  // namespace welko::transport
