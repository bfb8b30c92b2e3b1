#pragma once
// The media model interfaces: embedding, image, speech, transcription, video, reranking, search and
// file upload. Like LanguageModel, each is a table of operations held by its Python class through a
// shared reference; an implementation never changes after construction and every operation may be
// called from several threads at once. Each working operation returns an asynchronous operation
// that borrows the model (and the options it borrows) until it finishes; dropping it cancels the
// call. Errors: CoreError of the kinds the adapter produces.
//
// The argument and result records are declared here only; they are defined with the media records
// (core/records/media_embedding.hpp, media_audio.hpp, media_image.hpp, media_video.hpp and
// media_upload_search.hpp), which callers include for the complete types.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/language_model.hpp"
#include "core/result.hpp"
#include "core/runtime/async_stream.hpp"

namespace welko::core {

struct EmbeddingCallOptions;
struct EmbeddingResult;
struct ImageCallOptions;
struct ImageResult;
struct SpeechCallOptions;
struct SpeechResult;
struct TranscriptionCallOptions;
struct TranscriptionResult;
struct TranscriptionStreamOptions;
struct TranscriptionStreamResult;
struct VideoCallOptions;
struct VideoResult;
struct RerankingCallOptions;
struct RerankingResult;
struct SearchCallOptions;
struct SearchResult;
struct UploadFileCallOptions;
struct UploadFileResult;

// Views returned by specification_version, provider_id and model_id stay valid while the model
// lives.
class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual std::string_view specification_version() const { return kSpecificationVersion; }
  virtual std::string_view provider_id() const = 0;
  virtual std::string_view model_id() const = 0;
  // The most input values one request may carry.
  virtual std::optional<std::uint32_t> max_embeddings_per_call() const = 0;
  // True when several requests may run at once.
  virtual bool supports_parallel_calls() const = 0;
  virtual boost::asio::awaitable<Result<EmbeddingResult>> do_embed(
      const EmbeddingCallOptions& options) const = 0;
};

class ImageGenerator {
 public:
  virtual ~ImageGenerator() = default;
  virtual std::string_view specification_version() const { return kSpecificationVersion; }
  virtual std::string_view provider_id() const = 0;
  virtual std::string_view model_id() const = 0;
  virtual std::optional<std::uint32_t> max_images_per_call() const = 0;
  virtual boost::asio::awaitable<Result<ImageResult>> do_generate(
      const ImageCallOptions& options) const = 0;
};

class SpeechGenerator {
 public:
  virtual ~SpeechGenerator() = default;
  virtual std::string_view specification_version() const { return kSpecificationVersion; }
  virtual std::string_view provider_id() const = 0;
  virtual std::string_view model_id() const = 0;
  virtual boost::asio::awaitable<Result<SpeechResult>> do_generate(
      const SpeechCallOptions& options) const = 0;
};

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual std::string_view specification_version() const { return kSpecificationVersion; }
  virtual std::string_view provider_id() const = 0;
  virtual std::string_view model_id() const = 0;
  // A whole file.
  virtual boost::asio::awaitable<Result<TranscriptionResult>> do_generate(
      const TranscriptionCallOptions& options) const = 0;
  // A live session: the operation takes over the options and the audio input they carry.
  virtual boost::asio::awaitable<Result<TranscriptionStreamResult>> do_stream(
      TranscriptionStreamOptions&& options) const = 0;
};

class VideoGenerator {
 public:
  virtual ~VideoGenerator() = default;
  virtual std::string_view specification_version() const { return kSpecificationVersion; }
  virtual std::string_view provider_id() const = 0;
  virtual std::string_view model_id() const = 0;
  virtual std::optional<std::uint32_t> max_videos_per_call() const = 0;
  virtual boost::asio::awaitable<Result<VideoResult>> do_generate(
      const VideoCallOptions& options) const = 0;
};

class Reranker {
 public:
  virtual ~Reranker() = default;
  virtual std::string_view specification_version() const { return kSpecificationVersion; }
  virtual std::string_view provider_id() const = 0;
  virtual std::string_view model_id() const = 0;
  virtual boost::asio::awaitable<Result<RerankingResult>> do_rerank(
      const RerankingCallOptions& options) const = 0;
};

class Searcher {
 public:
  virtual ~Searcher() = default;
  virtual std::string_view specification_version() const { return kSpecificationVersion; }
  virtual std::string_view provider_id() const = 0;
  virtual std::string_view model_id() const = 0;
  virtual boost::asio::awaitable<Result<SearchResult>> do_search(
      const SearchCallOptions& options) const = 0;
};

// No model id: an uploader serves every model of its service.
class FileUploader {
 public:
  virtual ~FileUploader() = default;
  virtual std::string_view specification_version() const { return kSpecificationVersion; }
  virtual std::string_view provider_id() const = 0;
  virtual boost::asio::awaitable<Result<UploadFileResult>> do_upload(
      const UploadFileCallOptions& options) const = 0;
};

}  // namespace welko::core
