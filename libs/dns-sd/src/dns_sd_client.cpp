// The DnsSd client over a DnsServiceApi table.
#include <arpa/inet.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "lumaro/dns_sd/dns_sd.h"
#include "lumaro/dns_sd/utf16.h"

namespace lumaro::dns_sd {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr std::string_view NUL_IN_REGISTRATION = "a name holds a NUL";
constexpr std::string_view NUL_IN_BROWSE = "a NUL in the name";

base::TextError fail(std::string text) { return base::TextError{std::move(text)}; }

// A string view can carry a NUL inside its length, and the table takes only texts without one.
bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
bool holds_nul(std::u16string_view s) { return s.find(u'\0') != std::u16string_view::npos; }

// "5" for whole seconds, "0.25" otherwise.
std::string seconds_text(nanoseconds d) { return fmt::format("{}", std::chrono::duration<double>(d).count()); }

std::string system_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // A truncated name may come back without a terminator. The zeroed array and the length that is
  // one short keep a NUL at the end. On failure the empty result makes dns_host_name use its
  // fallback.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return std::string(name, ::strnlen(name, sizeof name));
}

// The statuses a request's completion callback reported.
class StatusContext {
 public:
  void push(std::uint32_t status) {
    {
      std::lock_guard lock(mutex_);
      statuses_.push_back(status);
    }
    // Notifies after the lock is released, so a woken waiter does not block at once on the mutex.
    changed_.notify_all();
  }

  // True once `count` statuses arrived; false at the deadline.
  bool wait_for(std::size_t count, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // Statuses are counted and never consumed, so one that arrived before the wait began ends it
    // immediately.
    return changed_.wait_until(lock, deadline, [&] { return statuses_.size() >= count; });
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return statuses_.size();
  }

  // For a registration the first status is its own outcome; a deregistration's status comes behind
  // it and does not change this answer.
  std::optional<std::uint32_t> first() const {
    std::lock_guard lock(mutex_);
    if (statuses_.empty()) return std::nullopt;
    return statuses_.front();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint32_t> statuses_;
};

// Shared by the browsing thread and the browse callback. The mutex guards names only; status has
// its own lock.
struct BrowseContext {
  std::mutex mutex;
  std::vector<std::u16string> names;  // at most 32, without repeats
  StatusContext status;
};

struct ResolveContext {
  std::mutex mutex;
  // One entry for each callback, empty when the answer was unusable, so a non-empty vector means
  // that the callback came.
  std::vector<std::optional<BrowsedService>> results;
  bool abandoned = false;  // the cancel was refused before any result: the callback cleans up
};

// Resolve request id -> context, for callbacks that must not hold a pointer to the context.
class RequestRegistry {
 public:
  std::uint64_t insert(std::shared_ptr<ResolveContext> context) {
    // Ids count up and are not handed out again, so a late callback cannot reach the context of
    // another request.
    const std::uint64_t id = next_id_.fetch_add(1);
    std::lock_guard lock(mutex_);
    entries_.emplace(id, std::move(context));
    return id;
  }

  // Gives a shared reference, so the context outlives an erase by another thread while the caller
  // still uses it.
  std::shared_ptr<ResolveContext> find(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second;
  }

  void erase(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<ResolveContext>> entries_;
};

// Lives until the process ends: late callbacks may look into it at any time.
RequestRegistry& registry() {
  static auto* r = new RequestRegistry;
  return *r;
}

// A name from the system: nothing when it is too long or not valid UTF-16.
std::optional<std::string> system_text(const std::optional<std::u16string>& text) {
  // The limit counts UTF-16 units, not bytes: 512 units pass, 513 do not.
  if (!text || text->size() > MAX_NAME_UNITS) return std::nullopt;
  return utf16_to_utf8(*text);
}

std::optional<BrowsedService> browsed_service(const DnsServiceInstance& instance) {
  if (!instance.ip4 || instance.port == 0) return std::nullopt;
  BrowsedService out;
  // A name that is missing its text or too long leaves the label empty; the service is still
  // reported, since its address is what counts as a duplicate or not.
  std::string name = system_text(instance.instance_name).value_or(std::string{});
  const std::size_t cut = name.find("._");
  // "Lumaro host._lumaroapp._udp.local" gives "Lumaro host". A name without "._" is taken whole.
  out.label = cut == std::string::npos ? std::move(name) : name.substr(0, cut);
  // The limit applies to the properties looked at, not to those kept: with 20 properties of which
  // two among the first 16 are skipped, 14 pairs come out.
  const std::size_t count = std::min(instance.properties.size(), MAX_BROWSED_TXT_PAIRS);
  for (std::size_t i = 0; i < count; ++i) {
    auto key = system_text(instance.properties[i].key);
    if (!key) continue;
    std::string value = system_text(instance.properties[i].value).value_or(std::string{});
    // The size is checked after conversion, so it is in UTF-8 bytes. An oversized value drops its
    // whole pair, while a missing value becomes an empty one.
    if (value.size() > MAX_TXT_VALUE_BYTES) continue;
    out.txt.push_back({std::move(*key), std::move(value)});
  }
  out.address = {*instance.ip4, instance.port};
  return out;
}

void on_browse_result(BrowseContext& context, std::uint32_t status, const std::vector<DnsRecord>& records) {
  const std::size_t count = std::min(records.size(), MAX_BROWSE_RECORDS);
  for (std::size_t i = 0; i < count; ++i) {
    const DnsRecord& record = records[i];
    if (record.type != DNS_TYPE_PTR) continue;
    // The conversion only tests that the target is valid UTF-16; the original units are kept
    // because the resolve takes them as they are.
    if (record.ptr_target.size() > MAX_NAME_UNITS || !utf16_to_utf8(record.ptr_target)) continue;
    std::lock_guard lock(context.mutex);
    const bool listed = std::find(context.names.begin(), context.names.end(), record.ptr_target) != context.names.end();
    if (!listed && context.names.size() < MAX_BROWSE_NAMES) context.names.push_back(record.ptr_target);
  }
  // The record list is dropped here, as the system's list is freed.
  if (status != DNS_SUCCESS) context.status.push(status);
}

void on_resolve_result(std::uint64_t id, std::uint32_t status, std::unique_ptr<DnsServiceInstance> instance) {
  // The lookup yields nothing once the browse has erased the entry, and the late result is then
  // dropped.
  const std::shared_ptr<ResolveContext> context = registry().find(id);
  std::optional<BrowsedService> result;
  if (status == DNS_SUCCESS && instance && context) result = browsed_service(*instance);
  instance.reset();
  if (!context) return;
  bool abandoned = false;
  {
    // The result is stored and the flag read under one lock, which pairs with abandon: whichever
    // of the two runs second sees the other's mark and erases the entry.
    std::lock_guard lock(context->mutex);
    context->results.push_back(std::move(result));
    abandoned = context->abandoned;
  }
  if (abandoned) registry().erase(id);
}

// After a refused cancel: the entry goes now when the callback already came, else with it.
void abandon(std::uint64_t id, ResolveContext& context) {
  bool came = false;
  {
    std::lock_guard lock(context.mutex);
    came = !context.results.empty();
    if (!came) context.abandoned = true;
  }
  if (came) registry().erase(id);
}

class Registration final : public DnsSdRegistration {
 public:
  Registration(std::shared_ptr<DnsServiceApi> api, DnsServiceRegisterRequest request, DnsServiceCancel cancel,
               std::shared_ptr<StatusContext> status, nanoseconds cancel_wait)
      : api_(std::move(api)),
        request_(std::move(request)),
        cancel_(cancel),
        status_(std::move(status)),
        cancel_wait_(cancel_wait) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() override { withdraw(); }

  bool is_confirmed() const override { return true; }

 private:
  // What the system still uses stays alive through its own references to the request's
  // callback and instance; giving up a wait only means not going on.
  void withdraw() {
    // No outcome yet, as after a time-out in register_service: the cancel asks for one. The
    // registration may still have succeeded in the meantime, so the status decides below whether
    // there is something to withdraw.
    if (status_->count() == 0) {
      (void)api_->service_register_cancel(cancel_);
      if (!status_->wait_for(1, Clock::now() + cancel_wait_)) return;
    }
    if (status_->first() == DNS_SUCCESS) {
      // The count is taken before the call because the deregistration's status may arrive while
      // the call is still returning. With one status seen, the wait is for the second.
      const std::size_t seen = status_->count();
      const std::uint32_t r = api_->service_deregister(request_, nullptr);
      if (r == DNS_REQUEST_PENDING) (void)status_->wait_for(seen + 1, Clock::now() + cancel_wait_);
    }
  }

  std::shared_ptr<DnsServiceApi> api_;
  DnsServiceRegisterRequest request_;
  DnsServiceCancel cancel_;
  std::shared_ptr<StatusContext> status_;
  nanoseconds cancel_wait_;
};

class Client final : public DnsSd {
 public:
  Client(std::shared_ptr<DnsServiceApi> api, DnsSdOptions options) : api_(std::move(api)), options_(std::move(options)) {}

  std::expected<std::unique_ptr<DnsSdRegistration>, base::TextError> register_service(
      const ServiceRecord& record) override {
    const std::string full_name = service_instance_name(record);
    if (holds_nul(full_name)) return std::unexpected(fail(std::string(NUL_IN_REGISTRATION)));
    // The host name is read anew for each registration, so a renamed computer is published under
    // its current name.
    const std::string host = dns_host_name(options_.computer_name ? options_.computer_name() : system_host_name());

    auto instance = std::make_shared<DnsServiceInstance>();
    instance->instance_name = utf8_to_utf16(full_name);
    instance->host_name = utf8_to_utf16(host);
    instance->port = record.port;
    for (const TxtPair& pair : record.txt) {
      if (holds_nul(pair.key) || holds_nul(pair.value)) return std::unexpected(fail(std::string(NUL_IN_REGISTRATION)));
      instance->properties.push_back({utf8_to_utf16(pair.key), utf8_to_utf16(pair.value)});
    }

    auto status = std::make_shared<StatusContext>();
    DnsServiceRegisterRequest request;
    // The instance is shared with the request, which Registration keeps, because deregistering
    // names the service through the same request.
    request.service = instance;
    // An instance the system passes back is dropped, which frees it.
    request.on_complete = [status](std::uint32_t s, std::unique_ptr<DnsServiceInstance>) { status->push(s); };
    DnsServiceCancel cancel{};
    const std::uint32_t r = api_->service_register(request, &cancel);
    // Any other code means that no request is running, so there is nothing to withdraw and no
    // Registration is made.
    if (r != DNS_REQUEST_PENDING) {
      return std::unexpected(fail(fmt::format("DnsServiceRegister refused {} (error {})", full_name, r)));
    }

    // Made before the outcome is known, so that dropping it on the failure paths below cancels or
    // withdraws whatever the system has started.
    auto registration = std::make_unique<Registration>(api_, std::move(request), cancel, status, options_.cancel_wait);
    if (!status->wait_for(1, Clock::now() + options_.register_wait)) {
      // Withdraws before the error is returned, which can add waits of up to cancel_wait to the
      // call.
      registration.reset();
      return std::unexpected(fail(fmt::format("the system did not register {} within {} s", full_name,
                                              seconds_text(options_.register_wait))));
    }
    // After a failure status, dropping the registration makes no call to the table, as nothing was
    // published.
    if (const std::uint32_t s = *status->first(); s != DNS_SUCCESS) {
      registration.reset();
      return std::unexpected(fail(fmt::format("the system did not register {} (error {})", full_name, s)));
    }
    return registration;
  }

  std::expected<std::vector<BrowsedService>, base::TextError> browse(std::string_view service_type,
                                                                    nanoseconds timeout) override {
    // Fixed before any work, so searching and resolving share one time-out. With 4 s, the search
    // sleeps for 2 s and the resolves are read 4 s after the start.
    const Clock::time_point deadline = Clock::now() + timeout;
    const std::string query = fmt::format("{}.{}", service_type, DNS_SD_DOMAIN);
    if (holds_nul(query)) return std::unexpected(fail(std::string(NUL_IN_BROWSE)));

    auto context = std::make_shared<BrowseContext>();
    DnsServiceBrowseRequest request;
    request.query_name = utf8_to_utf16(query);
    // The callback holds its own reference to the context, so a result that comes after this
    // function returned still has valid memory to write to.
    request.on_result = [context](std::uint32_t status, std::vector<DnsRecord> records) {
      on_browse_result(*context, status, records);
    };
    DnsServiceCancel cancel{};
    const std::uint32_t r = api_->service_browse(request, cancel);
    if (r != DNS_REQUEST_PENDING) {
      return std::unexpected(fail(fmt::format("DnsServiceBrowse refused {} (error {})", service_type, r)));
    }

    std::this_thread::sleep_for(timeout / 2);
    (void)api_->service_browse_cancel(cancel);
    std::vector<std::u16string> names;
    {
      std::lock_guard lock(context->mutex);
      // Copied under the lock, because callbacks may still add names; those added later are not
      // resolved.
      names = context->names;
    }
    // The browse's final status; without it the context stays with the system's callback.
    (void)context->status.wait_for(1, Clock::now() + options_.cancel_wait);
    context.reset();

    struct Pending {
      std::uint64_t id;
      std::shared_ptr<ResolveContext> context;
      DnsServiceCancel cancel;
    };
    std::vector<Pending> pending;
    for (const std::u16string& name : names) {
      if (holds_nul(name)) continue;
      auto resolve_context = std::make_shared<ResolveContext>();
      // Registered before the resolve starts, since its callback may run before service_resolve
      // returns and must find the entry.
      const std::uint64_t id = registry().insert(resolve_context);
      DnsServiceResolveRequest resolve;
      resolve.query_name = name;
      // Captures the id alone, so a callback that outlives the browse keeps no context alive.
      resolve.on_complete = [id](std::uint32_t status, std::unique_ptr<DnsServiceInstance> instance) {
        on_resolve_result(id, status, std::move(instance));
      };
      DnsServiceCancel resolve_cancel{};
      // A refused resolve has no callback to come, so its entry is removed here and the other
      // names go on.
      if (api_->service_resolve(resolve, resolve_cancel) != DNS_REQUEST_PENDING) {
        registry().erase(id);
        continue;
      }
      pending.push_back({id, std::move(resolve_context), resolve_cancel});
    }

    std::vector<BrowsedService> out;
    for (Pending& p : pending) {
      // Every resolve runs until the deadline, whether or not it answered sooner.
      std::this_thread::sleep_until(deadline);
      std::vector<std::optional<BrowsedService>> results;
      {
        std::lock_guard lock(p.context->mutex);
        results = p.context->results;
      }
      // Success promises that no callback follows, so the entry can go. Otherwise abandon settles
      // whether this thread or the callback removes it.
      if (api_->service_resolve_cancel(p.cancel) == DNS_SUCCESS) {
        registry().erase(p.id);
      } else {
        abandon(p.id, *p.context);
      }
      for (auto& result : results) {
        if (!result) continue;
        // Two instances at the same address and port count as one, and the first in the order the
        // names were found is kept.
        const bool seen = std::any_of(out.begin(), out.end(),
                                      [&](const BrowsedService& s) { return s.address == result->address; });
        if (!seen) out.push_back(std::move(*result));
      }
    }
    return out;
  }

 private:
  std::shared_ptr<DnsServiceApi> api_;
  DnsSdOptions options_;
};

}  // namespace

sockaddr_in Ipv4SocketAddress::to_sockaddr() const {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  // The bytes already stand in network order, "a" first, so they are copied unchanged; only the
  // port needs htons.
  std::memcpy(&out.sin_addr, ip.data(), ip.size());
  return out;
}

std::string Ipv4SocketAddress::to_string() const {
  return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
}

std::shared_ptr<DnsSd> open_dns_sd(std::shared_ptr<DnsServiceApi> api, DnsSdOptions options) {
  if (!api) return nullptr;
  return std::make_shared<Client>(std::move(api), std::move(options));
}

std::string service_instance_name(const ServiceRecord& record) {
  return fmt::format("{}.{}.{}", record.instance, record.service_type, DNS_SD_DOMAIN);
}

// "Dev_Box 7" becomes "DevBox7.local". Dots go as well, so "pc.example" becomes "pcexample.local",
// and so does each byte of a non-ASCII character.
std::string dns_host_name(std::string_view computer_name) {
  std::string host;
  for (char c : computer_name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) host.push_back(c);
  }
  if (host.empty()) host = FALLBACK_DNS_HOST;
  return fmt::format("{}.{}", host, DNS_SD_DOMAIN);
}

std::size_t resolve_requests_in_flight() { return registry().size(); }

}  // namespace lumaro::dns_sd
