#pragma once
// The one error a call gets when memory ran out on welko's request or response path: an ApiCall
// error (APICallError in Python), not retryable, whose text says that memory ran out and on which
// side of the exchange. Elsewhere (a std::bad_alloc that reaches a Python entry point) the caller
// gets Python's own MemoryError; see python/entry.hpp.

#include <exception>
#include <new>
#include <string>
#include <utility>

#include <boost/asio/multiple_exceptions.hpp>

#include "core/core_error.hpp"
#include "core/runtime/thread_start_failure.hpp"

namespace welko::core {

// Memory ran out while the answer was on its way (reading, decoding, handing it on), or the call
// lost its result for lack of memory.
inline constexpr const char* kResponseOutOfMemoryText =
    "out of memory: the response could not be received";
// Memory ran out before the request went out (building it, or the transfer for it).
inline constexpr const char* kRequestOutOfMemoryText =
    "out of memory: the request could not be prepared";

// The out-of-memory error with `text`. Not retryable: the same request would most likely meet
// the same. Never throws and, should the text itself find no memory, stands in a shorter one
// that lives inside the string (no allocation): it serves paths that run because memory ran out.
inline CoreError out_of_memory_error(const char* text = kResponseOutOfMemoryText) noexcept {
  ApiCallInfo info;
  info.is_retryable = false;
  try {
    info.message = text;
  } catch (...) {
    info.message = "out of memory";  // short enough for the string's own buffer
  }
  return CoreError::api_call(std::move(info));
}

// The error of work that ended by an exception: the out-of-memory error with `text` for
// std::bad_alloc (with its own for a thread that could not start), an internal error for anything
// else (a bug surfacing). Asio's boost::asio::multiple_exceptions is judged by the exception it
// keeps, the first. Never throws: the texts fall back to ones short enough to need no allocation.
inline CoreError error_of_exception(std::exception_ptr e,
                                    const char* text = kResponseOutOfMemoryText) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const ThreadStartFailure& f) {
    return out_of_memory_error(f.what());
  } catch (const std::bad_alloc&) {
    return out_of_memory_error(text);
  } catch (const boost::asio::multiple_exceptions& many) {
    // What io_context's run, run_one or poll throws when a second handler threw inside the same
    // completion (handlers dispatched inline), before the first's exception left the run. While
    // memory stays short both are std::bad_alloc, and the wrapper would have read as a bug. The
    // later ones are gone; the first is the cause.
    if (std::exception_ptr first = many.first_exception()) return error_of_exception(first, text);
  } catch (const std::exception& ex) {
    try {
      return CoreError::other(std::string("internal error: ") + ex.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return CoreError::other("internal error");  // short enough to need no allocation
}

}  // namespace welko::core
