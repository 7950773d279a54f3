// The development builds' test hook: a Unix socket through which a test drives the running app.
// One command per line, one answer line each, a JSON object {"ok": <value>} or {"error": <text>}:
//
//   eval <body>       runs <body> as the body of an async function in the main window's page;
//                     ok is the JSON of its result (null for undefined)
//   events            ok is every event the shell sent so far, in order:
//                     [{"event": <name>, "payload": <payload>}, ...]
//   snapshot <path>   saves the main window's web view as a PNG at <path>; ok is null
//
// TestHookServer owns the socket (made with mode 0600; peers of another user are refused) and
// its thread "test-hook", which serves one connection at a time and runs each command to its
// answer (at most 30 s) before it reads the next; dropping the server stops the thread and
// removes the socket. HookPage and HookEvents are what the commands reach: their callbacks may
// run on any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::desktop {

inline constexpr std::string_view TEST_HOOK_VARIABLE = "LUMARO_TEST_HOOK_SOCKET";

class HookPage {
 public:
  virtual ~HookPage() = default;
  // `done` gets the result's JSON text or the error text, exactly once.
  virtual void evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) = 0;
  // `done` gets nothing on success or the error text, exactly once.
  virtual void snapshot(std::string png_path, std::function<void(std::optional<std::string>)> done) = 0;
};

// The events the shell sent, as they went out. Thread-safe.
class HookEvents {
 public:
  void record(std::string_view event, std::string_view payload_json);
  // [{"event":...,"payload":...},...]; a payload that is not JSON is given as a string.
  std::string json() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// One command line's answer line (without the line end); waits up to `limit` for the page.
std::string run_hook_command(std::string_view line, HookPage& page, const HookEvents& events,
                             std::chrono::milliseconds limit = std::chrono::seconds(30));

struct TestHookError {
  std::string message;
  std::string text() const { return message; }
};

class TestHookServer {
 public:
  struct State;
  using Run = std::function<std::string(std::string_view line)>;
  [[nodiscard]] static std::expected<std::unique_ptr<TestHookServer>, TestHookError> start(std::filesystem::path socket,
                                                                                          Run run);
  ~TestHookServer();
  TestHookServer(const TestHookServer&) = delete;
  TestHookServer& operator=(const TestHookServer&) = delete;

 private:
  explicit TestHookServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lumaro::desktop
