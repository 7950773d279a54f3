// The one logger of a program: lines go to a sink (standard error unless set otherwise).
//
// A LineSink takes one whole line without its newline; it may be called from any thread and
// must return quickly. Logger is cheap to copy and thread-safe as long as its sink is.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace lumaro::base {

using LineSink = std::function<void(std::string_view)>;

// Writes each line to standard error with one write, so lines from threads never interleave.
LineSink stderr_line_sink();

// Drops every line.
LineSink null_line_sink();

class Logger {
 public:
  Logger() : sink_(stderr_line_sink()) {}
  explicit Logger(LineSink sink) : sink_(std::move(sink)) {}

  void line(std::string_view text) const {
    if (sink_) sink_(text);
  }

  template <class... Args>
  void log(fmt::format_string<Args...> format, Args&&... args) const {
    if (sink_) sink_(fmt::format(format, std::forward<Args>(args)...));
  }

  const LineSink& sink() const { return sink_; }

 private:
  LineSink sink_;
};

}  // namespace lumaro::base
