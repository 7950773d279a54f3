// DnsServiceSim: the DNS service functions of a simulated computer on a simulated network, for
// tests. It keeps an in-process registry of services: those registered through it (their address
// is the simulated host's) and those that tests publish as other machines' services. Browses
// report the services of their type, resolves answer with a copy of the instance, and every
// answer, delay, refusal and missing callback that the client must handle can be arranged.
//
// Threads: every operation may be called from any thread. Callbacks run on the simulator's one
// thread "dns-service-sim" in the order they fall due, never under the simulator's lock, so a
// callback may take its own locks freely. Dropping the simulator drops the callbacks that have not
// run yet.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/dns_sd/dns_service_api.h"

namespace lumaro::platform::dns_service::sim {

// A service of another machine on the simulated network and how the system answers for it.
struct SimService {
  dns_sd::DnsServiceInstance instance;  // instance_name is the full service name
  std::chrono::nanoseconds browse_delay{0};
  // When the resolve answers after it starts; nothing: it never answers.
  std::optional<std::chrono::nanoseconds> resolve_delay = std::chrono::nanoseconds{0};
  std::uint32_t resolve_status = dns_sd::DNS_SUCCESS;
  // Records a browse reports for this service instead of the one PTR record to its name.
  std::optional<std::vector<dns_sd::DnsRecord>> browse_records;
};

// How the simulated system behaves; the defaults are a system that works.
struct SimBehaviour {
  std::uint32_t register_result = dns_sd::DNS_REQUEST_PENDING;
  // When a registration's status comes; nothing: it never comes.
  std::optional<std::chrono::nanoseconds> register_delay = std::chrono::nanoseconds{0};
  std::uint32_t register_status = dns_sd::DNS_SUCCESS;
  // Whether a cancelled registration or browse reports ERROR_CANCELLED through its callback.
  bool cancel_reports = true;
  std::uint32_t deregister_result = dns_sd::DNS_REQUEST_PENDING;
  bool deregister_reports = true;
  std::uint32_t browse_result = dns_sd::DNS_REQUEST_PENDING;
  std::uint32_t resolve_result = dns_sd::DNS_REQUEST_PENDING;
  std::uint32_t resolve_cancel_result = dns_sd::DNS_SUCCESS;
};

class DnsServiceSim final : public dns_sd::DnsServiceApi {
 public:
  using Clock = std::chrono::steady_clock;

  struct Call {
    std::string operation;  // "register", "deregister", "register_cancel", "browse", ...
    std::u16string name;    // the service or query name, when the call has one
    Clock::time_point at;
  };

  DnsServiceSim();
  DnsServiceSim(const DnsServiceSim&) = delete;
  DnsServiceSim& operator=(const DnsServiceSim&) = delete;
  ~DnsServiceSim() override;

  void add_service(SimService service);
  void set_behaviour(const SimBehaviour& behaviour);
  // The address the system fills in for services registered here (default 127.0.0.1).
  void set_host_address(std::array<std::uint8_t, 4> ip);

  std::vector<Call> calls() const;
  std::size_t count_calls(std::string_view operation) const;
  // The confirmed registrations not yet withdrawn, as the system published them.
  std::vector<dns_sd::DnsServiceInstance> registered() const;
  // Callbacks that have not run yet.
  std::size_t queued_callbacks() const;
  // Waits until no callback is due within `horizon` and none is running.
  void settle(std::chrono::nanoseconds horizon = std::chrono::milliseconds(200)) const;

  std::uint32_t service_register(const dns_sd::DnsServiceRegisterRequest& request,
                                 dns_sd::DnsServiceCancel* cancel) override;
  std::uint32_t service_deregister(const dns_sd::DnsServiceRegisterRequest& request,
                                   dns_sd::DnsServiceCancel* cancel) override;
  std::uint32_t service_register_cancel(const dns_sd::DnsServiceCancel& cancel) override;
  std::uint32_t service_browse(const dns_sd::DnsServiceBrowseRequest& request, dns_sd::DnsServiceCancel& cancel) override;
  std::uint32_t service_browse_cancel(const dns_sd::DnsServiceCancel& cancel) override;
  std::uint32_t service_resolve(const dns_sd::DnsServiceResolveRequest& request,
                                dns_sd::DnsServiceCancel& cancel) override;
  std::uint32_t service_resolve_cancel(const dns_sd::DnsServiceCancel& cancel) override;

 private:
  struct Event {
    Clock::time_point due;
    std::uint64_t request = 0;
    std::function<void()> run;
  };
  struct Registration {
    dns_sd::DnsServiceRegisterRequest request;
    bool completed = false;
  };

  // Callers hold mutex_.
  void record_call(std::string operation, std::u16string name);
  void schedule(Clock::time_point due, std::uint64_t request, std::function<void()> run);
  std::size_t drop_events(std::uint64_t request);
  std::vector<dns_sd::DnsServiceInstance> all_services() const;

  void worker();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  mutable std::condition_variable idle_;
  bool stopping_ = false;
  bool running_callback_ = false;
  std::list<Event> events_;  // sorted by due time, ties in scheduling order
  std::uint64_t next_request_ = 1;

  SimBehaviour behaviour_;
  std::array<std::uint8_t, 4> host_address_{127, 0, 0, 1};
  std::vector<SimService> remote_;
  std::map<std::uint64_t, Registration> registrations_;
  std::map<std::uint64_t, dns_sd::DnsBrowseCallback> browses_;
  std::map<std::uint64_t, dns_sd::DnsResolveCallback> resolves_;
  std::vector<dns_sd::DnsServiceInstance> published_;
  std::vector<Call> calls_;

  std::thread thread_;
};

}  // namespace lumaro::platform::dns_service::sim
