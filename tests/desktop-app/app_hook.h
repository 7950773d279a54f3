// What the desktop app's end-to-end tests share: whether the test runs inside the private
// network namespace it made, and the client of the app's test hook (a development build's socket
// that evaluates JavaScript in the page and lists the shell's events).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/base/json.h"
#include "lumaro/base/unique_fd.h"

namespace lumaro::desktop_app_test {

using namespace std::chrono_literals;
using base::JsonValue;

inline constexpr const char* PRIVATE_NETWORK = "LM_DESKTOP_APP_TEST_NETWORK";

inline bool in_private_network() {
  const char* value = std::getenv(PRIVATE_NETWORK);
  return value && std::string_view(value) == "1";
}

// A connection to the app's test hook: one command line out, one JSON answer line back.
class Hook {
 public:
  explicit Hook(base::UniqueFd fd) : fd_(std::move(fd)) {}

  // The answer object as it came.
  JsonValue ask(const std::string& line) {
    const std::string out = line + "\n";
    if (::send(fd_.get(), out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return {};
    std::string answer;
    char c = 0;
    while (::recv(fd_.get(), &c, 1, 0) == 1 && c != '\n') answer.push_back(c);
    auto parsed = base::parse_json(answer);
    return parsed ? std::move(*parsed) : JsonValue(answer);
  }

  // The "ok" value; a test failure (and null) on an error answer.
  JsonValue ok(const std::string& line) {
    JsonValue answer = ask(line);
    if (const JsonValue* value = answer.is_object() ? answer.find("ok") : nullptr) return *value;
    ADD_FAILURE() << line.substr(0, 200) << "\n-> " << answer.compact();
    return {};
  }

  // Runs `expression` in the page until it is truthy (at most 25 s); its last value. A run that
  // the page's loading cuts short is run again, for at most 60 s.
  JsonValue wait_in_page(const std::string& expression) {
    const std::string line = "eval const until = Date.now() + 25000; for (;;) { const v = (" + expression +
                             "); if (v || Date.now() > until) return v; await new Promise(r => setTimeout(r, 50)); }";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      JsonValue answer = ask(line);
      if (const JsonValue* value = answer.is_object() ? answer.find("ok") : nullptr) return *value;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << expression << "\n-> " << answer.compact();
        return {};
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // The names of the events the shell sent so far.
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    const JsonValue events = ok("events");
    if (const auto* list = events.as_array()) {
      for (const auto& e : *list) {
        if (const JsonValue* name = e.find("event"); name && name->as_string()) names.push_back(*name->as_string());
      }
    }
    return names;
  }

 private:
  base::UniqueFd fd_;
};

}  // namespace lumaro::desktop_app_test
