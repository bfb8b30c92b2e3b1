#include "engine/recording/recording.hpp"

#include <chrono>

#include "core/json/json_reader.hpp"
#include "core/records/prompt_reader.hpp"
#include "core/time/calendar.hpp"

namespace welko::engine {

namespace json = core::json;

namespace {

void two_digits(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::string recorded_at_text(std::int64_t ns_since_epoch) {
  if (ns_since_epoch < 0) ns_since_epoch = 0;
  const std::int64_t secs = ns_since_epoch / 1'000'000'000;
  const auto millis = static_cast<unsigned>((ns_since_epoch % 1'000'000'000) / 1'000'000);
  const std::int64_t days = secs / 86400;
  const auto day_secs = static_cast<unsigned>(secs % 86400);
  const core::CivilDate date = core::civil_from_days(days);
  std::string out;
  out.reserve(24);
  std::string year = std::to_string(date.year);
  if (year.size() < 4) out.append(4 - year.size(), '0');
  out += year;
  out.push_back('-');
  two_digits(out, date.month);
  out.push_back('-');
  two_digits(out, date.day);
  out.push_back('T');
  two_digits(out, day_secs / 3600);
  out.push_back(':');
  two_digits(out, day_secs / 60 % 60);
  out.push_back(':');
  two_digits(out, day_secs % 60);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + millis / 100));
  two_digits(out, millis % 100);
  out.push_back('Z');
  return out;
}

std::string recorded_at_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return recorded_at_text(static_cast<std::int64_t>(ns));
}

core::ProviderRecord minimal_provider_record(std::string_view provider_id,
                                             std::string_view model_id) {
  core::ProviderRecord p;
  p.provider = std::string(provider_id);
  p.model_id = std::string(model_id);
  p.api_key_source = "unknown";
  return p;
}

Recording recording_new(std::string call_id, InputRecord input, core::ProviderRecord provider) {
  Recording r;
  r.call_id = std::move(call_id);
  r.recorded_at = recorded_at_now();
  r.input = std::move(input);
  r.provider = std::move(provider);
  return r;
}

Recording recording_placeholder(std::string call_id) {
  return recording_new(std::move(call_id), InputRecord{}, minimal_provider_record("", ""));
}

void apply_begin(Recording& record, InputRecord input, core::ProviderRecord provider) {
  record.input = std::move(input);
  if (record.provider.provider.empty()) record.provider = std::move(provider);
}

void apply_provider(Recording& record, core::ProviderRecord provider) {
  record.provider = std::move(provider);
}

void apply_session(Recording& record, std::string session_id, std::uint32_t step) {
  record.session_id = std::move(session_id);
  record.step = step;
}

void merge_exchange(Recording& record, core::HttpExchange exchange) {
  for (auto& e : record.exchanges) {
    if (e.attempt != exchange.attempt) continue;
    e.request = std::move(exchange.request);
    e.timing = exchange.timing;
    if (exchange.response) e.response = std::move(exchange.response);
    if (exchange.error) e.error = std::move(exchange.error);
    if (exchange.finalized) e.finalized = true;
    return;
  }
  record.exchanges.push_back(std::move(exchange));
}

void complete_stream_exchange(Recording& record, std::uint32_t attempt,
                              core::ResponseRecord response, std::optional<std::string> error) {
  core::HttpExchange* match = nullptr;
  for (auto& e : record.exchanges) {
    if (e.attempt != attempt) continue;
    if (match != nullptr) return;  // ambiguous: leave the record as it is
    match = &e;
  }
  if (match == nullptr) return;
  match->response = std::move(response);
  if (error) match->error = std::move(error);
  match->finalized = true;
}

void apply_outcome(Recording& record, core::OutcomeRecord outcome) {
  record.outcome = std::move(outcome);
}

void apply_transport_closed(Recording& record) { record.transport_closed = true; }

bool is_final(const Recording& record) {
  if (!record.transport_closed) return false;
  if (record.outcome.status == core::OutcomeStatus::Pending) return false;
  if (record.input.prompt.empty()) return false;
  for (const auto& e : record.exchanges) {
    if (!e.finalized) return false;
  }
  return true;
}

void emit_final(Recording& record) { record.complete = true; }

void emit_forced(Recording& record) {
  if (record.outcome.status == core::OutcomeStatus::Pending) {
    record.outcome.status = core::OutcomeStatus::Incomplete;
  }
  record.complete = false;
}

void write_recording(json::JsonWriter& w, const Recording& r) {
  w.begin_object();
  w.key("schema");
  w.u64(r.schema);
  w.member_string("call_id", r.call_id);
  w.member_string("recorded_at", r.recorded_at);
  w.key("input");
  w.begin_object();
  w.key("prompt");
  w.begin_array();
  for (const auto& m : r.input.prompt) core::write_prompt_message(w, m);
  w.end_array();
  w.key("options");
  w.value(r.input.options);
  w.end_object();
  w.key("provider");
  core::write_provider_record(w, r.provider);
  w.key("exchanges");
  w.begin_array();
  for (const auto& e : r.exchanges) core::write_http_exchange(w, e);
  w.end_array();
  w.key("outcome");
  core::write_outcome_record(w, r.outcome);
  w.key("complete");
  w.boolean(r.complete);
  w.key("transport_closed");
  w.boolean(r.transport_closed);
  if (r.session_id) w.member_string("session_id", *r.session_id);
  if (r.step) {
    w.key("step");
    w.u64(*r.step);
  }
  w.end_object();
}

std::string write_recording_line(const Recording& record) {
  std::string out;
  json::JsonWriter w(out);
  write_recording(w, record);
  return out;
}

// --- Reading ------------------------------------------------------------------------------------

namespace {

using json::Field;
using json::Presence;
using json::Reader;
using json::StructDesc;

bool read_headers(Reader& r, core::RecordedHeaders& out) {
  return json::read_seq(r, [&](Reader& e) {
    json::Iter it;
    if (!e.begin_array(it, "a tuple of size 2")) return false;
    std::pair<std::string, std::string> pair;
    std::uint32_t n = 0;
    for (; n < 2 && e.next_element(it); ++n) {
      if (!e.read_string(n == 0 ? pair.first : pair.second)) return false;
    }
    if (!e.ok()) return false;
    if (n < 2)
      return e.fail("invalid length " + std::to_string(n) + ", expected a tuple of size 2");
    if (!e.end_array(it)) return false;
    out.push_back(std::move(pair));
    return true;
  });
}

constexpr Field kHttpRecordFields[] = {
    {"method"}, {"url"}, {"headers"}, {"body", Presence::Optional}};
constexpr StructDesc kHttpRecord{"struct HttpRecord", "struct HttpRecord with 4 elements",
                                 kHttpRecordFields};

bool read_http_record(Reader& r, core::HttpRecord& out) {
  return json::read_struct(r, kHttpRecord, [&](Reader& f, std::size_t i) {
    switch (i) {
      case 0:
        return f.read_string(out.method);
      case 1:
        return f.read_string(out.url);
      case 2:
        return read_headers(f, out.headers);
      default:
        return json::read(f, out.body);
    }
  });
}

constexpr Field kResponseFields[] = {{"status"},
                                     {"headers"},
                                     {"body", Presence::Optional},
                                     {"stream_chunks", Presence::Optional},
                                     {"ttfb_ms", Presence::Optional}};
constexpr StructDesc kResponse{"struct ResponseRecord", "struct ResponseRecord with 5 elements",
                               kResponseFields};

bool read_response(Reader& r, core::ResponseRecord& out) {
  return json::read_struct(r, kResponse, [&](Reader& f, std::size_t i) {
    switch (i) {
      case 0:
        return f.read_u16(out.status);
      case 1:
        return read_headers(f, out.headers);
      case 2:
        return json::read(f, out.body);
      case 3:
        return json::read(f, out.stream_chunks);
      default:
        return json::read(f, out.ttfb_ms);
    }
  });
}

constexpr Field kTimingFields[] = {{"latency_ms"}, {"ttfb_ms", Presence::Optional}};
constexpr StructDesc kTiming{"struct TimingRecord", "struct TimingRecord with 2 elements",
                             kTimingFields};

bool read_timing(Reader& r, core::TimingRecord& out) {
  return json::read_struct(r, kTiming, [&](Reader& f, std::size_t i) {
    return i == 0 ? f.read_u64(out.latency_ms) : json::read(f, out.ttfb_ms);
  });
}

constexpr Field kExchangeFields[] = {{"attempt"},
                                     {"request"},
                                     {"response", Presence::Optional},
                                     {"timing"},
                                     {"error", Presence::Optional},
                                     {"finalized", Presence::Default}};
constexpr StructDesc kExchange{"struct HttpExchange", "struct HttpExchange with 6 elements",
                               kExchangeFields};

bool read_exchange(Reader& r, core::HttpExchange& out) {
  out.finalized = true;  // the value of a missing member
  return json::read_struct(r, kExchange, [&](Reader& f, std::size_t i) {
    switch (i) {
      case 0:
        return f.read_u32(out.attempt);
      case 1:
        return read_http_record(f, out.request);
      case 2: {
        if (f.take_null()) {
          out.response.reset();
          return true;
        }
        if (!f.ok()) return false;
        core::ResponseRecord resp;
        if (!read_response(f, resp)) return false;
        out.response = std::move(resp);
        return true;
      }
      case 3:
        return read_timing(f, out.timing);
      case 4:
        return json::read(f, out.error);
      default:
        return f.read_bool(out.finalized);
    }
  });
}

constexpr Field kProviderFields[] = {{"provider"},
                                     {"model_id"},
                                     {"base_url", Presence::Optional},
                                     {"api_key_source"},
                                     {"profile", Presence::Optional},
                                     {"provider_options", Presence::Optional}};
constexpr StructDesc kProvider{"struct ProviderRecord", "struct ProviderRecord with 6 elements",
                               kProviderFields};

// "Any JSON value" members that read null as none.
bool read_opt_value(Reader& f, std::optional<boost::json::value>& out) {
  if (f.take_null()) {
    out.reset();
    return true;
  }
  if (!f.ok()) return false;
  boost::json::value v;
  if (!f.read_value(v)) return false;
  out = std::move(v);
  return true;
}

bool read_provider(Reader& r, core::ProviderRecord& out) {
  return json::read_struct(r, kProvider, [&](Reader& f, std::size_t i) {
    switch (i) {
      case 0:
        return f.read_string(out.provider);
      case 1:
        return f.read_string(out.model_id);
      case 2:
        return json::read(f, out.base_url);
      case 3:
        return f.read_string(out.api_key_source);
      case 4:
        return read_opt_value(f, out.profile);
      default:
        return read_opt_value(f, out.provider_options);
    }
  });
}

constexpr json::Variant kStatusVariants[] = {
    {"pending"}, {"success"}, {"error"}, {"incomplete"}, {"cancelled"}};
constexpr json::EnumDesc kStatus{kStatusVariants};

constexpr Field kOutcomeFields[] = {{"status"},
                                    {"finish_reason", Presence::Optional},
                                    {"error", Presence::Optional},
                                    {"usage", Presence::Optional}};
constexpr StructDesc kOutcome{"struct OutcomeRecord", "struct OutcomeRecord with 4 elements",
                              kOutcomeFields};

bool read_outcome(Reader& r, core::OutcomeRecord& out) {
  return json::read_struct(r, kOutcome, [&](Reader& f, std::size_t i) {
    switch (i) {
      case 0: {
        std::size_t v = 0;
        if (!json::read_enum(f, kStatus, v)) return false;
        out.status = static_cast<core::OutcomeStatus>(v);
        return true;
      }
      case 1:
        return json::read(f, out.finish_reason);
      case 2:
        return json::read(f, out.error);
      default:
        return read_opt_value(f, out.usage);
    }
  });
}

constexpr Field kInputFields[] = {{"prompt"}, {"options"}};
constexpr StructDesc kInput{"struct InputRecord", "struct InputRecord with 2 elements",
                            kInputFields};

bool read_input(Reader& r, InputRecord& out) {
  return json::read_struct(r, kInput, [&](Reader& f, std::size_t i) {
    if (i == 0) {
      return json::read_seq(f, [&](Reader& e) { return core::read(e, out.prompt.emplace_back()); });
    }
    return f.read_value(out.options);
  });
}

constexpr Field kRecordingFields[] = {{"schema"},
                                      {"call_id"},
                                      {"recorded_at"},
                                      {"input"},
                                      {"provider"},
                                      {"exchanges"},
                                      {"outcome"},
                                      {"complete", Presence::Default},
                                      {"transport_closed", Presence::Default},
                                      {"session_id", Presence::Optional},
                                      {"step", Presence::Optional}};
constexpr StructDesc kRecording{"struct Recording", "struct Recording with 11 elements",
                                kRecordingFields};

bool read_recording_from(Reader& r, Recording& out) {
  return json::read_struct(r, kRecording, [&](Reader& f, std::size_t i) {
    switch (i) {
      case 0:
        return f.read_u32(out.schema);
      case 1:
        return f.read_string(out.call_id);
      case 2:
        return f.read_string(out.recorded_at);
      case 3:
        return read_input(f, out.input);
      case 4:
        return read_provider(f, out.provider);
      case 5:
        return json::read_seq(
            f, [&](Reader& e) { return read_exchange(e, out.exchanges.emplace_back()); });
      case 6:
        return read_outcome(f, out.outcome);
      case 7:
        return f.read_bool(out.complete);
      case 8:
        return f.read_bool(out.transport_closed);
      case 9:
        return json::read(f, out.session_id);
      default:
        return json::read(f, out.step);
    }
  });
}

}  // namespace

core::Result<Recording> read_recording(std::string_view text) {
  Reader r(text);
  Recording rec;
  if (read_recording_from(r, rec) && r.finish()) return core::Result<Recording>(std::move(rec));
  return core::core_error_from_json(r.take_error());
}

}  // namespace welko::engine
