/*
 * Reads the embedding and reranking call options from JSON and writes their results as compact
 * JSON. Each reader pairs a constant field table with a list of member pointers given in the same
 * order and hands both to read_members. A StructDesc holds the struct name and its element count
 * for error texts. The reranking documents are a tagged union read by read_either with an EnumDesc
 * of their tag names. The text entry points only forward to json::from_text, and each writer
 * builds its output with one JsonWriter, emitting every member in a fixed order.
 */
#include "core/records/media_embedding.hpp"

#include "core/records/media_write.hpp"
#include "core/records/member_fields.hpp"
#include "core/records/tool_reader.hpp"

namespace welko::core {

namespace {

using json::Field;
using json::StructDesc;
constexpr auto kOpt = json::Presence::Optional;

// Only values is required; the two entries marked kOpt match the std::optional members. The count
// in kEmbedding's second text (3) equals this table's length, so adding a field means changing
// both.
constexpr Field kEmbeddingFields[] = {{"values"}, {"provider_options", kOpt}, {"headers", kOpt}};
constexpr StructDesc kEmbedding{"struct EmbeddingCallOptions",
                                "struct EmbeddingCallOptions with 3 elements", kEmbeddingFields};

constexpr Field kRerankingFields[] = {
    {"documents"}, {"query"}, {"top_n", kOpt}, {"provider_options", kOpt}, {"headers", kOpt}};
constexpr StructDesc kReranking{"struct RerankingCallOptions",
                                "struct RerankingCallOptions with 5 elements", kRerankingFields};

// Shared by both document variants; the separate StructDesc names let an error text say which
// variant was being read.
constexpr Field kValuesField[] = {{"values"}};
constexpr StructDesc kTextDocs{"struct variant RerankingDocuments::Text",
                               "struct variant RerankingDocuments::Text with 1 element",
                               kValuesField};
constexpr StructDesc kObjectDocs{"struct variant RerankingDocuments::Object",
                                 "struct variant RerankingDocuments::Object with 1 element",
                                 kValuesField};
// Tag order matches the alternatives passed to read_either: Text first, Object second.
constexpr json::Variant kDocVariants[] = {{"Text", json::Shape::Struct},
                                          {"Object", json::Shape::Struct}};
constexpr json::EnumDesc kDocs{kDocVariants};

template <class T>
Result<T> read_whole(std::string_view text) {
  return json::from_text<T>(text);
}

}  // namespace

bool read(json::Reader& r, EmbeddingCallOptions& out) {
  using O = EmbeddingCallOptions;
  // abort_signal has no entry in the table, so a read leaves it at its default; ReadOptionsField
  // is the per-member reader passed through.
  return read_members<kEmbedding, &O::values, &O::provider_options, &O::headers>(
      r, out, ReadOptionsField{});
}

bool read(json::Reader& r, RerankingDocuments& out) {
  using D = RerankingDocuments;
  return read_either<D::Text, D::Object>(
      r, kDocs, out,
      [](json::Reader& c, D::Text& text) {
        return read_members<kTextDocs, &D::Text::values>(c, text);
      },
      [](json::Reader& c, D::Object& object) {
        return read_members<kObjectDocs, &D::Object::values>(c, object);
      });
}

bool read(json::Reader& r, RerankingCallOptions& out) {
  using O = RerankingCallOptions;
  // Member pointers follow the order of kRerankingFields exactly; documents and query are the two
  // required members.
  return read_members<kReranking, &O::documents, &O::query, &O::top_n, &O::provider_options,
                      &O::headers>(r, out, ReadOptionsField{});
}

Result<EmbeddingCallOptions> read_embedding_call_options(std::string_view text) {
  return read_whole<EmbeddingCallOptions>(text);
}
Result<RerankingCallOptions> read_reranking_call_options(std::string_view text) {
  return read_whole<RerankingCallOptions>(text);
}
Result<RerankingDocuments> read_reranking_documents(std::string_view text) {
  return read_whole<RerankingDocuments>(text);
}

// usage becomes {"tokens":n} or null, and response, when present, carries only headers and body.
// Example: two embeddings of two floats each give "embeddings":[[a,b],[c,d]]; no embeddings give
// [].
std::string serialize_embedding_result(const EmbeddingResult& result) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.key("embeddings");
  w.begin_array();
  for (const auto& e : result.embeddings) {
    w.begin_array();
    for (float f : e) w.f32(f);
    w.end_array();
  }
  w.end_array();
  w.key("usage");
  if (result.usage) {
    w.begin_object();
    w.key("tokens");
    w.u64(result.usage->tokens);
    w.end_object();
  } else {
    w.null();
  }
  detail::member_or_null(w, "provider_metadata", result.provider_metadata);
  w.key("response");
  if (result.response) {
    w.begin_object();
    detail::member_or_null(w, "headers", result.response->headers);
    detail::member_or_null(w, "body", result.response->body);
    w.end_object();
  } else {
    w.null();
  }
  w.key("warnings");
  write_warnings(w, result.warnings);
  w.end_object();
  return out;
}

// Warnings keep the null-versus-empty difference of the optional: absent writes null, an empty
// vector writes []. The response object writes id, then the members from response_members, then
// body.
std::string serialize_reranking_result(const RerankingResult& result) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.key("ranking");
  w.begin_array();
  for (const auto& d : result.ranking) {
    w.begin_object();
    w.key("index");
    w.u64(d.index);
    w.key("relevance_score");
    w.f64(d.relevance_score);
    w.end_object();
  }
  w.end_array();
  detail::member_or_null(w, "provider_metadata", result.provider_metadata);
  w.key("warnings");
  if (result.warnings) {
    write_warnings(w, *result.warnings);
  } else {
    w.null();
  }
  w.key("response");
  if (result.response) {
    const auto& p = *result.response;
    w.begin_object();
    detail::member_or_null(w, "id", p.id);
    detail::response_members(w, p);
    detail::member_or_null(w, "body", p.body);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

}  // namespace welko::core
