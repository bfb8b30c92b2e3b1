/*
 * Reads the generateContent wire records with the JSON reader, either straight from text or from a
 * parsed value, and writes usage metadata back out as JSON. Each record has a StructDesc whose
 * field order matches the member pointers given to read_members, so key index i picks the i-th
 * member, which is read with its own read overload. Candidate parts go through read_parts, which
 * builds each one in the arena that deserialize_generate_content_response installs in a
 * thread-local for the length of its read. Stream chunks try the text reader first and fall back
 * to parse-then-read.
 */
#include "providers/google/gemini_wire.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>

#include "core/records/member_fields.hpp"
#include "providers/json_members.hpp"

namespace welko::providers::google {
namespace {

namespace json = core::json;
using json::Field;
using json::Presence;
using json::StructDesc;

constexpr Presence kD = Presence::Default;

// Where the raw parts of a whole answer are built. A 20 MB answer holds hundreds of thousands of
// small part objects; in one arena, held by a non-owning storage pointer, each node costs a bump
// and no reference count, and the parts are dropped without visiting a node (boost::json skips
// the walk when deallocation is trivial). Set only while deserialize_generate_content_response
// runs on this thread; null elsewhere (stream chunks are small and short-lived).
thread_local const boost::json::storage_ptr* t_parts_storage = nullptr;

// A null "parts" leaves the member absent. Each element is created with the arena's storage from
// the start, when one is installed, so it never has to cross storages afterwards.
bool read_parts(json::Reader& r, std::optional<std::vector<core::JsonValue>>& out) {
  if (r.take_null()) {
    out.reset();
    return true;
  }
  // When the reader is not ok, returns false before any list is emplaced.
  if (!r.ok()) return false;
  std::vector<core::JsonValue>& parts = out.emplace();
  return json::read_seq(r, [&](json::Reader& e) {
    core::JsonValue& v =
        t_parts_storage ? parts.emplace_back(*t_parts_storage) : parts.emplace_back();
    return e.read_value(v);
  });
}

// Members... must follow desc's field order: the index of a key found in the input selects that
// position in the pack through apply_member.
template <auto... Members, class T>
bool read_members(json::Reader& r, T& out, const StructDesc& desc) {
  return json::read_struct(r, desc, [&](json::Reader& f, std::size_t i) {
    return core::apply_member<Members...>(out, i, [&](auto& member) { return read(f, member); });
  });
}

constexpr Field kTokenDetailFields[] = {{"modality", kD}, {"tokenCount", kD}};
constexpr StructDesc kTokenDetail{"struct TokenDetail", "struct TokenDetail with 2 elements",
                                  kTokenDetailFields};

// Nine fields, matching both the element count in kUsage's expectation text and the nine member
// pointers in read(GoogleUsageMetadata).
constexpr Field kUsageFields[] = {{"promptTokenCount", kD},
                                  {"candidatesTokenCount", kD},
                                  {"totalTokenCount", kD},
                                  {"cachedContentTokenCount", kD},
                                  {"thoughtsTokenCount", kD},
                                  {"trafficType", kD},
                                  {"serviceTier", kD},
                                  {"promptTokensDetails", kD},
                                  {"candidatesTokensDetails", kD}};
constexpr StructDesc kUsage{"struct GoogleUsageMetadata",
                            "struct GoogleUsageMetadata with 9 elements", kUsageFields};

constexpr Field kContentFields[] = {{"parts", kD}, {"role", kD}};
constexpr StructDesc kContent{"struct CandidateContent", "struct CandidateContent with 2 elements",
                              kContentFields};

constexpr Field kCandidateFields[] = {
    {"content", kD},       {"finishReason", kD},      {"finishMessage", kD},
    {"safetyRatings", kD}, {"groundingMetadata", kD}, {"urlContextMetadata", kD},
    {"index", kD}};
constexpr StructDesc kCandidate{"struct Candidate", "struct Candidate with 7 elements",
                                kCandidateFields};

constexpr Field kResponseFields[] = {{"responseId", kD},
                                     {"candidates", kD},
                                     {"usageMetadata", kD},
                                     {"promptFeedback", kD},
                                     {"modelVersion", kD}};
constexpr StructDesc kResponse{"struct GenerateContentResponse",
                               "struct GenerateContentResponse with 5 elements", kResponseFields};
// Shares kResponseFields with kResponse; only the type names in error texts differ.
constexpr StructDesc kChunk{"struct StreamChunk", "struct StreamChunk with 5 elements",
                            kResponseFields};

core::JsonValue opt_text(const std::optional<std::string>& s) {
  return s ? core::JsonValue(*s) : core::JsonValue(nullptr);
}
// An absent list is null and an empty list an empty array; every entry has both keys, null when
// absent.
core::JsonValue details(const std::optional<std::vector<TokenDetail>>& list) {
  if (!list) return nullptr;
  boost::json::array out;
  out.reserve(list->size());
  for (const TokenDetail& d : *list) {
    boost::json::object o;
    o.emplace("modality", opt_text(d.modality));
    o.emplace("tokenCount", count_or_null(d.token_count));
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

bool read(json::Reader& r, TokenDetail& out) {
  return read_members<&TokenDetail::modality, &TokenDetail::token_count>(r, out, kTokenDetail);
}

bool read(json::Reader& r, GoogleUsageMetadata& out) {
  using U = GoogleUsageMetadata;
  return read_members<&U::prompt_token_count, &U::candidates_token_count, &U::total_token_count,
                      &U::cached_content_token_count, &U::thoughts_token_count, &U::traffic_type,
                      &U::service_tier, &U::prompt_tokens_details, &U::candidates_tokens_details>(
      r, out, kUsage);
}

// Written out by hand rather than through read_members so that index 0 goes to read_parts and its
// arena, while index 1 reads the role.
bool read(json::Reader& r, CandidateContent& out) {
  return json::read_struct(r, kContent, [&](json::Reader& f, std::size_t i) {
    return i == 0 ? read_parts(f, out.parts) : read(f, out.role);
  });
}

bool read(json::Reader& r, Candidate& out) {
  return read_members<&Candidate::content, &Candidate::finish_reason, &Candidate::finish_message,
                      &Candidate::safety_ratings, &Candidate::grounding_metadata,
                      &Candidate::url_context_metadata, &Candidate::index>(r, out, kCandidate);
}

bool read(json::Reader& r, GenerateContentResponse& out) {
  using G = GenerateContentResponse;
  return read_members<&G::response_id, &G::candidates, &G::usage_metadata, &G::prompt_feedback,
                      &G::model_version>(r, out, kResponse);
}

bool read(json::Reader& r, StreamChunk& out) {
  return read_members<&StreamChunk::response_id, &StreamChunk::candidates,
                      &StreamChunk::usage_metadata, &StreamChunk::prompt_feedback,
                      &StreamChunk::model_version>(r, out, kChunk);
}

// The result owns the arena through shared_ptr, while storage is a non-owning pointer to it. Scope
// sets the thread-local only for this read and clears it on every exit, exceptions included, so no
// later read on this thread builds into this arena.
core::Result<GenerateContentResponse> deserialize_generate_content_response(std::string_view body) {
  GenerateContentResponse out;
  out.parts_arena = std::make_shared<boost::json::monotonic_resource>();
  const boost::json::storage_ptr storage(out.parts_arena.get());
  struct Scope {
    explicit Scope(const boost::json::storage_ptr* s) { t_parts_storage = s; }
    ~Scope() { t_parts_storage = nullptr; }
  } scope(&storage);
  json::Reader r(body);
  // finish rejects anything but whitespace after the value; on either failure, the reader's
  // pending error becomes the Result's error.
  if (read(r, out) && r.finish()) return out;
  return core::core_error_from_json(r.take_error());
}

core::Result<StreamChunk> deserialize_gemini_stream_chunk(const core::JsonValue& value) {
  return json::from_value<StreamChunk>(value);
}

core::Result<StreamChunk> parse_gemini_stream_chunk(std::string_view data) {
  // The text reader agrees with parse-then-read on every success; where it fails (a repeated key,
  // an over-long array form, or a real fault) the exact answer comes from the slow path.
  {
    json::Reader r(data);
    StreamChunk chunk;
    // Returns only on success; on failure this partly filled chunk is discarded and the whole text
    // is parsed again.
    if (read(r, chunk) && r.finish()) return chunk;
  }
  auto value = json::parse_value(data);
  // A parse failure is returned as is; otherwise the value path gives the exact shape error.
  if (!value.ok()) return std::move(value).error();
  return deserialize_gemini_stream_chunk(*value);
}

// Keys always appear in this order, with absent counts and texts written as null, so the object
// has nine members every time.
core::JsonValue gemini_usage_metadata_to_value(const GoogleUsageMetadata& u) {
  boost::json::object o;
  o.reserve(9);
  o.emplace("promptTokenCount", count_or_null(u.prompt_token_count));
  o.emplace("candidatesTokenCount", count_or_null(u.candidates_token_count));
  o.emplace("totalTokenCount", count_or_null(u.total_token_count));
  o.emplace("cachedContentTokenCount", count_or_null(u.cached_content_token_count));
  o.emplace("thoughtsTokenCount", count_or_null(u.thoughts_token_count));
  o.emplace("trafficType", opt_text(u.traffic_type));
  o.emplace("serviceTier", opt_text(u.service_tier));
  o.emplace("promptTokensDetails", details(u.prompt_tokens_details));
  o.emplace("candidatesTokensDetails", details(u.candidates_tokens_details));
  return o;
}

}  // namespace welko::providers::google
