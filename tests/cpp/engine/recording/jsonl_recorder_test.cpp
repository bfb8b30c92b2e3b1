#include "engine/recording/jsonl_recorder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <boost/json/memory_resource.hpp>
#include <boost/json/value.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>

#include "core/records/call_options.hpp"
#include "core/records/content_part.hpp"
#include "engine/recording/recording.hpp"

namespace welko::engine {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/welko-rec-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

core::CallOptions options_with_prompt(std::string text) {
  core::CallOptions o;
  core::LanguageModelPromptMessage m;
  m.content.push_back(core::ContentPart(core::ContentPart::Text{std::move(text), std::nullopt}));
  o.prompt.push_back(std::move(m));
  return o;
}

const core::OutcomeRecord kSuccess{core::OutcomeStatus::Success, "stop", {}, {}};

void begin(core::Recorder& r, const std::string& id) {
  r.begin_call(id, options_with_prompt("hello"), "p", "m");
  r.set_provider_record(id, minimal_provider_record("p", "m"));
  r.close_transport(id);
}

TEST(JsonlRecorder, WholeCallIsOneCompleteLineAppendedToExistingContent) {
  TempDir tmp;
  const fs::path dir = tmp.path / "a" / "b";
  fs::create_directories(dir);
  { std::ofstream(dir / "recordings.jsonl") << "old line\n"; }
  auto rec = JsonlRecorder::open(dir.string());
  ASSERT_TRUE(rec->enabled()) << rec->open_error();
  begin(*rec, "c1");
  rec->record_exchange("c1", core::HttpExchange{});
  rec->finish_call("c1", kSuccess);
  ASSERT_EQ(rec->flush_wait(), FlushOutcome::Done);
  const auto lines = lines_of(dir / "recordings.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "old line");
  auto r = read_recording(lines[1]);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().call_id, "c1");
  EXPECT_TRUE(r.value().complete);
  EXPECT_EQ(r.value().outcome.status, core::OutcomeStatus::Success);
}

TEST(JsonlRecorder, CreatesPrivateDirectoriesAndFile) {
  TempDir tmp;
  const fs::path dir = tmp.path / "x" / "y";
  auto rec = JsonlRecorder::open(dir.string());
  ASSERT_TRUE(rec->enabled()) << rec->open_error();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "recordings.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_EQ(::stat((tmp.path / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(JsonlRecorder, RegularFileInPlaceOfTheDirectoryDisablesIt) {
  TempDir tmp;
  const fs::path file = tmp.path / "taken";
  { std::ofstream(file) << "x"; }
  auto rec = JsonlRecorder::open(file.string());
  EXPECT_FALSE(rec->enabled());
  EXPECT_NE(rec->open_error().find(file.string()), std::string::npos) << rec->open_error();
  begin(*rec, "c");
  rec->finish_call("c", kSuccess);
  EXPECT_EQ(rec->flush_wait(), FlushOutcome::NotRunning);
  EXPECT_FALSE(rec->flush_result().ok());
}

TEST(JsonlRecorder, StreamedCallIsWrittenWhenItsBodyEnds) {
  TempDir tmp;
  auto rec = JsonlRecorder::open(tmp.path.string());
  begin(*rec, "s");
  core::HttpExchange head;
  head.finalized = false;
  rec->record_exchange("s", head);
  rec->finish_call("s", kSuccess);  // the tap's report may come first
  rec->close_transport("s");
  ASSERT_EQ(rec->flush_wait(), FlushOutcome::Done);
  EXPECT_TRUE(lines_of(tmp.path / "recordings.jsonl").empty());
  rec->finish_stream_exchange("s", 0, core::ResponseRecord{200, {}, "data: {}", 1, 3}, "");
  rec->close_transport("s");  // late: no placeholder
  ASSERT_EQ(rec->flush_wait(), FlushOutcome::Done);
  rec.reset();  // the writer ends: no forced placeholder line follows
  const auto lines = lines_of(tmp.path / "recordings.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  auto r = read_recording(lines[0]);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().exchanges.at(0).response->ttfb_ms, 3u);
  EXPECT_EQ(r.value().exchanges.at(0).error, "");
}

TEST(JsonlRecorder, ReleaseWritesWhatIsStillInFlightForced) {
  TempDir tmp;
  auto rec = JsonlRecorder::open(tmp.path.string());
  begin(*rec, "open");
  rec->finish_call("no-begin", kSuccess);
  rec.reset();
  const auto lines = lines_of(tmp.path / "recordings.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    auto r = read_recording(line);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value().complete);
    if (r.value().call_id == "open") {
      EXPECT_EQ(r.value().outcome.status, core::OutcomeStatus::Incomplete);
    } else {
      EXPECT_EQ(r.value().outcome.status, core::OutcomeStatus::Success);
      EXPECT_TRUE(r.value().input.prompt.empty());
    }
  }
}

// Holds the writer inside its batch hook until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(JsonlRecorder, StalledWriterDropsSurplusAndFlushTimesOut) {
  TempDir tmp;
  auto gate = std::make_shared<Gate>();
  JsonlRecorderOptions opts;
  opts.queue_capacity = 8;
  opts.flush_timeout = std::chrono::milliseconds(20);
  opts.before_batch = [gate] { gate->wait(); };
  auto rec = JsonlRecorder::open(tmp.path.string(), opts);
  // The writer may take the first event into its batch and stall there; the rest fill the queue.
  for (int i = 0; i < 100; ++i) rec->finish_call("c" + std::to_string(i), kSuccess);
  const std::uint64_t dropped = rec->dropped_events();
  EXPECT_GT(dropped, 0u);
  gate->release();
  EXPECT_EQ(rec->flush_wait(), FlushOutcome::Done);
  rec.reset();  // placeholders are written forced at the end: one line per kept event
  EXPECT_EQ(lines_of(tmp.path / "recordings.jsonl").size() + dropped, 100u);
  auto gate2 = std::make_shared<Gate>();
  JsonlRecorderOptions stalled = opts;
  stalled.before_batch = [gate2] { gate2->wait(); };
  auto rec2 = JsonlRecorder::open(tmp.path.string(), stalled);
  EXPECT_EQ(rec2->flush_wait(), FlushOutcome::TimedOut);
  gate2->release();
}

void finished_call(core::Recorder& r, const std::string& id) {
  begin(r, id);
  r.record_exchange(id, core::HttpExchange{});
  r.finish_call(id, kSuccess);
}

// A full disk (the file is /dev/full). The lost lines are counted, so that the caller can be told
// how many records it lost.
TEST(JsonlRecorder, FailedWritesAreCountedLostUntilReported) {
  TempDir tmp;
  const fs::path file = tmp.path / "recordings.jsonl";
  fs::create_symlink("/dev/full", file);
  auto rec = JsonlRecorder::open(tmp.path.string());
  ASSERT_TRUE(rec->enabled()) << rec->open_error();
  finished_call(*rec, "a");
  finished_call(*rec, "b");
  EXPECT_EQ(rec->flush_wait(), FlushOutcome::WriteFailed);
  const RecordingLosses lost = rec->take_losses();
  EXPECT_EQ(lost.records, 2u);
  EXPECT_EQ(lost.cause, file.string() + ": No space left on device");
  EXPECT_EQ(rec->take_losses().records, 0u);
  begin(*rec, "open");  // in flight at the close: written forced, and lost too
  EXPECT_EQ(rec->close_wait(), CloseOutcome::Done);
  EXPECT_EQ(rec->take_losses().records, 1u);
  EXPECT_EQ(rec->flush_wait(), FlushOutcome::NotRunning);
}

void finished_call_with_prompt(core::Recorder& r, const std::string& id, std::string prompt) {
  r.begin_call(id, options_with_prompt(std::move(prompt)), "p", "m");
  r.set_provider_record(id, minimal_provider_record("p", "m"));
  r.close_transport(id);
  r.record_exchange(id, core::HttpExchange{});
  r.finish_call(id, kSuccess);
}

std::vector<std::string> call_ids_of(const std::vector<std::string>& lines) {
  std::vector<std::string> ids;
  for (const auto& line : lines) {
    if (line.empty()) continue;
    auto r = read_recording(line);
    EXPECT_TRUE(r.ok()) << line.substr(0, 80);
    ids.push_back(r.ok() ? r.value().call_id : "<not a record>");
  }
  return ids;
}

// A file that fills up in the middle of a line (its size limit here, a full disk in life). The
// part of the line already written is cut off again, so the next record does not continue it.
TEST(JsonlRecorder, AWriteCutShortLeavesOnlyWholeLines) {
  TempDir tmp;
  const fs::path file = tmp.path / "recordings.jsonl";
  auto rec = JsonlRecorder::open(tmp.path.string());
  ASSERT_TRUE(rec->enabled()) << rec->open_error();
  finished_call(*rec, "first");
  ASSERT_EQ(rec->flush_wait(), FlushOutcome::Done);
  const auto whole = fs::file_size(file);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = whole + 4096;
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  finished_call_with_prompt(*rec, "cut", std::string(10000, 'x'));
  const FlushOutcome cut = rec->flush_wait();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(cut, FlushOutcome::WriteFailed);
  EXPECT_EQ(fs::file_size(file), whole);
  const RecordingLosses lost = rec->take_losses();
  EXPECT_EQ(lost.records, 1u);
  EXPECT_EQ(lost.cause, file.string() + ": File too large");
  finished_call(*rec, "after");
  EXPECT_EQ(rec->flush_wait(), FlushOutcome::WriteFailed);  // the first failure stays reported
  EXPECT_EQ(rec->take_losses().records, 0u);
  EXPECT_EQ(call_ids_of(lines_of(file)), (std::vector<std::string>{"first", "after"}));
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A line cut short where it cannot be cut off again: a FIFO whose reader goes away while the line
// is half through (the torn start stays in the pipe for the next reader). The next record begins
// with a line feed, so the next reader sees the torn line end before it.
TEST(JsonlRecorder, ATornLineThatCannotBeCutIsEndedBeforeTheNextRecord) {
  TempDir tmp;
  const fs::path fifo = tmp.path / "recordings.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_GE(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);
  auto rec = JsonlRecorder::open(tmp.path.string());
  ASSERT_TRUE(rec->enabled()) << rec->open_error();
  finished_call_with_prompt(*rec, "torn", std::string(10000, 'x'));
  // The writer fills the pipe and waits inside write(); then the reader goes away.
  int queued = 0;
  for (int i = 0; i < 1000 && queued < 4096; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(::ioctl(reader, FIONREAD, &queued), 0);
  }
  ASSERT_EQ(queued, 4096);
  ::close(reader);
  EXPECT_EQ(rec->flush_wait(), FlushOutcome::WriteFailed);
  EXPECT_EQ(rec->take_losses().records, 1u);
  reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string got = read_all(reader);  // room for the next line
  EXPECT_EQ(got.size(), 4096u);
  finished_call(*rec, "after");
  EXPECT_EQ(rec->flush_wait(), FlushOutcome::WriteFailed);
  EXPECT_EQ(rec->take_losses().records, 0u);
  got += read_all(reader);
  ::close(reader);
  std::istringstream in(got);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 4096u);
  EXPECT_FALSE(read_recording(lines[0]).ok());
  EXPECT_EQ(call_ids_of({lines[1]}), (std::vector<std::string>{"after"}));
}

// A FIFO without a reader: open() would block the caller for good.
TEST(JsonlRecorder, FifoWithoutReaderDisablesItAtOnce) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp.path / "recordings.jsonl").c_str(), 0600), 0);
  auto rec = JsonlRecorder::open(tmp.path.string());
  EXPECT_FALSE(rec->enabled());
  EXPECT_NE(rec->open_error().find("recordings.jsonl"), std::string::npos) << rec->open_error();
}

// A writer stuck in one step (its batch hook here; in life a write() that never returns) with a
// full queue behind it. flush_wait's wait for room in the queue is bounded and can be
// interrupted; closing and releasing wait for the writer for a bounded time.
TEST(JsonlRecorder, EveryWaitOnAStuckWriterIsBounded) {
  TempDir tmp;
  auto gate = std::make_shared<Gate>();
  JsonlRecorderOptions opts;
  opts.queue_capacity = 8;
  opts.before_batch = [gate] { gate->wait(); };
  auto stuck = [&](std::chrono::milliseconds timeout) {
    opts.flush_timeout = timeout;
    auto rec = JsonlRecorder::open(tmp.path.string(), opts);
    for (int i = 0; i < 20; ++i) finished_call(*rec, "c" + std::to_string(i));
    return rec;
  };
  const auto start = std::chrono::steady_clock::now();
  auto waited = [&] { return std::chrono::steady_clock::now() - start; };

  auto patient = stuck(std::chrono::minutes(10));
  int asked = 0;
  EXPECT_EQ(patient->flush_wait([&] { return ++asked == 3; }), FlushOutcome::Interrupted);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(patient->close_wait([] { return true; }), CloseOutcome::Interrupted);
  patient.reset();  // given up on: the release does not wait again
  EXPECT_LT(waited(), std::chrono::minutes(1));

  auto rec = stuck(std::chrono::milliseconds(200));
  EXPECT_GT(rec->dropped_events(), 0u);
  EXPECT_EQ(rec->flush_wait(), FlushOutcome::TimedOut);
  const RecordingLosses refused = rec->take_losses();
  EXPECT_GT(refused.records, 0u);
  EXPECT_EQ(refused.cause, tmp.path.string() +
                               "/recordings.jsonl: the recording queue is full (the writer is "
                               "behind)");
  EXPECT_EQ(rec->close_wait(), CloseOutcome::TimedOut);
  const RecordingLosses held = rec->take_losses();
  EXPECT_GT(held.records, 0u);  // the calls still queued
  EXPECT_EQ(held.cause,
            tmp.path.string() + "/recordings.jsonl: the writer did not finish within 200 ms");
  rec.reset();
  EXPECT_LT(waited(), std::chrono::minutes(1));
  // The writers left behind stay in their hook until the process ends, as a hung write would.
}

// A JSON memory resource that throws std::bad_alloc, once armed, on one side of the recorder:
// on the test's own thread (the caller's copy of an operation's arguments) or on any other (the
// writer's assembly of the record). A value made on it in a call's options makes every copy the
// recorder takes of that value allocate from it.
class FailingResource final : public boost::json::memory_resource {
 public:
  enum class Side : std::uint8_t { None, Caller, Writer };
  std::atomic<Side> fail{Side::None};

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    const bool caller = std::this_thread::get_id() == owner_;
    const Side side = fail.load();
    if ((side == Side::Caller && caller) || (side == Side::Writer && !caller)) {
      throw std::bad_alloc();
    }
    return ::operator new(bytes, std::align_val_t(align));
  }
  void do_deallocate(void* p, std::size_t, std::size_t align) override {
    ::operator delete(p, std::align_val_t(align));
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  const std::thread::id owner_ = std::this_thread::get_id();
};

// The recorder never ended the process nor failed the caller for lack of memory: a record it
// cannot make, on either side, is lost and counted, the call's later events make no placeholder
// that would be written as if whole, and the writer goes on with the next calls.
TEST(JsonlRecorder, ARecordThatMemoryRanOutForIsLostAndCounted) {
  struct Case {
    const char* name;
    FailingResource::Side side;
    bool in_outcome;  // the value that fails is the outcome's usage, else an option
  };
  static const Case kCases[] = {
      {"the caller's copy of begin_call's options", FailingResource::Side::Caller, false},
      {"the writer's rendering of the options", FailingResource::Side::Writer, false},
      // The call's last event: the record begun stays in flight until the close, unwritten.
      {"the caller's copy of finish_call's outcome", FailingResource::Side::Caller, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    FailingResource resource;  // outlives the recorder, and every copy the recorder makes
    auto rec = JsonlRecorder::open(tmp.path.string());
    ASSERT_TRUE(rec->enabled()) << rec->open_error();
    boost::json::value on_resource(boost::json::object_kind, boost::json::storage_ptr(&resource));
    on_resource.as_object().emplace("note", "a text too long for a short string");
    core::CallOptions options = options_with_prompt("lost");
    core::OutcomeRecord outcome = kSuccess;
    if (c.in_outcome) {
      outcome.usage = std::move(on_resource);
    } else {
      options.body_overrides = std::move(on_resource);
    }

    resource.fail = c.side;
    EXPECT_NO_THROW(rec->begin_call("lost", options, "p", "m"));
    rec->set_provider_record("lost", minimal_provider_record("p", "m"));
    rec->close_transport("lost");
    rec->record_exchange("lost", core::HttpExchange{});
    ASSERT_NE(rec->flush_wait(), FlushOutcome::TimedOut);  // the record is begun by now
    EXPECT_NO_THROW(rec->finish_call("lost", outcome));
    finished_call_with_prompt(*rec, "kept", "kept");
    ASSERT_EQ(rec->flush_wait(), FlushOutcome::Done);  // the writer has seen every event
    resource.fail = FailingResource::Side::None;
    const RecordingLosses lost = rec->take_losses();
    EXPECT_EQ(lost.records, 1u);
    EXPECT_EQ(lost.cause, (tmp.path / "recordings.jsonl").string() +
                              ": out of memory: the record could not be made");

    finished_call_with_prompt(*rec, "after", "after");
    ASSERT_EQ(rec->close_wait(), CloseOutcome::Done);
    EXPECT_EQ(rec->take_losses().records, 0u);
    EXPECT_EQ(call_ids_of(lines_of(tmp.path / "recordings.jsonl")),
              (std::vector<std::string>{"kept", "after"}));
  }
}

TEST(JsonlRecorder, EmptyDirectoryMeansTheWorkingDirectory) {
  TempDir tmp;
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path);
  auto rec = JsonlRecorder::open("");
  EXPECT_TRUE(rec->enabled());
  EXPECT_EQ(rec->path(), "recordings.jsonl");
  rec.reset();
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(tmp.path / "recordings.jsonl"));
}

}  // namespace
}  // namespace welko::engine
