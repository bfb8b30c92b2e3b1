#include "core/out_of_memory.hpp"
#include <boost/asio/multiple_exceptions.hpp>

#include <gtest/gtest.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "core/runtime/thread_start_failure.hpp"

namespace welko::core {
namespace {

// The out-of-memory form: an ApiCall error, not retryable, with `text`.
void expect_out_of_memory(const CoreError& error, const std::string& text) {
  ASSERT_EQ(error.kind(), ErrorKind::ApiCall) << error.message();
  EXPECT_EQ(error.message(), text);
  EXPECT_FALSE(error.api()->is_retryable);
}

TEST(ErrorOfException, ByKindOfException) {
  const ThreadStartFailure thread_failure("the runtime pool", "EAGAIN");
  struct Case {
    const char* name;
    std::exception_ptr thrown;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"bad_alloc", std::make_exception_ptr(std::bad_alloc()), ErrorKind::ApiCall,
       kRequestOutOfMemoryText},
      {"thread that could not start", std::make_exception_ptr(thread_failure), ErrorKind::ApiCall,
       thread_failure.what()},
      {"several, the first a bad_alloc",
       std::make_exception_ptr(
           boost::asio::multiple_exceptions(std::make_exception_ptr(std::bad_alloc()))),
       ErrorKind::ApiCall, kRequestOutOfMemoryText},
      // Only memory that ran out takes that form: a bug stays a bug behind the wrapper.
      {"several, the first a bug",
       std::make_exception_ptr(boost::asio::multiple_exceptions(
           std::make_exception_ptr(std::logic_error("bad state")))),
       ErrorKind::Other, "internal error: bad state"},
      {"several, none kept", std::make_exception_ptr(boost::asio::multiple_exceptions(nullptr)),
       ErrorKind::Other, "internal error"},
      {"a bug", std::make_exception_ptr(std::logic_error("bad state")), ErrorKind::Other,
       "internal error: bad state"},
      {"not a std::exception", std::make_exception_ptr(7), ErrorKind::Other, "internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CoreError error = error_of_exception(c.thrown, kRequestOutOfMemoryText);
    if (c.kind == ErrorKind::ApiCall) {
      expect_out_of_memory(error, c.message);
    } else {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

// The fault seen in a stream's read on after its last part while memory stayed short: two races
// started inside one completion (the read on's race of the next event with a timer, and within
// its read the body's race of the next chunk with a timer) found no memory to start their timers
// (each start runs inline and throws), and the run gave up with Asio's wrapper of the first
// std::bad_alloc. That read as "internal error" in place of the out-of-memory form.
TEST(ErrorOfException, TwoHandlersOutOfMemoryInOneRunReadAsOutOfMemory) {
  boost::asio::io_context ctx;
  boost::asio::post(ctx, [&ctx] {
    for (int i = 0; i < 2; ++i) boost::asio::dispatch(ctx, [] { throw std::bad_alloc(); });
  });
  std::exception_ptr thrown;
  try {
    ctx.run_one();
  } catch (...) {
    thrown = std::current_exception();
  }
  ASSERT_TRUE(thrown);
  expect_out_of_memory(error_of_exception(thrown), kResponseOutOfMemoryText);
}

}  // namespace
}  // namespace welko::core
