/*
 * Publishes, browses and resolves DNS-SD services by handing each request to the Avahi daemon and
 * turning Avahi's events back into DnsServiceApi status codes and callbacks. open must succeed
 * before a request is made, since it creates the client and starts the poll thread that delivers
 * the events. A request lives in a heap entry, filed in a map under a number that the caller gets
 * in cancel.reserved and hands back to cancel it. Callers and the poll thread share the maps and
 * entries under the poll's lock. Cancelling frees the Avahi object under that lock and drops the
 * entry after releasing it.
 */
#include "lumaro/platform/dns_service_linux.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "lumaro/dns_sd/utf16.h"

namespace lumaro::platform::dns_service::linux {

namespace {

using namespace dns_sd;

// Folds Avahi's many error codes into the few statuses callers know, so the exact cause is lost
// here: a bad port and a bad service type both become DNS_ERROR_INVALID_PARAMETER. A code with no
// case of its own counts as a server failure.
std::uint32_t from_avahi(int error) {
  switch (error) {
    case AVAHI_OK:
      return DNS_SUCCESS;
    case AVAHI_ERR_NO_MEMORY:
      return DNS_ERROR_NOT_ENOUGH_MEMORY;
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_TTL:
    case AVAHI_ERR_IS_PATTERN:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_PORT:
    case AVAHI_ERR_INVALID_KEY:
    case AVAHI_ERR_INVALID_ADDRESS:
    case AVAHI_ERR_INVALID_INTERFACE:
    case AVAHI_ERR_INVALID_PROTOCOL:
    case AVAHI_ERR_INVALID_FLAGS:
    case AVAHI_ERR_INVALID_ARGUMENT:
    case AVAHI_ERR_INVALID_SERVICE_SUBTYPE:
      return DNS_ERROR_INVALID_PARAMETER;
    case AVAHI_ERR_COLLISION:
    case AVAHI_ERR_DNS_YXDOMAIN:
      return DNS_ERROR_RCODE_YXDOMAIN;
    case AVAHI_ERR_TIMEOUT:
      return DNS_ERROR_TIMEOUT;
    case AVAHI_ERR_NOT_FOUND:
    case AVAHI_ERR_DNS_NXDOMAIN:
      return DNS_ERROR_RCODE_NAME_ERROR;
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DISCONNECTED:
    case AVAHI_ERR_BAD_STATE:
    case AVAHI_ERR_NO_NETWORK:
      return DNS_ERROR_SERVICE_NOT_ACTIVE;
    default:
      return DNS_ERROR_RCODE_SERVER_FAILURE;
  }
}

// "label._type._udp.local" as its three parts.
struct ServiceName {
  std::string label;
  std::string type;
  std::string domain;
};

// "_type._udp" and "local" of "_type._udp.local".
std::optional<std::pair<std::string, std::string>> split_type(std::string_view name) {
  // Cuts at the second dot, because a service type is two labels. For "_ipp._tcp.local" the dots
  // are at 4 and 9, giving "_ipp._tcp" and "local". Only the first two labels are split off, so a
  // domain with dots of its own stays whole.
  const std::size_t first = name.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = name.find('.', first + 1);
  // A trailing dot with nothing behind it, as in "_ipp._tcp.", is refused too, so the domain part
  // is never empty.
  if (second == std::string_view::npos || second + 1 >= name.size()) return std::nullopt;
  return std::pair{std::string(name.substr(0, second)), std::string(name.substr(second + 1))};
}

// Looks for "._" rather than the first dot, because an instance label may contain dots.
// "My.Printer._ipp._tcp.local" is cut at 10 into "My.Printer" and "_ipp._tcp.local", which
// split_type then divides. Text that is not valid UTF-16, an empty label or a missing type gives
// nullopt.
std::optional<ServiceName> split_service_name(std::u16string_view full) {
  const std::optional<std::string> text = utf16_to_utf8(full);
  if (!text) return std::nullopt;
  const std::size_t cut = text->find("._");
  if (cut == std::string::npos || cut == 0) return std::nullopt;
  auto type = split_type(std::string_view(*text).substr(cut + 1));
  if (!type) return std::nullopt;
  return ServiceName{text->substr(0, cut), std::move(type->first), std::move(type->second)};
}

// DNS names compare without regard to ASCII case, and bytes outside A to Z must match exactly. A
// null b, which Avahi may return when it has no host name to give, matches nothing.
bool same_host(std::string_view a, const char* b) {
  if (b == nullptr || a.size() != std::strlen(b)) return false;
  return std::equal(a.begin(), a.end(), b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Holds the poll's lock for a scope (never taken on the poll thread itself).
class PollLock {
 public:
  // The lock is not recursive, and Avahi asserts that the caller is not the poll thread. A
  // request's callback that runs on that thread must therefore not call the service methods, which
  // take this lock.
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }

 private:
  AvahiThreadedPoll* poll_;
};

class DnsServiceLinux final : public DnsServiceApi {
 public:
  DnsServiceLinux() = default;
  DnsServiceLinux(const DnsServiceLinux&) = delete;
  DnsServiceLinux& operator=(const DnsServiceLinux&) = delete;

  // The poll is stopped first so that no callback can run while the maps are taken apart; this
  // also means the destructor must not run on the poll thread. Groups, browsers and resolvers go
  // before the client, because avahi_client_free frees whatever still belongs to it and they would
  // be freed twice. The poll goes last, as the client is attached to it. The null checks cover an
  // open that stopped halfway. Requests still pending get no callback.
  ~DnsServiceLinux() override {
    if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
    for (auto& [id, g] : groups_) avahi_entry_group_free(g->group);
    for (auto& [id, b] : browsers_) avahi_service_browser_free(b->browser);
    for (auto& [id, r] : resolvers_) avahi_service_resolver_free(r->resolver);
    if (client_ != nullptr) avahi_client_free(client_);
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
  }

  // On failure the members keep what was already created, and the destructor releases it.
  bool open(std::chrono::nanoseconds wait_running) {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return false;
    int error = 0;
    // Avahi may call on_client from inside this call, before client_ is assigned. The thread has
    // not started yet, so the client is set up without the poll's lock.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0), &on_client, this, &error);
    if (client_ == nullptr) return false;
    if (avahi_threaded_poll_start(poll_) < 0) return false;
    std::unique_lock lock(state_mutex_);
    // Running out of time is not an error: open returns true whichever state was reached. The
    // predicate is tested before the first wait, so a state already set during avahi_client_new is
    // not missed.
    state_changed_.wait_for(lock, wait_running, [&] { return state_ == AVAHI_CLIENT_S_RUNNING || state_ == AVAHI_CLIENT_FAILURE; });
    return true;
  }

  std::uint32_t service_register(const DnsServiceRegisterRequest& request, DnsServiceCancel* cancel) override {
    if (!request.service) return DNS_ERROR_INVALID_PARAMETER;
    const auto name = split_service_name(request.service->instance_name);
    if (!name) return DNS_ERROR_INVALID_PARAMETER;
    const std::string host = utf16_to_utf8_lossy(request.service->host_name);

    // Held to the end of the method, so on_group cannot run on the poll thread until the entry is
    // in the map and the caller has its id.
    PollLock lock(poll_);
    sweep_failed_groups();
    auto entry = std::make_unique<Group>();
    entry->owner = this;
    entry->request = request;
    // The entry's address becomes Avahi's userdata. Moving the unique_ptr into groups_ later
    // leaves the object where it is, so the pointer stays valid.
    entry->group = avahi_entry_group_new(client_, &on_group, entry.get());
    if (entry->group == nullptr) return from_avahi(avahi_client_errno(client_));

    AvahiStringList* txt = nullptr;
    for (const DnsServiceProperty& p : request.service->properties) {
      if (!p.key) continue;
      const std::string key = utf16_to_utf8_lossy(*p.key);
      const std::string value = p.value ? utf16_to_utf8_lossy(*p.value) : std::string{};
      // Adding a pair returns the new head of the list, which has to replace the old one.
      txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
    }
    // The daemon publishes its own host name with its addresses; another name would lead nowhere.
    const char* own_host = avahi_client_get_host_name_fqdn(client_);
    // A null host makes Avahi use its default host name. The comparison lets a request that names
    // this machine in other letter case pass with Avahi's own spelling.
    const char* use_host = same_host(host, own_host) ? own_host : nullptr;
    int r = avahi_entry_group_add_service_strlst(entry->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                 static_cast<AvahiPublishFlags>(0), name->label.c_str(),
                                                 name->type.c_str(), name->domain.c_str(), use_host,
                                                 request.service->port, txt);
    // The add call has already copied the list into its message. Freeing it before r is looked at
    // covers success and failure alike.
    avahi_string_list_free(txt);
    // Nothing is announced until the commit. The final outcome comes later through on_group, which
    // is why success here is reported as DNS_REQUEST_PENDING.
    if (r >= 0) r = avahi_entry_group_commit(entry->group);
    if (r < 0) {
      // The request was refused before it was filed, so the caller learns of it from the return
      // value alone and on_complete is not called.
      avahi_entry_group_free(entry->group);
      return from_avahi(r);
    }
    const std::uint64_t id = next_id_++;
    if (cancel != nullptr) cancel->reserved = id;
    groups_.emplace(id, std::move(entry));
    return DNS_REQUEST_PENDING;
  }

  // Finds the registration by its exact instance name, not by id; of several with the same name,
  // the one registered first goes, as the map is ordered by id. The result is immediate, and no
  // callback is called.
  std::uint32_t service_deregister(const DnsServiceRegisterRequest& request, DnsServiceCancel*) override {
    if (!request.service) return DNS_ERROR_INVALID_PARAMETER;
    std::unique_ptr<Group> removed;
    {
      PollLock lock(poll_);
      auto it = std::find_if(groups_.begin(), groups_.end(), [&](const auto& g) {
        // The stored service pointer can be used unchecked because service_register refuses a
        // request without one.
        return g.second->request.service->instance_name == request.service->instance_name;
      });
      if (it == groups_.end()) return DNS_ERROR_NOT_FOUND;
      avahi_entry_group_free(it->second->group);
      // Moved out so that the entry, with whatever its callback captured, is destroyed after the
      // lock is released.
      removed = std::move(it->second);
      groups_.erase(it);
    }
    return DNS_SUCCESS;
  }

  std::uint32_t service_register_cancel(const DnsServiceCancel& cancel) override {
    std::unique_ptr<Group> removed;
    {
      PollLock lock(poll_);
      // Sweeping first means that a registration which already reported a failure is gone, and
      // cancelling it gives DNS_ERROR_NOT_FOUND. One that succeeded is still in the map and stays
      // published.
      sweep_failed_groups();
      auto it = groups_.find(cancel.reserved);
      if (it == groups_.end()) return DNS_ERROR_NOT_FOUND;
      if (it->second->reported) return DNS_SUCCESS;  // completed: nothing left to cancel
      avahi_entry_group_free(it->second->group);
      removed = std::move(it->second);
      groups_.erase(it);
    }
    // Called on the canceller's own thread, after unlocking, so this callback may use the service
    // again. The group is already freed, so on_group cannot report a second time.
    if (removed->request.on_complete) removed->request.on_complete(DNS_ERROR_CANCELLED, nullptr);
    return DNS_SUCCESS;
  }

  std::uint32_t service_browse(const DnsServiceBrowseRequest& request, DnsServiceCancel& cancel) override {
    const std::optional<std::string> query = utf16_to_utf8(request.query_name);
    if (!query) return DNS_ERROR_INVALID_PARAMETER;
    // A browse query carries no instance label, so the whole text, such as "_ipp._tcp.local", goes
    // straight to split_type.
    auto type = split_type(*query);
    if (!type) return DNS_ERROR_INVALID_PARAMETER;

    PollLock lock(poll_);
    auto entry = std::make_unique<Browser>();
    entry->owner = this;
    entry->request = request;
    // Browses every interface but only over IPv4, in line with service_resolve, which asks for
    // IPv4 addresses.
    entry->browser = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type->first.c_str(),
                                               type->second.c_str(), static_cast<AvahiLookupFlags>(0), &on_browse,
                                               entry.get());
    if (entry->browser == nullptr) return from_avahi(avahi_client_errno(client_));
    const std::uint64_t id = next_id_++;
    cancel.reserved = id;
    browsers_.emplace(id, std::move(entry));
    return DNS_REQUEST_PENDING;
  }

  // Also needed after a browse has failed: on_browse only marks the entry as ended, and this call
  // or the destructor frees it.
  std::uint32_t service_browse_cancel(const DnsServiceCancel& cancel) override {
    std::unique_ptr<Browser> removed;
    {
      PollLock lock(poll_);
      auto it = browsers_.find(cancel.reserved);
      if (it == browsers_.end()) return DNS_ERROR_NOT_FOUND;
      avahi_service_browser_free(it->second->browser);
      removed = std::move(it->second);
      browsers_.erase(it);
    }
    // A browse that already reported its failure gets no second final result. Reading ended
    // without the lock is fine here, because the browser was freed and no other thread can reach
    // the entry.
    if (!removed->ended && removed->request.on_result) removed->request.on_result(DNS_ERROR_CANCELLED, {});
    return DNS_SUCCESS;
  }

  std::uint32_t service_resolve(const DnsServiceResolveRequest& request, DnsServiceCancel& cancel) override {
    const auto name = split_service_name(request.query_name);
    if (!name) return DNS_ERROR_INVALID_PARAMETER;

    PollLock lock(poll_);
    // The id is taken before the resolver exists because on_resolve uses it to find its own entry
    // in the map. If creation fails the number is simply skipped.
    const std::uint64_t id = next_id_++;
    auto entry = std::make_unique<Resolver>();
    entry->owner = this;
    entry->id = id;
    entry->request = request;
    entry->resolver = avahi_service_resolver_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, name->label.c_str(),
                                                 name->type.c_str(), name->domain.c_str(), AVAHI_PROTO_INET,
                                                 static_cast<AvahiLookupFlags>(0), &on_resolve, entry.get());
    if (entry->resolver == nullptr) return from_avahi(avahi_client_errno(client_));
    cancel.reserved = id;
    resolvers_.emplace(id, std::move(entry));
    return DNS_REQUEST_PENDING;
  }

  std::uint32_t service_resolve_cancel(const DnsServiceCancel& cancel) override {
    std::unique_ptr<Resolver> removed;
    {
      PollLock lock(poll_);
      auto it = resolvers_.find(cancel.reserved);
      // A resolve that already answered reports nothing more either.
      if (it == resolvers_.end()) return DNS_SUCCESS;
      // Freed under the lock, so an answer cannot arrive once the entry is gone. Unlike the other
      // two cancels, this one reports nothing to the callback.
      avahi_service_resolver_free(it->second->resolver);
      removed = std::move(it->second);
      resolvers_.erase(it);
    }
    return DNS_SUCCESS;
  }

 private:
  // One registration. It is held by unique_ptr because Avahi keeps its address as userdata, so it
  // must neither move nor die before its group is freed.
  struct Group {
    DnsServiceLinux* owner = nullptr;
    DnsServiceRegisterRequest request;
    AvahiEntryGroup* group = nullptr;
    // Set just before on_complete is called, so a registration reports its outcome at most once.
    bool reported = false;
    bool failed = false;  // reported a failure: freed by the next call, outside the callback
  };
  struct Browser {
    DnsServiceLinux* owner = nullptr;
    DnsServiceBrowseRequest request;
    AvahiServiceBrowser* browser = nullptr;
    // Set once a final error was reported; on_browse then ignores further events.
    bool ended = false;
  };
  struct Resolver {
    DnsServiceLinux* owner = nullptr;
    // The entry's own key in resolvers_, needed to remove it from inside on_resolve.
    std::uint64_t id = 0;
    DnsServiceResolveRequest request;
    AvahiServiceResolver* resolver = nullptr;
  };

  // The callbacks below run on the poll thread with the poll's lock held.

  static void on_client(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* self = static_cast<DnsServiceLinux*>(userdata);
    {
      // open waits on the state without the poll's lock, so the state has a mutex of its own. It
      // is released before callbacks run.
      std::lock_guard lock(self->state_mutex_);
      self->state_ = state;
    }
    self->state_changed_.notify_all();
    if (state != AVAHI_CLIENT_FAILURE) return;
    // The daemon went away: what is still pending will never complete.
    const std::uint32_t status = from_avahi(avahi_client_errno(client));
    for (auto& [id, g] : self->groups_) {
      if (g->reported) continue;
      // Marked before the call, so a later event for the same group is ignored by on_group.
      g->reported = true;
      if (g->request.on_complete) g->request.on_complete(status, nullptr);
    }
    for (auto& [id, b] : self->browsers_) {
      if (b->ended) continue;
      b->ended = true;
      if (b->request.on_result) b->request.on_result(status, {});
    }
  }

  // Turns the first final state into the one on_complete call. Intermediate states, such as
  // registering, return without a trace. A name collision counts as a failure; no other name is
  // tried.
  static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    auto* entry = static_cast<Group*>(userdata);
    if (entry->reported) return;
    std::uint32_t status = DNS_SUCCESS;
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        status = DNS_ERROR_RCODE_YXDOMAIN;
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        status = from_avahi(avahi_client_errno(avahi_entry_group_get_client(group)));
        // The client's last error can read as OK even though the group failed. Without this line
        // the failure would be reported as a success.
        if (status == DNS_SUCCESS) status = DNS_ERROR_RCODE_SERVER_FAILURE;
        break;
      default:
        return;
    }
    entry->reported = true;
    entry->failed = status != DNS_SUCCESS;
    if (entry->request.on_complete) entry->request.on_complete(status, nullptr);
  }

  // Under the poll's lock, never inside a callback.
  void sweep_failed_groups() {
    // erase returns the next iterator, so the loop advances itself only when the entry is kept.
    for (auto it = groups_.begin(); it != groups_.end();) {
      if (it->second->failed) {
        avahi_entry_group_free(it->second->group);
        it = groups_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Only new services and a failure have an effect; removals and end-of-list events are passed
  // over. Since each interface is browsed, the same service may be reported more than once.
  static void on_browse(AvahiServiceBrowser* browser, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto* entry = static_cast<Browser*>(userdata);
    if (entry->ended || !entry->request.on_result) return;
    if (event == AVAHI_BROWSER_NEW && name != nullptr && type != nullptr && domain != nullptr) {
      DnsRecord record;
      record.name = entry->request.query_name;
      record.type = DNS_TYPE_PTR;
      // Joins the parts into a full instance name: "Printer", "_ipp._tcp" and "local" give
      // "Printer._ipp._tcp.local", the form that service_resolve takes apart again.
      record.ptr_target = utf8_to_utf16(std::string(name) + "." + type + "." + domain);
      entry->request.on_result(DNS_SUCCESS, {std::move(record)});
    } else if (event == AVAHI_BROWSER_FAILURE) {
      entry->ended = true;
      std::uint32_t status = from_avahi(avahi_client_errno(avahi_service_browser_get_client(browser)));
      if (status == DNS_SUCCESS) status = DNS_ERROR_RCODE_SERVER_FAILURE;
      entry->request.on_result(status, {});
    }
  }

  static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                         const char*, const char*, const char*, const char* host_name, const AvahiAddress* address,
                         uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    auto* entry = static_cast<Resolver*>(userdata);
    DnsServiceLinux* self = entry->owner;
    std::uint32_t status = DNS_SUCCESS;
    std::unique_ptr<DnsServiceInstance> instance;
    if (event == AVAHI_RESOLVER_FOUND) {
      instance = std::make_unique<DnsServiceInstance>();
      instance->instance_name = entry->request.query_name;
      if (host_name != nullptr) instance->host_name = utf8_to_utf16(host_name);
      if (address != nullptr && address->proto == AVAHI_PROTO_INET) {
        std::array<std::uint8_t, 4> ip{};
        std::memcpy(ip.data(), &address->data.ipv4.address, ip.size());
        instance->ip4 = ip;
      }
      instance->port = port;
      // Avahi marks an unspecified interface with a negative index, which would turn into a huge
      // number if cast directly.
      instance->interface_index = interface > 0 ? static_cast<std::uint32_t>(interface) : 0;
      // The list holds the pairs in the record's order.
      for (AvahiStringList* item = txt; item != nullptr; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        std::size_t size = 0;
        // On success the key and value are fresh allocations, released by avahi_free below. An
        // item that cannot be parsed is skipped, leaving the rest of the list to be read.
        if (avahi_string_list_get_pair(item, &key, &value, &size) < 0) continue;
        DnsServiceProperty property;
        property.key = utf8_to_utf16(key);
        // A null value means the item had no "=", which stays distinct from an empty value. The
        // explicit size keeps values with embedded zero bytes whole.
        if (value != nullptr) property.value = utf8_to_utf16(std::string_view(value, size));
        instance->properties.push_back(std::move(property));
        avahi_free(key);
        avahi_free(value);
      }
    } else {
      status = from_avahi(avahi_client_errno(avahi_service_resolver_get_client(resolver)));
      if (status == DNS_SUCCESS) status = DNS_ERROR_RCODE_SERVER_FAILURE;
    }
    // One answer per resolve: the request ends here.
    std::unique_ptr<Resolver> done;
    // Taking ownership here keeps the entry alive through the callback below, while a later cancel
    // already finds nothing and returns success.
    if (auto it = self->resolvers_.find(entry->id); it != self->resolvers_.end()) {
      done = std::move(it->second);
      self->resolvers_.erase(it);
    }
    // Freed before on_complete is called, so no further event can reach an entry that is about to
    // be destroyed.
    avahi_service_resolver_free(resolver);
    if (done && done->request.on_complete) done->request.on_complete(status, std::move(instance));
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  AvahiClientState state_ = AVAHI_CLIENT_CONNECTING;

  // Under the poll's lock.
  std::uint64_t next_id_ = 1;
  // The three maps draw their keys from the same counter, so an id handed out for one kind of
  // request is not found in the other maps.
  std::map<std::uint64_t, std::unique_ptr<Group>> groups_;
  std::map<std::uint64_t, std::unique_ptr<Browser>> browsers_;
  std::map<std::uint64_t, std::unique_ptr<Resolver>> resolvers_;
};

}  // namespace

// When open fails, dropping the shared_ptr runs the destructor, which releases whatever had been
// created.
std::shared_ptr<DnsServiceApi> open_dns_service_linux(std::chrono::nanoseconds wait_running) {
  auto service = std::make_shared<DnsServiceLinux>();
  if (!service->open(wait_running)) return nullptr;
  return service;
}

}  // namespace lumaro::platform::dns_service::linux
