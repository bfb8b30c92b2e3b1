#pragma once
// Test helper: starts tests/support/mock_server.py as a child process on 127.0.0.1 and scripts it
// over its stdin/stdout pipe (the protocol is documented at the top of that file).
//
//   welko::testing::MockServer srv;                  // or MockServer srv(/*tls=*/true);
//   srv.enqueue(R"({"status":200,"body":"{}"})");
//   ... send to srv.url() + "/path" ...
//   auto reqs = srv.requests();                       // boost::json::array of received requests
//   EXPECT_EQ(srv.connections(), 1);
//
// Needs WELKO_PYTHON and WELKO_SOURCE_DIR (defined for every GoogleTest binary). Not thread-safe:
// one test thread drives one server. The child exits when the object is destroyed.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace welko::testing {

class ChildProcess {
 public:
  // Starts argv[0] with pipes on stdin and stdout; stderr is inherited.
  explicit ChildProcess(const std::vector<std::string>& argv) {
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0)
      throw std::runtime_error("spawn failed: " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_child_ = fdopen(in_pipe[1], "w");
    from_child_ = fdopen(out_pipe[0], "r");
  }
  ~ChildProcess() {
    if (to_child_) fclose(to_child_);
    if (from_child_) fclose(from_child_);
    if (pid_ > 0) {
      // Closing stdin ends the server; give it a moment, then make sure.
      for (int i = 0; i < 50; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        usleep(20'000);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write_line(std::string_view line) {
    fwrite(line.data(), 1, line.size(), to_child_);
    fputc('\n', to_child_);
    fflush(to_child_);
  }
  std::string read_line() {
    std::string out;
    int c;
    while ((c = fgetc(from_child_)) != EOF && c != '\n') out.push_back(static_cast<char>(c));
    if (c == EOF && out.empty()) throw std::runtime_error("child closed its output");
    return out;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* to_child_ = nullptr;
  FILE* from_child_ = nullptr;
};

class MockServer {
 public:
  explicit MockServer(bool tls = false)
      : child_({WELKO_PYTHON, script_path(), tls ? "--tls" : "--plain"}) {
    // "PORT <n>" or "PORT <n> CERT <path>"
    const std::string first = child_.read_line();
    if (first.rfind("PORT ", 0) != 0) throw std::runtime_error("mock server: " + first);
    port_ = std::stoi(first.substr(5));
    const auto cert_at = first.find(" CERT ");
    if (cert_at != std::string::npos) cert_path_ = first.substr(cert_at + 6);
    url_ = tls ? "https" : "http";
    url_ += "://127.0.0.1:";
    url_ += std::to_string(port_);
  }

  // Appended rather than joined with operator+: inlined into some callers, the joined form draws
  // g++ 12's false -Warray-bounds.
  static std::string script_path() {
    std::string path = WELKO_SOURCE_DIR;
    path += "/tests/support/mock_server.py";
    return path;
  }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with TLS), no trailing slash.
  const std::string& url() const { return url_; }
  const std::string& cert_path() const { return cert_path_; }

  // Sends one command object (JSON text) and returns the parsed reply.
  boost::json::value command(std::string_view json_text) {
    // One command per line: line breaks between JSON tokens are only whitespace.
    std::string line(json_text);
    for (auto& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    child_.write_line(line);
    return boost::json::parse(child_.read_line());
  }
  // Queues a scripted response (JSON object text), `times` times.
  void enqueue(std::string_view response_json, int times = 1) {
    command(std::string(R"({"cmd":"enqueue","times":)") + std::to_string(times) +
            ",\"response\":" + std::string(response_json) + "}");
  }
  void set_default(std::string_view response_json) {
    command(std::string(R"({"cmd":"default","response":)") + std::string(response_json) + "}");
  }
  boost::json::array requests() {
    return command(R"({"cmd":"requests"})").at("requests").as_array();
  }
  std::int64_t wait_requests(int count, int timeout_ms = 5000) {
    return command(R"({"cmd":"wait_requests","count":)" + std::to_string(count) +
                   ",\"timeout_ms\":" + std::to_string(timeout_ms) + "}")
        .at("count")
        .as_int64();
  }
  // Waits until `count` responses were written whole, their "extra" bytes included; yields how
  // many were.
  std::int64_t wait_sent(int count, int timeout_ms = 5000) {
    return command(R"({"cmd":"wait_sent","count":)" + std::to_string(count) +
                   ",\"timeout_ms\":" + std::to_string(timeout_ms) + "}")
        .at("count")
        .as_int64();
  }
  std::int64_t connections() { return command(R"({"cmd":"connections"})").at("count").as_int64(); }
  std::int64_t open_connections() {
    return command(R"({"cmd":"open_connections"})").at("count").as_int64();
  }
  // Waits until every connection is closed; yields how many are still open.
  std::int64_t wait_closed(int timeout_ms = 5000) {
    return command(R"({"cmd":"wait_closed","timeout_ms":)" + std::to_string(timeout_ms) + "}")
        .at("open")
        .as_int64();
  }
  void clear() { command(R"({"cmd":"clear"})"); }

  // The value of the first header `name` (any case) of a reported request; "" when absent.
  static std::string header(const boost::json::value& request, std::string_view name) {
    for (const auto& h : request.at("headers").as_array()) {
      const auto& pair = h.as_array();
      std::string_view n = pair[0].as_string();
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          }))
        return std::string(pair[1].as_string());
    }
    return "";
  }

 private:
  ChildProcess child_;
  int port_ = 0;
  std::string url_;
  std::string cert_path_;
};

}  // namespace welko::testing
