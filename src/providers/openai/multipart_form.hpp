#pragma once
// A multipart/form-data body (RFC 7578 framing) for the OpenAI uploads: the file transcription,
// the file upload and the image edit forms.
//
// Sections are collected first and written at finish(), so that the boundary can be checked
// against every value and file: when it occurs in any of them a new boundary is picked (a body
// whose content contains its own delimiter would be cut short by the server). File bytes are
// borrowed until finish() and copied once, into the body.
//
// Field names, file names and media types holding '"', CR, LF or NUL are refused (they would end
// the quoted parameter or the header line and let a caller forge parts or headers): InvalidArgument
// "invalid multipart {name|filename|media_type}: must not contain '\"', CR, LF or NUL", and the
// form is left as it was. Values and file bytes are sent unchanged. Not thread-safe; pure.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace welko::providers::openai {

struct MultipartBody {
  std::string body;
  std::string content_type;  // "multipart/form-data; boundary={boundary}"
  std::string boundary;
};

class MultipartForm {
 public:
  // `boundary` is the first candidate; `next_boundary` makes another when it collides.
  MultipartForm(std::string boundary, std::function<std::string()> next_boundary);

  core::Status add_text(std::string_view name, std::string value);
  // `data` must stay valid until finish().
  core::Status add_file(std::string_view name, std::string_view filename,
                        std::string_view media_type, std::string_view data);
  // The body, every line ending in CR LF, closed with "--{boundary}--" CR LF.
  MultipartBody finish() &&;

 private:
  struct Part {
    std::string name;
    std::string value;      // text fields
    std::string_view data;  // file fields
    std::string filename;
    std::string media_type;
    bool file = false;
  };
  std::string boundary_;
  std::function<std::string()> next_boundary_;
  std::vector<Part> parts_;
};

// A form for the file transcription: boundary "----formdata-welko-{ns since the epoch}".
MultipartForm multipart_form_new();
// A form with the browser-style boundary of the image edit and file upload requests.
MultipartForm webkit_multipart_form();

}  // namespace welko::providers::openai
