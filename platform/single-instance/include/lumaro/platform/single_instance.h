// The single-instance guard of a desktop program: the first start of the program for this user
// owns it; a later start hands its arguments and working folder to the running one and ends.
//
// claim() decides which of the two a start is. The first start gets an InstanceGuard that
// serves later starts until it is dropped: `on_second` runs once for each start handed over,
// on the guard's own thread (callers that need their main loop post from there). A later start
// gets no guard: its arguments were taken by the running instance when claim() returns.
// Errors carry the guard's own text; a start that sees one has neither role.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumaro::platform::single_instance {

// What a start hands to the running instance.
struct SecondStart {
  std::vector<std::string> args;  // without the program path
  std::string working_folder;
  bool operator==(const SecondStart&) const = default;
};

struct SingleInstanceError {
  std::string message;
  std::string text() const { return message; }
};

using SecondStartHandler = std::function<void(SecondStart start)>;

// Held by the first instance; dropping it stops serving and frees the instance for a next start.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
};

// `guard` is set in the first instance and empty when this start was handed over.
struct InstanceClaim {
  std::unique_ptr<InstanceGuard> guard;
  bool first() const { return guard != nullptr; }
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  [[nodiscard]] virtual std::expected<InstanceClaim, SingleInstanceError> claim(const SecondStart& this_start,
                                                                                SecondStartHandler on_second) = 0;
};

}  // namespace lumaro::platform::single_instance
