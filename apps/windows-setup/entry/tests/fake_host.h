// A SetupHost over the fake computer: a fixed program path, an elevation switch, a lexical full
// path and a setup mutex that another process may hold; waiting on a held mutex moves the fake
// clock by the whole wait and times out.
#pragma once

#include <chrono>
#include <string>

#include "lumaro/test_support/fake_clock.h"
#include "lumaro/windows_setup/fake_computer.h"
#include "lumaro/windows_setup/setup_host.h"

namespace lumaro::windows_setup {

class FakeHost final : public SetupHost {
 public:
  FakeComputer pc;
  test_support::FakeClock clock;
  std::string program = "C:\\Program Files\\Lumaro\\lumaro-setup.exe";
  bool elevated = false;
  bool held_elsewhere = false;
  bool abandoned = false;
  int holds = 0;  // mutexes taken and not yet released

  SetupSystem& system() override { return pc; }
  SetupTrust& trust() override { return pc; }
  SetupResult<std::string> executable_path() override { return program; }
  bool is_elevated() override { return elevated; }
  SetupResult<std::string> full_path(std::string_view path) override {
    // Lexical: "." dropped and ".." folded; the disk is not consulted.
    std::vector<std::string> parts;
    std::string part;
    for (char c : std::string(path) + "\\") {
      if (c == '\\' || c == '/') {
        if (part == "..") {
          if (parts.size() > 1) parts.pop_back();
        } else if (!part.empty() && part != ".") {
          parts.push_back(part);
        }
        part.clear();
      } else {
        part += c;
      }
    }
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "\\") + p;
    return out;
  }
  SetupResult<std::uint64_t> create_mutex(std::string_view) override { return 7u; }
  MutexWait wait_mutex(std::uint64_t, std::uint32_t ms) override {
    if (held_elsewhere) {
      clock.advance(std::chrono::milliseconds(ms));
      return MutexWait::TimedOut;
    }
    ++holds;
    return abandoned ? MutexWait::Abandoned : MutexWait::Signaled;
  }
  void release_mutex(std::uint64_t) override { --holds; }
  void close_handle(std::uint64_t) override {}
};

}  // namespace lumaro::windows_setup
