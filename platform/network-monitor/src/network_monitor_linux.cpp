#include "lumaro/platform/network_monitor_linux.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "lumaro/base/unique_fd.h"

namespace lumaro::platform::network_monitor::linux {

std::vector<ConnectedNetwork> networks_from(std::span<const LinkFacts> links, std::span<const AddressFacts> addresses,
                                            std::span<const RouteFacts> routes) {
  std::vector<ConnectedNetwork> networks;
  for (const LinkFacts& link : links) {
    if (!link.up || !link.carrier || link.loopback) continue;
    const auto has_address = [&](int family) {
      return std::ranges::any_of(addresses, [&](const AddressFacts& a) { return a.index == link.index && a.family == family; });
    };
    const auto has_route = [&](int family) {
      return std::ranges::any_of(routes, [&](const RouteFacts& r) { return r.index == link.index && r.family == family; });
    };
    std::uint32_t connectivity = 0;
    if (has_address(AF_INET)) {
      connectivity |= NLM_CONNECTIVITY_IPV4_LOCALNETWORK;
      if (has_route(AF_INET)) connectivity |= NLM_CONNECTIVITY_IPV4_INTERNET;
    }
    if (has_address(AF_INET6)) {
      connectivity |= NLM_CONNECTIVITY_IPV6_LOCALNETWORK;
      if (has_route(AF_INET6)) connectivity |= NLM_CONNECTIVITY_IPV6_INTERNET;
    }
    if (connectivity == 0) continue;
    networks.push_back(ConnectedNetwork{link.name, NLM_NETWORK_CATEGORY_PUBLIC, connectivity});
  }
  return networks;
}

namespace {

base::TextError system_error(std::string_view call) {
  const int code = errno;
  return base::TextError{fmt::format("{} failed: {} (os error {})", call, std::strerror(code), code)};
}

// IFF_LOWER_UP of <linux/if.h>, which cannot be included beside <net/if.h>.
constexpr unsigned LINK_LOWER_UP = 1u << 16;

using MessageHandler = std::function<void(const nlmsghdr&)>;

// Sends one dump request and hands every answer to `handle` until the dump is done.
std::expected<void, base::TextError> dump(int fd, std::uint16_t type, std::uint8_t family, std::uint32_t sequence,
                                          const MessageHandler& handle) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.body.rtgen_family = family;
  if (::send(fd, &request, sizeof request, 0) < 0) return std::unexpected(system_error("send"));
  alignas(nlmsghdr) std::array<char, 32768> buffer{};
  while (true) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("recv"));
    }
    int left = static_cast<int>(n);
    // NLMSG_OK, without its comparison of the unsigned length with the signed rest.
    const auto whole = [&left](const nlmsghdr* header) {
      return left >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
             header->nlmsg_len <= static_cast<unsigned>(left);
    };
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); whole(header); header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_seq != sequence) continue;
      if (header->nlmsg_type == NLMSG_DONE) return {};
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        errno = -error->error;
        return std::unexpected(system_error("netlink dump"));
      }
      handle(*header);
    }
    if (n == 0) return std::unexpected(base::TextError{"netlink dump ended early"});
  }
}

void read_link(const nlmsghdr& header, std::vector<LinkFacts>& links) {
  if (header.nlmsg_type != RTM_NEWLINK) return;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&header));
  LinkFacts link{info->ifi_index, {}, (info->ifi_flags & IFF_UP) != 0, (info->ifi_flags & LINK_LOWER_UP) != 0,
                 (info->ifi_flags & IFF_LOOPBACK) != 0};
  int length = static_cast<int>(IFLA_PAYLOAD(&header));
  for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    if (a->rta_type == IFLA_IFNAME) {
      const char* name = static_cast<const char*>(RTA_DATA(a));
      link.name.assign(name, ::strnlen(name, RTA_PAYLOAD(a)));
    }
  }
  links.push_back(std::move(link));
}

void read_address(const nlmsghdr& header, std::vector<AddressFacts>& addresses) {
  if (header.nlmsg_type != RTM_NEWADDR) return;
  const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&header));
  if (info->ifa_scope != RT_SCOPE_UNIVERSE) return;
  if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
  addresses.push_back(AddressFacts{static_cast<int>(info->ifa_index), info->ifa_family});
}

void read_route(const nlmsghdr& header, std::vector<RouteFacts>& routes) {
  if (header.nlmsg_type != RTM_NEWROUTE) return;
  const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(&header));
  if (info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST) return;
  int length = static_cast<int>(RTM_PAYLOAD(&header));
  std::uint32_t table = info->rtm_table;
  std::optional<int> oif;
  std::vector<int> hops;
  for (const rtattr* a = RTM_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    if (a->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(a), sizeof table);
    if (a->rta_type == RTA_OIF) {
      int index = 0;
      std::memcpy(&index, RTA_DATA(a), sizeof index);
      oif = index;
    }
    if (a->rta_type == RTA_MULTIPATH) {
      const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(a));
      int left = static_cast<int>(RTA_PAYLOAD(a));
      while (left >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) && hop->rtnh_len <= left) {
        hops.push_back(hop->rtnh_ifindex);
        left -= RTNH_ALIGN(hop->rtnh_len);
        hop = RTNH_NEXT(hop);
      }
    }
  }
  if (table != RT_TABLE_MAIN) return;
  if (oif) hops.push_back(*oif);
  for (int index : hops) routes.push_back(RouteFacts{index, info->rtm_family});
}

class LinuxNetworkMonitor final : public NetworkMonitor {
 public:
  std::expected<std::vector<ConnectedNetwork>, base::TextError> connected_networks() override {
    base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.valid()) return std::unexpected(system_error("socket"));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      return std::unexpected(system_error("bind"));
    }
    std::vector<LinkFacts> links;
    std::vector<AddressFacts> addresses;
    std::vector<RouteFacts> routes;
    if (auto r = dump(fd.get(), RTM_GETLINK, AF_UNSPEC, ++sequence_, [&](const nlmsghdr& h) { read_link(h, links); });
        !r) {
      return std::unexpected(r.error());
    }
    if (auto r = dump(fd.get(), RTM_GETADDR, AF_UNSPEC, ++sequence_,
                      [&](const nlmsghdr& h) { read_address(h, addresses); });
        !r) {
      return std::unexpected(r.error());
    }
    if (auto r = dump(fd.get(), RTM_GETROUTE, AF_UNSPEC, ++sequence_, [&](const nlmsghdr& h) { read_route(h, routes); });
        !r) {
      return std::unexpected(r.error());
    }
    return networks_from(links, addresses, routes);
  }

 private:
  std::uint32_t sequence_ = 0;
};

}  // namespace

std::unique_ptr<NetworkMonitor> make_linux_network_monitor() { return std::make_unique<LinuxNetworkMonitor>(); }

}  // namespace lumaro::platform::network_monitor::linux
