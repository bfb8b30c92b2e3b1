// A main() for one fuzz harness without libFuzzer: it replays fixed inputs through the harness's
// LLVMFuzzerTestOneInput, so that the harnesses build and run in every test build (g++, the
// sanitizer build too) and a change that breaks a harness, or an input of the corpus, fails CI.
//
//   <binary> [--seeds PATH]... [--fixtures PATH]... [--prefix HEX]...
//
// --seeds: every file under PATH, as it is (the committed corpora already carry their selector
// bytes). --fixtures: every file under PATH behind each --prefix (the harness's selector bytes, in
// hex; an empty prefix stands for none), in two forms: the text as it is, and, when the text is a
// JSON array, its elements as a server-sent-events body ("data: <element>" and a blank line each),
// the shape the stream readers take. A PATH that holds no file fails the run, so that a moved
// corpus does not pass unnoticed. A harness that finds a fault aborts, or its sanitizer ends the
// process; the input being replayed is named on standard error first.

#include <unistd.h>
#include <algorithm>
#include <boost/json/value.hpp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// What is being replayed, for the handlers below: written before each input, read only when the
// process is about to die.
char g_current[1024] = "";

void say_current() {
  static const char kHead[] = "fuzz replay: failed on ";
  if (write(2, kHead, sizeof kHead - 1) < 0) return;
  if (write(2, g_current, std::strlen(g_current)) < 0) return;
  (void)!write(2, "\n", 1);
}

void on_fatal_signal(int sig) {
  say_current();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void set_current(const fs::path& file, std::string_view form) {
  std::snprintf(g_current, sizeof g_current, "%s (%.*s)", file.c_str(),
                static_cast<int>(form.size()), form.data());
}

std::vector<fs::path> files_under(const fs::path& root) {
  std::vector<fs::path> out;
  if (fs::is_regular_file(root)) {
    out.push_back(root);
  } else if (fs::is_directory(root)) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) out.push_back(entry.path());
    }
  }
  // Sorted, so that two runs replay in the same order.
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool parse_hex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned byte = 0;
    if (std::sscanf(std::string(hex.substr(i, 2)).c_str(), "%2x", &byte) != 1) return false;
    out.push_back(static_cast<char>(byte));
  }
  return true;
}

// The elements of a JSON array as an SSE body; empty when the text is not an array.
std::string as_sse(const std::string& text) {
  auto value = welko::core::json::parse_value(text);
  if (!value.ok() || !value->is_array()) return {};
  std::string body;
  for (const auto& element : value->as_array()) {
    body += "data: " + welko::core::json::value_to_string(element) + "\n\n";
  }
  return body;
}

std::size_t g_runs = 0;

void run(const std::string& input) {
  ++g_runs;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s [--seeds PATH]... [--fixtures PATH]... [--prefix HEX]...\n",
               self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> seeds, fixtures;
  std::vector<std::string> prefixes;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage(argv[0]);
    const char* value = argv[++i];
    if (arg == "--seeds") {
      seeds.emplace_back(value);
    } else if (arg == "--fixtures") {
      fixtures.emplace_back(value);
    } else if (arg == "--prefix") {
      std::string bytes;
      if (!parse_hex(value, bytes)) return usage(argv[0]);
      prefixes.push_back(std::move(bytes));
    } else {
      return usage(argv[0]);
    }
  }
  if (prefixes.empty()) prefixes.emplace_back();
  std::signal(SIGABRT, on_fatal_signal);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reports a segmentation fault with its stack from a handler of its own, which
  // a handler here would replace.
  __sanitizer_set_death_callback(say_current);
#else
  std::signal(SIGSEGV, on_fatal_signal);
#endif

  for (const auto& root : seeds) {
    const auto files = files_under(root);
    if (files.empty()) {
      std::fprintf(stderr, "fuzz replay: no file under %s\n", root.c_str());
      return 1;
    }
    for (const auto& file : files) {
      set_current(file, "seed");
      run(read_file(file));
    }
  }
  for (const auto& root : fixtures) {
    const auto files = files_under(root);
    if (files.empty()) {
      std::fprintf(stderr, "fuzz replay: no file under %s\n", root.c_str());
      return 1;
    }
    for (const auto& file : files) {
      const std::string text = read_file(file);
      const std::string sse = as_sse(text);
      for (const auto& prefix : prefixes) {
        std::string form = "prefix";
        for (unsigned char c : prefix) {
          char hex[4];
          std::snprintf(hex, sizeof hex, " %02x", c);
          form += hex;
        }
        set_current(file, form + ", as is");
        run(prefix + text);
        if (sse.empty()) continue;
        set_current(file, form + ", as SSE");
        run(prefix + sse);
      }
    }
  }
  std::printf("fuzz replay: %zu inputs, no fault\n", g_runs);
  return 0;
}
