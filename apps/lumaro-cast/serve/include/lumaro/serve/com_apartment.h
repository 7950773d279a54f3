// ensure_com: COM for the calling thread in the multithreaded apartment, held by the returned
// ComApartment until it is dropped (then COM is uninitialised once for it). Used by the serve
// entry and by every session thread. Owned by the thread that made it.
#pragma once

#include <expected>
#include <string>

namespace lumaro::serve {

class ComApartment {
 public:
  ComApartment() = default;
  ComApartment(ComApartment&& other) noexcept : held_(other.held_) { other.held_ = false; }
  ComApartment& operator=(ComApartment&&) = delete;
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment();

  // Leaves COM initialised on the thread: its owner uninitialises it later.
  void keep() { held_ = false; }

 private:
  friend std::expected<ComApartment, std::string> ensure_com();
  bool held_ = false;
};

// "COM is already initialised in another apartment on this thread", or "CoInitializeEx failed: {}".
std::expected<ComApartment, std::string> ensure_com();
// Uninitialises COM once on the calling thread: the end of an apartment that an owner kept.
void leave_com();

}  // namespace lumaro::serve
