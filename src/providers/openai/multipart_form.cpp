/*
 * Builds multipart/form-data bodies. add_text and add_file check the header parameters and queue
 * parts. finish, callable once on an rvalue form, picks a boundary that occurs in no value or
 * file, sizes the buffer and writes the framed body. The boundary generators stamp the system
 * clock in nanoseconds. After a collision, the retry generator appends a counter that every
 * generator made here shares.
 */
#include "providers/openai/multipart_form.hpp"

#include <atomic>
#include <chrono>

#include "core/core_error.hpp"
#include "providers/openai/media_common.hpp"

namespace welko::providers::openai {

namespace {

core::Status check(std::string_view label, std::string_view text) {
  // The view is built with an explicit length of 4 so that NUL is in the searched set; a plain C
  // string literal would end at the NUL, and NUL would go unchecked.
  if (text.find_first_of(std::string_view("\"\r\n\0", 4)) != std::string_view::npos) {
    return core::CoreError::invalid_argument("invalid multipart " + std::string(label) +
                                             ": must not contain '\"', CR, LF or NUL");
  }
  return core::ok_status();
}

std::string welko_boundary() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before the epoch gives a negative count, which is clamped to 0 so the boundary
  // never carries a minus sign.
  return "----formdata-welko-" + std::to_string(ns < 0 ? 0 : ns);
}

// A fresh candidate after a collision: the generator's text with a counter that differs on every
// call, so two picks in one nanosecond still differ.
std::function<std::string()> with_counter(std::string (*make)()) {
  return [make] {
    // Both generators returned by this function share this one counter, and it starts at 1:
    // successive picks end in "-1", "-2" and so on, whichever generator asks.
    static std::atomic<unsigned> counter{0};
    return make() + "-" + std::to_string(counter.fetch_add(1) + 1);
  };
}

}  // namespace

MultipartForm::MultipartForm(std::string boundary, std::function<std::string()> next_boundary)
    : boundary_(std::move(boundary)), next_boundary_(std::move(next_boundary)) {}

core::Status MultipartForm::add_text(std::string_view name, std::string value) {
  WELKO_TRY_STATUS(check("name", name));
  Part p;
  p.name = std::string(name);
  p.value = std::move(value);
  parts_.push_back(std::move(p));
  return core::ok_status();
}

core::Status MultipartForm::add_file(std::string_view name, std::string_view filename,
                                     std::string_view media_type, std::string_view data) {
  WELKO_TRY_STATUS(check("name", name));
  WELKO_TRY_STATUS(check("filename", filename));
  WELKO_TRY_STATUS(check("media_type", media_type));
  Part p;
  p.name = std::string(name);
  p.filename = std::string(filename);
  p.media_type = std::string(media_type);
  p.data = data;
  p.file = true;
  parts_.push_back(std::move(p));
  return core::ok_status();
}

MultipartBody MultipartForm::finish() && {
  // Only part contents are searched, since they are sent unchanged. Each new candidate from
  // next_boundary_ is checked again against every part until none contains it.
  auto collides = [&](const std::string& b) {
    for (const auto& p : parts_) {
      std::string_view content = p.file ? p.data : std::string_view(p.value);
      if (content.find(b) != std::string_view::npos) return true;
    }
    return false;
  };
  while (collides(boundary_)) boundary_ = next_boundary_();
  // A reserve estimate: the 8 covers the closing "--", "--" and CR LF around the final boundary,
  // and the 120 per part covers the fixed Content-Disposition and Content-Type text. A low
  // estimate only makes the appends reallocate.
  std::size_t size = boundary_.size() + 8;
  for (const auto& p : parts_) {
    size += boundary_.size() + p.name.size() + p.filename.size() + p.media_type.size() + 120 +
            (p.file ? p.data.size() : p.value.size());
  }
  std::string body;
  body.reserve(size);
  for (const auto& p : parts_) {
    body += "--";
    body += boundary_;
    body += "\r\nContent-Disposition: form-data; name=\"";
    body += p.name;
    if (p.file) {
      body += "\"; filename=\"";
      body += p.filename;
      body += "\"\r\nContent-Type: ";
      body += p.media_type;
      body += "\r\n\r\n";
      // File bytes are borrowed views, so this is their one copy; the caller's buffers must still
      // be alive at this point.
      body.append(p.data.data(), p.data.size());
    } else {
      body += "\"\r\n\r\n";
      body += p.value;
    }
    body += "\r\n";
  }
  body += "--";
  body += boundary_;
  body += "--\r\n";
  // Braced initialisation evaluates left to right, so boundary_ is read into content_type before
  // it is moved into the third field.
  return MultipartBody{std::move(body), "multipart/form-data; boundary=" + boundary_,
                       std::move(boundary_)};
}

MultipartForm multipart_form_new() {
  return MultipartForm(welko_boundary(), with_counter(&welko_boundary));
}

MultipartForm webkit_multipart_form() {
  return MultipartForm(webkit_boundary(), with_counter(&webkit_boundary));
}

}  // namespace welko::providers::openai
