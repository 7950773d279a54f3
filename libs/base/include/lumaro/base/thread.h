// Named, self-joining threads, as they show in debuggers and `ps -L`.
//
// start_thread starts `body` on a new std::jthread that first names itself (an empty name leaves
// it unnamed); `body` may take the thread's std::stop_token. The handle asks the thread to stop and joins it when dropped (a body
// without a stop_token ignores the request). A thread that the system cannot start is a
// ThreadStartError with the system's error number and text; `body` is then dropped.
//
// The thread start hook runs once on every thread the tree starts, named or not (start_thread's
// threads, threads that name themselves, and threads that call prepare_current_thread), right
// after it is named: where a process-wide facility prepares each thread (the native crash
// handler's alternate signal stack).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace lumaro::base {

// Names the calling thread; names longer than 15 bytes are cut (the kernel's limit). The first
// naming of a thread runs the thread start hook.
void set_current_thread_name(std::string_view name);
// Runs the thread start hook on the calling thread unless it ran there already; for a thread that
// is started without start_thread and carries no name.
void prepare_current_thread();
// The name this tree gave the calling thread; empty for a thread it did not name (which on Linux
// carries the name of the thread that started it).
std::string current_thread_name();

// Set once, before the threads that need it start; nullptr: none. The hook must not throw.
using ThreadStartHook = void (*)();
void set_thread_start_hook(ThreadStartHook hook);

// A thread the system refused to start.
struct ThreadStartError {
  int code = 0;
  std::string message;  // the system's text for `code`, as std::system_error gives it

  // "Resource temporarily unavailable (os error 11)".
  std::string text() const;
  bool operator==(const ThreadStartError&) const = default;
};

// Starts `body` on a thread named `name` (at most 15 bytes are kept), or unnamed when it is empty.
template <class F>
[[nodiscard]] std::expected<std::jthread, ThreadStartError> start_thread(std::string name, F&& body) {
  try {
    return std::jthread([name = std::move(name), body = std::forward<F>(body)](std::stop_token stop) mutable {
      if (name.empty()) {
        prepare_current_thread();
      } else {
        set_current_thread_name(name);
      }
      if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
        body(std::move(stop));
      } else {
        body();
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(ThreadStartError{e.code().value(), e.what()});
  }
}

}  // namespace lumaro::base
