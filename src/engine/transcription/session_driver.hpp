#pragma once
// The live transcription session driver: a detached task on the shared runtime that runs a
// Transcriber's do_stream and moves each part, as the JSON text of one TranscriptionStreamPart,
// into the session's parts queue; an error ends the session as its last item.
//
// The driver token is the abort signal handed to the model; once it is cancelled the driver also
// stops at its next wait for room in the queue.

#include <memory>
#include <string>

#include "core/media_models.hpp"
#include "core/records/media_audio.hpp"
#include "core/result.hpp"
#include "core/runtime/abort_signal.hpp"
#include "core/runtime/detached_producer.hpp"
#include "engine/transcription/parts_queue.hpp"

namespace welko::engine {

// One item of the parts queue: a part's JSON text or the error that ended the session.
using SessionPartItem = core::Result<std::string>;
using SessionPartsQueue = PartsQueue<SessionPartItem>;

// Capacities of the two channels of a session, in items.
inline constexpr std::size_t kSessionAudioCapacity = 64;
inline constexpr std::size_t kSessionPartsCapacity = 256;

// Spawns the driver on the runtime. `options.abort_signal` is set to `driver_token`. The driver
// closes the queue's sending side together with the Finish part (the session's end is there as
// soon as its Finish part is; the model may still be closing its connection, and nothing it yields
// after Finish is queued), or else when it ends; the error item that ends the session is its
// failure (SessionPartsQueue::failure) from the moment the driver has it, before the item finds
// room in a queue that a slow reader has left full. When memory runs out on the driver's side (its
// coroutine throws, or a handler on its strand does), it abandons the queue instead
// (SessionPartsQueue::abandon_sender: the consumer then reports the response's out-of-memory error,
// core/out_of_memory.hpp) and cancels `driver_token`. Throws std::bad_alloc when the driver cannot
// be started.
std::shared_ptr<core::DetachedProducer> spawn_transcription_session(
    std::shared_ptr<core::Transcriber> model, core::TranscriptionStreamOptions options,
    std::shared_ptr<SessionPartsQueue> parts, core::AbortSignal driver_token);

}  // namespace welko::engine
