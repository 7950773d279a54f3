/*
 * Imitates a DNS service in memory, with results, delays and failures set by the caller. Each
 * request is logged, checked against behaviour_ and answered by an event placed in a list ordered
 * by due time. One worker thread takes the events off that list and runs them, so callbacks arrive
 * on that thread and one at a time. mutex_ guards the shared state and is released while a
 * callback runs, which lets callbacks make new requests. Cancelling removes both the request's
 * entry and its queued events.
 */
#include "lumaro/platform/dns_service_sim.h"

#include <algorithm>

#include "lumaro/base/thread.h"

namespace lumaro::platform::dns_service::sim {

namespace {

using namespace dns_sd;

// Asks whether name is one non-empty piece of text, a dot, and then query.
// "Printer._ipp._tcp.local" has 23 characters and "_ipp._tcp.local" has 15, so the dot must be at
// 23 - 15 - 1 = 7. The size test comes first and keeps the subtractions from wrapping.
bool ends_with_label(std::u16string_view name, std::u16string_view query) {
  return name.size() > query.size() + 1 && name.substr(name.size() - query.size()) == query &&
         name[name.size() - query.size() - 1] == u'.';
}

}  // namespace

// The thread may enter worker at once, so the members it uses must be declared before thread_ in
// the class.
DnsServiceSim::DnsServiceSim() : thread_([this] { worker(); }) {}

// Waits for a callback that is already running, and leaves the remaining events unrun. It must not
// be called from a callback, as the worker would then join itself.
DnsServiceSim::~DnsServiceSim() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that the worker cannot check the flag, miss the change and then sleep
    // through the notification.
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
  // The callbacks that never ran go with their captures, outside the lock.
  std::list<Event> dropped;
  std::map<std::uint64_t, dns_sd::DnsBrowseCallback> browses;
  std::map<std::uint64_t, dns_sd::DnsResolveCallback> resolves;
  std::map<std::uint64_t, Registration> registrations;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(events_);
    browses.swap(browses_);
    resolves.swap(resolves_);
    registrations.swap(registrations_);
  }
}

void DnsServiceSim::add_service(SimService service) {
  std::lock_guard lock(mutex_);
  remote_.push_back(std::move(service));
}

void DnsServiceSim::set_behaviour(const SimBehaviour& behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_ = behaviour;
}

void DnsServiceSim::set_host_address(std::array<std::uint8_t, 4> ip) {
  std::lock_guard lock(mutex_);
  host_address_ = ip;
}

std::vector<DnsServiceSim::Call> DnsServiceSim::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t DnsServiceSim::count_calls(std::string_view operation) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.operation == operation; }));
}

std::vector<DnsServiceInstance> DnsServiceSim::registered() const {
  std::lock_guard lock(mutex_);
  return published_;
}

std::size_t DnsServiceSim::queued_callbacks() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

void DnsServiceSim::settle(std::chrono::nanoseconds horizon) const {
  std::unique_lock lock(mutex_);
  // Quiet means that no callback is running and none is due within the horizon: with 100 ms, an
  // event due in 80 ms is waited for and one due in 150 ms is not. The wait below wakes every 5 ms
  // because dropping an event notifies nobody. Calling settle from a callback would never return,
  // since running_callback_ is true throughout.
  const auto quiet = [&] {
    return !running_callback_ && (events_.empty() || events_.front().due > Clock::now() + horizon);
  };
  while (!quiet()) idle_.wait_for(lock, std::chrono::milliseconds(5));
}

// The caller holds mutex_. Requests log themselves before they are checked, so refused ones are
// counted too.
void DnsServiceSim::record_call(std::string operation, std::u16string name) {
  calls_.push_back({std::move(operation), std::move(name), Clock::now()});
}

// The caller holds mutex_. The new event goes before the first one that is due later, so events
// with equal times run in the order they were scheduled: a new 20 among 10, 20, 30 lands just
// before 30. The worker is woken because the front may have changed.
void DnsServiceSim::schedule(Clock::time_point due, std::uint64_t request, std::function<void()> run) {
  auto it = std::find_if(events_.begin(), events_.end(), [&](const Event& e) { return e.due > due; });
  events_.insert(it, Event{due, request, std::move(run)});
  changed_.notify_all();
}

// Reaches only events still in the list; one the worker has already taken will run.
std::size_t DnsServiceSim::drop_events(std::uint64_t request) {
  return events_.remove_if([&](const Event& e) { return e.request == request; });
}

std::vector<DnsServiceInstance> DnsServiceSim::all_services() const {
  std::vector<DnsServiceInstance> out = published_;
  for (const SimService& s : remote_) out.push_back(s.instance);
  return out;
}

std::uint32_t DnsServiceSim::service_register(const DnsServiceRegisterRequest& request, DnsServiceCancel* cancel) {
  std::lock_guard lock(mutex_);
  record_call("register", request.service ? request.service->instance_name : std::u16string{});
  // A configured result comes before the check of the request, so it is returned even for an
  // invalid one, and nothing is registered.
  if (behaviour_.register_result != DNS_REQUEST_PENDING) return behaviour_.register_result;
  if (!request.service || request.service->instance_name.empty()) return DNS_ERROR_INVALID_PARAMETER;
  const std::uint64_t id = next_request_++;
  if (cancel != nullptr) cancel->reserved = id;
  registrations_[id] = Registration{request, false};
  // Without a delay no event is scheduled, and the registration stays pending until it is
  // cancelled or deregistered.
  if (!behaviour_.register_delay) return DNS_REQUEST_PENDING;

  // Copied now, so a later set_behaviour does not alter the outcome of this registration.
  const std::uint32_t status = behaviour_.register_status;
  schedule(Clock::now() + *behaviour_.register_delay, id, [this, id, status] {
    DnsRegisterCallback callback;
    std::unique_ptr<DnsServiceInstance> echo;
    {
      std::lock_guard lock(mutex_);
      auto it = registrations_.find(id);
      // The registration may have been removed since the event was scheduled, in which case there
      // is nothing to report.
      if (it == registrations_.end()) return;
      it->second.completed = true;
      // Callback and echo are taken before the entry can be erased below, which would leave the
      // iterator dangling.
      callback = it->second.request.on_complete;
      // Like the system, the callback gets an instance of its own to free.
      echo = std::make_unique<DnsServiceInstance>(*it->second.request.service);
      if (status == DNS_SUCCESS) {
        DnsServiceInstance published = *it->second.request.service;
        // Only the published copy is given the host address; the echo keeps the service as it was
        // requested.
        if (!published.ip4 && !published.ip6) published.ip4 = host_address_;
        published_.push_back(std::move(published));
      } else {
        // A failed registration is forgotten, so cancelling it later gives DNS_ERROR_NOT_FOUND,
        // while a completed one stays and gives success.
        registrations_.erase(it);
      }
    }
    if (callback) callback(status, std::move(echo));
  });
  return DNS_REQUEST_PENDING;
}

std::uint32_t DnsServiceSim::service_deregister(const DnsServiceRegisterRequest& request, DnsServiceCancel*) {
  std::lock_guard lock(mutex_);
  const std::u16string name = request.service ? request.service->instance_name : std::u16string{};
  record_call("deregister", name);
  const auto removed = std::erase_if(published_, [&](const DnsServiceInstance& i) { return i.instance_name == name; });
  // This also removes a registration that has not completed; its queued event then finds no entry
  // and returns without calling back.
  std::erase_if(registrations_, [&](const auto& entry) {
    return entry.second.request.service && entry.second.request.service->instance_name == name;
  });
  if (removed == 0) return DNS_ERROR_NOT_FOUND;
  // Applied after the removal, so the service is gone even when an error is configured here.
  if (behaviour_.deregister_result != DNS_REQUEST_PENDING) return behaviour_.deregister_result;
  if (behaviour_.deregister_reports && request.on_complete) {
    // Filed under 0 rather than a request's id, because the report belongs to no entry that could
    // be cancelled.
    schedule(Clock::now(), 0, [callback = request.on_complete] { callback(DNS_SUCCESS, nullptr); });
  }
  return DNS_REQUEST_PENDING;
}

std::uint32_t DnsServiceSim::service_register_cancel(const DnsServiceCancel& cancel) {
  std::lock_guard lock(mutex_);
  record_call("register_cancel", {});
  auto it = registrations_.find(cancel.reserved);
  if (it == registrations_.end()) return DNS_ERROR_NOT_FOUND;
  if (it->second.completed) return DNS_SUCCESS;  // nothing left to cancel
  drop_events(cancel.reserved);
  // Copied out before the erase destroys the request that holds it.
  DnsRegisterCallback callback = it->second.request.on_complete;
  registrations_.erase(it);
  if (behaviour_.cancel_reports && callback) {
    // Runs on the worker, not inside this call. Under the cancelled id it would look like one of
    // the events dropped above.
    schedule(Clock::now(), 0, [callback] { callback(DNS_ERROR_CANCELLED, nullptr); });
  }
  return DNS_SUCCESS;
}

std::uint32_t DnsServiceSim::service_browse(const DnsServiceBrowseRequest& request, DnsServiceCancel& cancel) {
  std::lock_guard lock(mutex_);
  record_call("browse", request.query_name);
  if (behaviour_.browse_result != DNS_REQUEST_PENDING) return behaviour_.browse_result;
  const std::uint64_t id = next_request_++;
  cancel.reserved = id;
  browses_[id] = request.on_result;
  // Read once, so the delays of the services below count from the same moment.
  const Clock::time_point now = Clock::now();

  // Each matching service becomes an event of its own under this browse's id, so a cancel drops
  // those still queued. Only services known now are looked at; one added later is not reported to
  // this browse.
  const auto report = [&](std::chrono::nanoseconds delay, std::vector<DnsRecord> records) {
    schedule(now + delay, id, [callback = request.on_result, records = std::move(records)]() mutable {
      callback(DNS_SUCCESS, std::move(records));
    });
  };
  const auto ptr_to = [&](const std::u16string& name) {
    return std::vector<DnsRecord>{DnsRecord{request.query_name, DNS_TYPE_PTR, name}};
  };
  for (const DnsServiceInstance& i : published_) {
    if (ends_with_label(i.instance_name, request.query_name)) report(std::chrono::nanoseconds{0}, ptr_to(i.instance_name));
  }
  for (const SimService& s : remote_) {
    if (!ends_with_label(s.instance.instance_name, request.query_name)) continue;
    // Records set on the service replace the usual single PTR record, which allows any answer to
    // be simulated, even an empty one.
    report(s.browse_delay, s.browse_records ? *s.browse_records : ptr_to(s.instance.instance_name));
  }
  return DNS_REQUEST_PENDING;
}

std::uint32_t DnsServiceSim::service_browse_cancel(const DnsServiceCancel& cancel) {
  std::lock_guard lock(mutex_);
  record_call("browse_cancel", {});
  auto it = browses_.find(cancel.reserved);
  if (it == browses_.end()) return DNS_ERROR_NOT_FOUND;
  drop_events(cancel.reserved);
  DnsBrowseCallback callback = std::move(it->second);
  browses_.erase(it);
  if (behaviour_.cancel_reports && callback) {
    schedule(Clock::now(), 0, [callback] { callback(DNS_ERROR_CANCELLED, {}); });
  }
  return DNS_SUCCESS;
}

std::uint32_t DnsServiceSim::service_resolve(const DnsServiceResolveRequest& request, DnsServiceCancel& cancel) {
  std::lock_guard lock(mutex_);
  record_call("resolve", request.query_name);
  if (behaviour_.resolve_result != DNS_REQUEST_PENDING) return behaviour_.resolve_result;
  const std::uint64_t id = next_request_++;
  cancel.reserved = id;
  resolves_[id] = request.on_complete;

  // These three hold the answer for an unknown name: a name error, without delay. A match replaces
  // the status, and a remote match the delay as well.
  std::optional<std::chrono::nanoseconds> delay = std::chrono::nanoseconds{0};
  std::uint32_t status = DNS_ERROR_RCODE_NAME_ERROR;
  std::optional<DnsServiceInstance> found;
  for (const DnsServiceInstance& i : published_) {
    if (i.instance_name == request.query_name) found = i, status = DNS_SUCCESS;
  }
  for (const SimService& s : remote_) {
    // A published service wins over a remote one of the same name, and among remote ones the first
    // match counts.
    if (!found && s.instance.instance_name == request.query_name) {
      found = s.instance, status = s.resolve_status, delay = s.resolve_delay;
    }
  }
  // The entry stays in resolves_, so the request can still be cancelled.
  if (!delay) return DNS_REQUEST_PENDING;  // the answer never comes
  schedule(Clock::now() + *delay, id, [this, id, status, found = std::move(found)] {
    DnsResolveCallback callback;
    {
      std::lock_guard lock(mutex_);
      auto it = resolves_.find(id);
      // A cancel that came after the worker took this event has already erased the entry, and the
      // callback is not called.
      if (it == resolves_.end()) return;
      callback = std::move(it->second);
      resolves_.erase(it);
    }
    std::unique_ptr<DnsServiceInstance> instance;
    // The instance goes along only with a success; a remote service set to fail is reported with a
    // null one.
    if (status == DNS_SUCCESS && found) instance = std::make_unique<DnsServiceInstance>(*found);
    callback(status, std::move(instance));
  });
  return DNS_REQUEST_PENDING;
}

std::uint32_t DnsServiceSim::service_resolve_cancel(const DnsServiceCancel& cancel) {
  std::lock_guard lock(mutex_);
  record_call("resolve_cancel", {});
  // A configured failure leaves the request untouched, so its answer still arrives.
  if (behaviour_.resolve_cancel_result != DNS_SUCCESS) return behaviour_.resolve_cancel_result;
  drop_events(cancel.reserved);
  // Cancelling an unknown or already answered id succeeds as well, and no callback reports the
  // cancellation.
  resolves_.erase(cancel.reserved);
  return DNS_SUCCESS;
}

void DnsServiceSim::worker() {
  base::set_current_thread_name("dns-service-sim");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (events_.empty() || events_.front().due > Clock::now()) {
      // Sent before each sleep, which is when settle may find the queue quiet.
      idle_.notify_all();
      if (events_.empty()) {
        changed_.wait(lock);
      } else {
        const Clock::time_point due = events_.front().due;  // the event may go while waiting
        changed_.wait_until(lock, due);
      }
      // Goes round again instead of running the event, since the wait may have ended through a
      // notification, a stop or a new front event.
      continue;
    }
    Event event = std::move(events_.front());
    events_.pop_front();
    // Set under the same lock that took the event off the list, so settle never sees an empty list
    // while the callback has yet to run.
    running_callback_ = true;
    lock.unlock();
    event.run();
    // Destroys the captures while the lock is free and before the callback counts as finished, so
    // their destructors may use the simulator and settle waits for them too.
    event.run = nullptr;
    lock.lock();
    running_callback_ = false;
  }
  idle_.notify_all();
}

}  // namespace lumaro::platform::dns_service::sim
