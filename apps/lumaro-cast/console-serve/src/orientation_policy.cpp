#include "lumaro/console_serve/orientation_policy.h"

#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "lumaro/base/mutex.h"
#include "lumaro/base/thread.h"

namespace lumaro::console_serve {

using host_core::SessionOrientation;

std::shared_ptr<OrientationPolicy> OrientationPolicy::fixed(Orientation orientation, bool follow_rotation) {
  return std::shared_ptr<OrientationPolicy>(new OrientationPolicy(orientation, follow_rotation, {}));
}

std::shared_ptr<OrientationPolicy> OrientationPolicy::asking(bool follow_rotation, AskHook ask) {
  return std::shared_ptr<OrientationPolicy>(new OrientationPolicy(std::nullopt, follow_rotation, std::move(ask)));
}

SessionOrientation OrientationPolicy::answer(Orientation orientation) const {
  return SessionOrientation{orientation == Orientation::portrait ? SessionOrientation::Choice::Portrait
                                                                 : SessionOrientation::Choice::Landscape,
                            follow_};
}

void OrientationPolicy::record_followed_turn(const DeviceKey& device) {
  if (!follow_) return;
  const auto it = sessions_.find(device);
  if (it == sessions_.end()) return;
  const auto cell = it->second.lock();
  const auto turned = cell ? cell->decided_orientation() : std::nullopt;
  if (!turned) return;
  if (fixed_) {
    (void)memory_.set(device, *turned);
  } else {
    recorded_[device] = *turned;
  }
}

SessionOrientation OrientationPolicy::orientation_for(const host_core::SecuredClient& client) {
  return orientation_for(client.device_name, client.key_bytes());
}

SessionOrientation OrientationPolicy::orientation_for(const std::string& name, const DeviceKey& device) {
  base::MutexLock lock(mutex_);
  record_followed_turn(device);
  if (fixed_) return answer(memory_.get(device).orientation);
  if (const auto recorded = recorded_.find(device); recorded != recorded_.end()) return answer(recorded->second);
  if (asked_.insert(device).second && ask_) ask_(name, device, weak_from_this());
  return answer(Orientation::landscape);
}

void OrientationPolicy::register_session(const host_core::SecuredClient& client,
                                         std::shared_ptr<host_core::OrientationRequest> request) {
  session_started(client.key_bytes(), std::move(request));
}

void OrientationPolicy::session_started(const DeviceKey& device, std::shared_ptr<host_core::OrientationRequest> cell) {
  base::MutexLock lock(mutex_);
  if (!cell) return;
  if (const auto recorded = recorded_.find(device); recorded != recorded_.end()) {
    (void)cell->request(protocol::OrientationSetting{recorded->second, follow_});
  }
  sessions_[device] = cell;
}

void OrientationPolicy::set_orientation(const DeviceKey& device, Orientation orientation) {
  base::MutexLock lock(mutex_);
  recorded_[device] = orientation;
  const auto it = sessions_.find(device);
  if (it == sessions_.end()) return;
  if (auto cell = it->second.lock()) (void)cell->request(protocol::OrientationSetting{orientation, follow_});
}

std::optional<Orientation> OrientationPolicy::recorded(const DeviceKey& device) const {
  base::MutexLock lock(mutex_);
  const auto it = recorded_.find(device);
  if (it == recorded_.end()) return std::nullopt;
  return it->second;
}

std::optional<Orientation> parse_orientation_answer(std::string_view line) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!line.empty() && space(line.front())) line.remove_prefix(1);
  while (!line.empty() && space(line.back())) line.remove_suffix(1);
  std::string word(line);
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "l" || word == "landscape") return Orientation::landscape;
  if (word == "p" || word == "portrait") return Orientation::portrait;
  return std::nullopt;
}

void OrientationQuestions::ask_orientation(std::string name, DeviceKey key, std::weak_ptr<OrientationPolicy> policy) {
  base::MutexLock lock(mutex_);
  if (stopped_) return;
  const std::string shown = name;
  auto thread = base::start_thread(
      "orientation-question",
      [input = input_, err = err_, name = std::move(name), key, policy = std::move(policy)](std::stop_token stop) {
        const base::Logger log(err);
        log.log("orientation: {} streams in landscape for now; type l (landscape) or p (portrait), then Enter", name);
        std::optional<Orientation> answer;
        while (!answer) {
          auto line = input->read_line(stop);
          if (!line) return;
          answer = parse_orientation_answer(*line);
          if (!answer) log.log("orientation: type l or p for {}", name);
        }
        if (auto alive = policy.lock()) alive->set_orientation(key, *answer);
      });
  if (!thread) {
    base::Logger(err_).log("orientation: cannot ask about {}: {}", shown, thread.error().text());
    return;
  }
  threads_.push_back(std::move(*thread));
}

void OrientationQuestions::stop() {
  std::vector<std::jthread> threads;
  {
    base::MutexLock lock(mutex_);
    stopped_ = true;
    threads.swap(threads_);
  }
  for (std::jthread& t : threads) {
    t.request_stop();
    if (t.joinable()) t.join();
  }
}

void OrientationQuestions::wait() {
  std::vector<std::jthread> threads;
  {
    base::MutexLock lock(mutex_);
    threads.swap(threads_);
  }
  for (std::jthread& t : threads) {
    if (t.joinable()) t.join();
  }
}

AskHook OrientationQuestions::hook() {
  return [this](std::string name, DeviceKey key, std::weak_ptr<OrientationPolicy> policy) {
    ask_orientation(std::move(name), key, std::move(policy));
  };
}

}  // namespace lumaro::console_serve
