// LineInput: where the orientation question reads the operator's answers, one line at a time.
// fd_line_input reads a file descriptor (standard input in the program, a pipe in tests).
//
// Threads: several threads may wait in read_line at once; each line goes to whichever of them
// takes it (one lock around the descriptor and its buffer). A wait looks at its stop token at
// least every 50 ms, so a waiting thread can always be stopped and joined.
// Errors: a read error ends the input like its end does; nothing is reported.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace lumaro::console_serve {

class LineInput {
 public:
  virtual ~LineInput() = default;
  // The next line without its line break (the last one may lack it); nothing at the end of the
  // input, after a read error or once `stop` is requested.
  virtual std::optional<std::string> read_line(std::stop_token stop) = 0;
};

// Reads `fd`, which it does not own and which must outlive it.
std::shared_ptr<LineInput> fd_line_input(int fd);

}  // namespace lumaro::console_serve
