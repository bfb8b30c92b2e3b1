#include "python/runtime_waits.hpp"

namespace welko::python {

namespace {

// Holds the interpreter lock released for its scope; restores it on every exit path.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace

std::optional<StreamItem> recv_stream_item_without_gil(StreamReceiver& receiver) {
  GilRelease unlocked;
  return receiver.recv_blocking();
}

}  // namespace welko::python
