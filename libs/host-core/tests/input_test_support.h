// Helpers of the input relay tests: expected injector records and a recording injector.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lumaro/host_core/input_injector.h"

namespace lumaro::host_core::input_test {

// An expected contact as handed to an injector.
inline ContactRecord contact(std::uint32_t pointer_id, std::int32_t x, std::int32_t y, ContactState state,
                             bool primary = false, std::optional<std::uint32_t> size = std::nullopt) {
  ContactRecord r;
  // The flag keeps a given size of 0 apart from no size at all: size 0 yields has_size 1 and size
  // 0, while nullopt yields 0 and 0.
  r.has_size = size ? 1 : 0;
  r.size = size.value_or(0);
  r.pointer_id = pointer_id;
  r.x = x;
  r.y = y;
  r.primary = primary ? 1 : 0;
  r.tag = static_cast<std::uint8_t>(state);
  return r;
}

inline PenRecord pen_record(PenKind kind, std::uint64_t time, std::int32_t x, std::int32_t y,
                            std::uint16_t pressure = 0) {
  PenRecord r;
  r.kind = kind;
  r.time_us = time;
  r.x = x;
  r.y = y;
  r.pressure = pressure;
  return r;
}

struct TouchCall {
  std::uint64_t time_us = 0;
  std::vector<ContactRecord> contacts;
  // Contacts compare element by element, so an expected call must list them in the order they were
  // injected.
  bool operator==(const TouchCall&) const = default;
};
struct Destroyed {
  int injector = 0;
  bool operator==(const Destroyed&) const = default;
};
using Call = std::variant<TouchCall, PenRecord, Destroyed>;

// What every injector made by one factory saw, in order; outlives the injectors.
struct InjectorLog {
  std::vector<Call> calls;
  // Counts up only and supplies each injector's number, while live drops again on destruction:
  // after one of two injectors is gone, made is 2 and live is 1.
  int made = 0;
  int live = 0;
  // Set to fail a call: answers the failure text, or nothing to let it pass.
  std::function<std::optional<std::string>(const Call&)> fail;

  // Keeps the order among touches but loses their place relative to pen calls and destructions;
  // compare calls itself when that matters.
  std::vector<TouchCall> touches() const {
    std::vector<TouchCall> out;
    for (const auto& c : calls) {
      if (const auto* t = std::get_if<TouchCall>(&c)) out.push_back(*t);
    }
    return out;
  }
  std::vector<PenRecord> pens() const {
    std::vector<PenRecord> out;
    for (const auto& c : calls) {
      if (const auto* p = std::get_if<PenRecord>(&c)) out.push_back(*p);
    }
    return out;
  }
};

class RecordingInjector final : public InputInjector {
 public:
  RecordingInjector(std::shared_ptr<InjectorLog> log, std::size_t max_contacts)
      : log_(std::move(log)), max_(max_contacts), number_(++log_->made) {
    ++log_->live;
  }
  // Logs directly instead of through record(), so the fail hook is not asked about destruction.
  ~RecordingInjector() override {
    --log_->live;
    log_->calls.emplace_back(Destroyed{number_});
  }
  std::size_t max_touch_contacts() const override { return max_; }
  InjectResult inject_touch(std::uint64_t time_us, std::span<const ContactRecord> contacts) override {
    // Copies the contacts, because the span only borrows the caller's storage and the log outlives
    // the call.
    return record(TouchCall{time_us, {contacts.begin(), contacts.end()}});
  }
  InjectResult inject_pen(const PenRecord& pen) override { return record(pen); }

 private:
  InjectResult record(Call call) {
    // The hook runs before the call is stored, so a failed call returns its text as the error and
    // leaves no entry in calls.
    if (log_->fail) {
      if (auto failure = log_->fail(call)) return std::unexpected(base::TextError{*failure});
    }
    log_->calls.push_back(std::move(call));
    return {};
  }
  // Must stay declared before number_: members initialize in declaration order, and number_ is
  // read through log_ after the parameter has been moved from.
  std::shared_ptr<InjectorLog> log_;
  std::size_t max_;
  int number_;
};

}  // namespace lumaro::host_core::input_test
