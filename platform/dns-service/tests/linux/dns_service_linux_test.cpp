// The Avahi layer against real daemons, all inside a network namespace that this program makes
// for itself: loopback and a veth pair (10.77.0.1/24 and 10.77.0.2/24) that exist only there, a
// D-Bus system bus on a socket in a temporary folder, and an avahi-daemon that serves only the
// namespace's veth interface. Nothing reaches the computer's real interfaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/dns_sd/dns_sd.h"
#include "lumaro/dns_sd/service_record.h"
#include "lumaro/platform/dns_service_linux.h"
#include "lumaro/test_support/temp_folder.h"

extern char** environ;

namespace lumaro::platform::dns_service::linux {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* HOST_NAME = "lmtest-host";
constexpr const char* NAMESPACE_ADDRESS = "10.77.0.1";

std::optional<pid_t> spawn(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return std::nullopt;
  return pid;
}

int run(const std::vector<std::string>& args, const fs::path& log) {
  auto pid = spawn(args, log);
  if (!pid) return -1;
  int status = 0;
  if (::waitpid(*pid, &status, 0) != *pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(std::optional<pid_t>& pid) {
  if (!pid) return;
  ::kill(*pid, SIGTERM);
  int status = 0;
  const auto give_up = Clock::now() + 5s;
  while (::waitpid(*pid, &status, WNOHANG) == 0) {
    if (Clock::now() > give_up) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid.reset();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The namespace and its daemons, set up once for the whole program.
class AvahiNamespace {
 public:
  static AvahiNamespace& get() {
    static AvahiNamespace instance;
    return instance;
  }

  // Why the tests cannot run here (no namespace can be made); empty otherwise.
  const std::string& skip_reason() const { return skip_reason_; }
  // What went wrong setting up the daemons; empty when they run.
  const std::string& failure() const { return failure_; }
  const fs::path& dir() const { return dir_; }
  bool table_without_daemon() const { return table_without_daemon_; }

  ~AvahiNamespace() {
    stop(avahi_);
    stop(dbus_);
  }

 private:
  AvahiNamespace() {
    if (::geteuid() != 0) {
      skip_reason_ = "needs root to make a network namespace";
    } else if (::unshare(CLONE_NEWNET) != 0) {
      skip_reason_ = std::string("cannot make a network namespace (no CAP_SYS_ADMIN?): ") + std::strerror(errno);
    } else {
      failure_ = set_up();
    }
  }

  // Runs inside the new network namespace.
  std::string set_up() {
    try {
      folder_.emplace("lm-avahi");
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    dir_ = folder_->path();
    const fs::path log = dir_ / "setup.log";

    // Every link below lives in the new namespace only.
    const std::vector<std::vector<std::string>> links = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "lmveth0", "type", "veth", "peer", "name", "lmveth1"},
        {"ip", "addr", "add", "10.77.0.1/24", "dev", "lmveth0"},
        {"ip", "addr", "add", "10.77.0.2/24", "dev", "lmveth1"},
        {"ip", "link", "set", "lmveth0", "up"},
        {"ip", "link", "set", "lmveth1", "up"},
    };
    for (const auto& command : links) {
      if (run(command, log) != 0) return "cannot set up the namespace's links: " + read_file(log);
    }

    const fs::path bus = dir_ / "system_bus_socket";
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>unix:path=" << bus.string() << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    dbus_ = spawn({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile",
                   "--nosyslog"},
                  dir_ / "dbus.log");
    if (!dbus_) return "cannot start dbus-daemon";
    const auto bus_deadline = Clock::now() + 10s;
    while (!fs::exists(bus) && Clock::now() < bus_deadline) std::this_thread::sleep_for(10ms);
    if (!fs::exists(bus)) return "dbus-daemon did not open its socket: " + read_file(dir_ / "dbus.log");
    // The bus library reads the address once per process, so it is set once, here.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus.string()).c_str(), 1);
    // A bus without the daemon on it: the system has no DNS service functions.
    table_without_daemon_ = open_dns_service_linux(200ms) != nullptr;

    std::ofstream(dir_ / "avahi-daemon.conf") << "[server]\n"
                                                 "host-name=" << HOST_NAME << "\n"
                                                 "domain-name=local\n"
                                                 "use-ipv4=yes\n"
                                                 "use-ipv6=no\n"
                                                 "allow-interfaces=lmveth0\n"
                                                 "enable-dbus=yes\n"
                                                 "[wide-area]\n"
                                                 "enable-wide-area=no\n"
                                                 "[publish]\n"
                                                 "publish-addresses=yes\n"
                                                 "publish-hinfo=no\n"
                                                 "publish-workstation=no\n"
                                                 "publish-domain=no\n"
                                                 "[reflector]\n"
                                                 "enable-reflector=no\n";
    // A mount namespace of its own gives the daemon an empty /run (pid file, socket) and no
    // static services, so it never meets another daemon's files.
    const std::string script =
        "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /etc/avahi/services && "
        "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f " +
        (dir_ / "avahi-daemon.conf").string();
    avahi_ = spawn({"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script}, dir_ / "avahi.log");
    if (!avahi_) return "cannot start avahi-daemon";
    return {};
  }

  std::string skip_reason_;
  std::string failure_;
  std::optional<test_support::TempFolder> folder_;  // removed after the daemons stop
  fs::path dir_;
  std::optional<pid_t> dbus_;
  std::optional<pid_t> avahi_;
  bool table_without_daemon_ = true;
};

// The layer once the daemon answers on the bus (it needs a moment after it starts).
std::shared_ptr<dns_sd::DnsServiceApi> open_layer() {
  const auto give_up = Clock::now() + 20s;
  while (Clock::now() < give_up) {
    if (auto api = open_dns_service_linux(5s)) return api;
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

dns_sd::DnsSdOptions options() {
  dns_sd::DnsSdOptions o;
  o.computer_name = [] { return std::string(HOST_NAME); };
  return o;
}

class DnsServiceLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const AvahiNamespace& ns = AvahiNamespace::get();
    if (!ns.skip_reason().empty()) GTEST_SKIP() << ns.skip_reason();
    ASSERT_TRUE(ns.failure().empty()) << ns.failure();
  }
  void TearDown() override {
    if (HasFailure() && !AvahiNamespace::get().dir().empty()) {
      std::cerr << "avahi-daemon said:\n" << read_file(AvahiNamespace::get().dir() / "avahi.log") << "\n";
    }
  }
};

const dns_sd::BrowsedService* find_label(const std::vector<dns_sd::BrowsedService>& found, std::string_view label) {
  for (const auto& s : found) {
    if (s.label == label) return &s;
  }
  return nullptr;
}

// A legacy unicast DNS question (from an ephemeral port) to the daemon inside the namespace:
// the TXT data of `name` as it goes out on the wire.
std::optional<base::Bytes> query_txt(const std::string& name) {
  base::Bytes q;
  base::ByteWriter w(q);
  w.u16(0x4c4d).u16(0).u16(1).u16(0).u16(0).u16(0);
  // The instance label holds no dot; the rest splits at dots.
  const std::size_t first = name.find("._");
  std::vector<std::string> labels{name.substr(0, first)};
  std::string rest = name.substr(first + 1);
  while (!rest.empty()) {
    const std::size_t dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    rest = dot == std::string::npos ? std::string{} : rest.substr(dot + 1);
  }
  for (const std::string& l : labels) w.u8(static_cast<std::uint8_t>(l.size())).text(l);
  w.u8(0).u16(16).u16(1);

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  ::inet_pton(AF_INET, NAMESPACE_ADDRESS, &to.sin_addr);
  timeval tv{0, 300000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::optional<base::Bytes> out;
  for (int attempt = 0; attempt < 10 && !out; ++attempt) {
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    base::Bytes answer(9000);
    const ssize_t n = ::recv(fd, answer.data(), answer.size(), 0);
    if (n < 12) continue;
    answer.resize(static_cast<std::size_t>(n));
    base::ByteReader r(answer);
    const auto skip_name = [&]() -> bool {
      while (true) {
        auto len = r.u8();
        if (!len) return false;
        if (*len == 0) return true;
        if ((*len & 0xC0) == 0xC0) return r.u8().has_value();
        if (!r.bytes(*len)) return false;
      }
    };
    (void)r.u16();
    (void)r.u16();
    const auto qd = r.u16();
    const auto an = r.u16();
    (void)r.u16();
    (void)r.u16();
    if (!qd || !an) continue;
    for (int i = 0; i < *qd; ++i) {
      if (!skip_name() || !r.u16() || !r.u16()) break;
    }
    for (int i = 0; i < *an && !out; ++i) {
      if (!skip_name()) break;
      const auto type = r.u16();
      (void)r.u16();
      (void)r.u32();
      const auto length = r.u16();
      if (!type || !length) break;
      auto data = r.bytes(*length);
      if (!data) break;
      if (*type == 16) out = base::Bytes(data->begin(), data->end());
    }
  }
  ::close(fd);
  return out;
}

TEST_F(DnsServiceLinuxTest, WithoutADaemonOnTheBusThereIsNoTable) {
  // Tried while the bus ran but before avahi-daemon was started.
  EXPECT_FALSE(AvahiNamespace::get().table_without_daemon());
}

TEST_F(DnsServiceLinuxTest, RegistersTheHostAndBrowsesADevice) {
  auto host_api = open_layer();
  ASSERT_NE(host_api, nullptr) << "avahi-daemon never came up";
  auto host = dns_sd::open_dns_sd(host_api, options());
  auto host_registration = host->register_service(dns_sd::host_service_record(0xff, "Office.PC", 0, 47802));
  ASSERT_TRUE(host_registration) << host_registration.error().text();

  // The device is another program on the network: a client of its own.
  auto device_api = open_layer();
  ASSERT_NE(device_api, nullptr);
  auto device = dns_sd::open_dns_sd(device_api, options());
  auto device_registration = device->register_service(
      dns_sd::ServiceRecord{"Tab S9", {{"model", "SM-X710"}, {"empty", ""}}, std::string(dns_sd::DEVICE_SERVICE_TYPE), 47803});
  ASSERT_TRUE(device_registration) << device_registration.error().text();

  auto devices = host->browse(dns_sd::DEVICE_SERVICE_TYPE, 3s);
  ASSERT_TRUE(devices) << devices.error().text();
  const dns_sd::BrowsedService* tab = find_label(*devices, "Tab S9");
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->address.to_string(), std::string(NAMESPACE_ADDRESS) + ":47803");
  EXPECT_EQ(tab->txt, (std::vector<dns_sd::TxtPair>{{"model", "SM-X710"}, {"empty", ""}}));
  EXPECT_EQ(find_label(*devices, "Office PC"), nullptr);

  auto hosts = device->browse(dns_sd::HOST_SERVICE_TYPE, 3s);
  ASSERT_TRUE(hosts) << hosts.error().text();
  const dns_sd::BrowsedService* office = find_label(*hosts, "Office PC");
  ASSERT_NE(office, nullptr);
  EXPECT_EQ(office->address.to_string(), std::string(NAMESPACE_ADDRESS) + ":47802");
  EXPECT_EQ(office->txt, dns_sd::host_txt_pairs(0xff, "Office.PC", 0));

  // Withdrawn, the device is no longer found.
  device_registration->reset();
  auto after = host->browse(dns_sd::DEVICE_SERVICE_TYPE, 2s);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(find_label(*after, "Tab S9"), nullptr);
}

TEST_F(DnsServiceLinuxTest, TheHostTxtRecordGoesOutWithTheExactBytes) {
  auto api = open_layer();
  ASSERT_NE(api, nullptr);
  auto dns = dns_sd::open_dns_sd(api, options());
  const dns_sd::ServiceRecord record = dns_sd::host_service_record(0x0123456789abcdefULL, "Office", 0, 47802);
  auto registration = dns->register_service(record);
  ASSERT_TRUE(registration) << registration.error().text();

  const auto on_wire = query_txt(dns_sd::service_instance_name(record));
  ASSERT_TRUE(on_wire) << "the daemon did not answer the TXT question";
  EXPECT_EQ(*on_wire, *dns_sd::txt_record_data(record.txt));
}

TEST_F(DnsServiceLinuxTest, TheDaemonsRefusalIsReported) {
  auto api = open_layer();
  ASSERT_NE(api, nullptr);
  auto dns = dns_sd::open_dns_sd(api, options());
  // A label above 63 bytes is no DNS label: the daemon refuses it at once.
  const std::string label(64, 'a');
  auto refused = dns->register_service(dns_sd::ServiceRecord{label, {}, std::string(dns_sd::HOST_SERVICE_TYPE), 47802});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "DnsServiceRegister refused " + label + "._lumaroapp._udp.local (error 87)");
}

TEST_F(DnsServiceLinuxTest, ATakenNameIsReportedAsTaken) {
  auto first_api = open_layer();
  auto second_api = open_layer();
  ASSERT_NE(first_api, nullptr);
  ASSERT_NE(second_api, nullptr);
  const dns_sd::ServiceRecord record = dns_sd::host_service_record(1, "Twin", 0, 47802);
  auto first = dns_sd::open_dns_sd(first_api, options())->register_service(record);
  ASSERT_TRUE(first) << first.error().text();
  // The same name with other data (another port): the name is taken. Identical records would not
  // conflict in multicast DNS.
  dns_sd::ServiceRecord other = record;
  other.port = 47803;
  auto second = dns_sd::open_dns_sd(second_api, options())->register_service(other);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("Twin._lumaroapp._udp.local"), std::string::npos) << second.error().text();
  EXPECT_NE(second.error().text().find("(error 9007)"), std::string::npos) << second.error().text();
}

}  // namespace
}  // namespace lumaro::platform::dns_service::linux
