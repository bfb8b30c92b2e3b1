#pragma once
// RecordingContext: present on a call (CallOptions, HttpRequest) while it is being recorded.
// Copying it copies the call id and shares the recorder.

#include <memory>
#include <string>

namespace welko::core {

class Recorder;  // core/recorder.hpp

struct RecordingContext {
  std::string call_id;
  std::shared_ptr<Recorder> recorder;
};

}  // namespace welko::core
