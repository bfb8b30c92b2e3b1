#include "engine/generate_log.hpp"

// Logging lives in the transport layer; until the engine links it, these records are not written.
namespace welko::engine {

struct GenerateSpan::Impl {};

GenerateSpan::GenerateSpan(const core::LanguageModel&) {}
GenerateSpan::~GenerateSpan() = default;

void log_generate_end(std::uint64_t, core::UnifiedFinishReason) {}

}  // namespace welko::engine
