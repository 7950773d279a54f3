/*
 * Keeps a simulated USB bus in a text file under a root directory and serves it as a USB context.
 * Plugging and unplugging rewrite the file, one line per phone, under a file lock;
 * SimRootUsbContext reads it again at each list_devices and changes its set of SimAndroidPhone
 * objects to match. A phone with an app port also gets a loopback TCP listener, whose connections
 * are pumped to and from the far end of its accessory, so that a program on a socket plays the
 * device app.
 */
#include "lumaro/platform/usb_sim_root.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "lumaro/base/socket_io.h"
#include "lumaro/base/thread.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/platform/sim_computer_root_files.h"
#include "lumaro/usb_host/usb_serial.h"

namespace lumaro::platform::usb::sim {

namespace {

constexpr std::size_t MAX_STATE_BYTES = 1 << 16;
// Bounds how long an idle socket thread takes to notice a stop request.
constexpr int POLL_SLICE_MS = 50;

std::string errno_text() { return std::strerror(errno); }

// The whole text must be digits within the range: an empty text, "12x" and "-1" give nullopt, and
// so does 128 against a maximum of 127. The range check on the wide value comes before the cast,
// so nothing is cut off.
template <class T>
std::optional<T> number(std::string_view text, T min, T max) {
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
  return static_cast<T>(value);
}

std::expected<SimBusPhone, std::string> parse_line(std::string_view line) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < line.size();) {
    // With no further space the word runs to the end of the line. Repeated spaces give empty
    // words, which are skipped.
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  if (words.empty() || words.front() != "android") return std::unexpected(std::string("not an android line"));
  SimBusPhone phone;
  bool has_serial = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    // Splits at the first equals sign, so a value may contain more of them. If a key is repeated,
    // the last value counts.
    const auto eq = words[i].find('=');
    if (eq == std::string_view::npos) return std::unexpected(fmt::format("`{}` is not key=value", words[i]));
    const std::string_view key = words[i].substr(0, eq);
    const std::string_view value = words[i].substr(eq + 1);
    bool ok = false;
    if (key == "serial") {
      // Taken as it stands: a serial with surrounding blanks would not survive the line.
      auto serial = usb_host::check_usb_serial(value);
      ok = serial && *serial == value;
      if (ok) phone.serial = std::move(*serial);
      has_serial = has_serial || ok;
    } else if (key == "port") {
      auto n = number<std::uint8_t>(value, 1, 127);
      ok = n.has_value();
      phone.port = n.value_or(phone.port);
    } else if (key == "app" || key == "version") {
      auto n = number<std::uint16_t>(value, 0, 65535);
      ok = n.has_value();
      (key == "app" ? phone.app_port : phone.version) = n.value_or(0);
    } else {
      return std::unexpected(fmt::format("unknown key `{}`", key));
    }
    if (!ok) return std::unexpected(fmt::format("bad {} `{}`", key, value));
  }
  if (!has_serial) return std::unexpected(std::string("no serial"));
  return phone;
}

std::expected<std::string, std::string> read_text(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing file is an empty bus, not an error, so a fresh root needs no setup.
    if (errno == ENOENT) return std::string();
    return std::unexpected(fmt::format("cannot read {}: {}", path, errno_text()));
  }
  // Afterwards errno alone tells a failed read from a file over the size limit, so an older value
  // must be cleared first.
  errno = 0;
  auto text = ::lumaro::platform::sim::read_root_file(fd.get(), MAX_STATE_BYTES);
  if (!text && errno != 0) return std::unexpected(fmt::format("cannot read {}: {}", path, errno_text()));
  if (!text) return std::unexpected(fmt::format("{} is too large", path));
  return std::move(*text);
}

// The bus's lock, held while the state file is read and replaced.
class BusLock {
 public:
  // Waits until no other holder is left. The lock has a file of its own, created on demand, so it
  // works before any state file exists. Callers must look at error() before they touch the bus;
  // reading through sync or read_sim_bus alone takes no lock.
  explicit BusLock(const std::string& root) {
    const std::string path = root + "/" + std::string(SIM_USB_LOCK_FILE);
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
      error_ = fmt::format("cannot make {}: {}", root, errno_text());
      return;
    }
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd_.valid()) {
      error_ = fmt::format("cannot open {}: {}", path, errno_text());
      return;
    }
    // A signal may interrupt the wait for the lock, which is then started again.
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~BusLock() {
    if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
  }
  const std::string& error() const { return error_; }

 private:
  base::UniqueFd fd_;
  std::string error_;
};

std::expected<void, std::string> write_bus(const std::string& root, const std::vector<SimBusPhone>& phones) {
  std::string text;
  for (const auto& phone : phones) text += sim_bus_line(phone) + "\n";
  const std::string path = root + "/" + std::string(SIM_USB_STATE_FILE);
  if (!::lumaro::platform::sim::replace_root_file(path, text)) {
    return std::unexpected(fmt::format("cannot replace {}: {}", path, errno_text()));
  }
  return {};
}

}  // namespace

std::string sim_bus_line(const SimBusPhone& phone) {
  return fmt::format("android serial={} port={} app={} version={}", phone.serial, phone.port, phone.app_port,
                     phone.version);
}

// One bad line rejects the whole text, so a caller never acts on half a bus. Empty lines are
// skipped but counted, which keeps the line number in the error true to the file.
std::expected<std::vector<SimBusPhone>, std::string> parse_sim_bus(std::string_view text) {
  std::vector<SimBusPhone> phones;
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (line.empty()) continue;
    auto phone = parse_line(line);
    if (!phone) return std::unexpected(fmt::format("{} line {}: {}", SIM_USB_STATE_FILE, number, phone.error()));
    phones.push_back(std::move(*phone));
  }
  return phones;
}

std::expected<std::vector<SimBusPhone>, std::string> read_sim_bus(const std::string& root) {
  auto text = read_text(root + "/" + std::string(SIM_USB_STATE_FILE));
  if (!text) return std::unexpected(text.error());
  return parse_sim_bus(*text);
}

std::expected<void, std::string> plug_sim_phone(const std::string& root, const SimBusPhone& phone) {
  // The line is written and parsed back before anything is touched, so a value the reader would
  // refuse, such as port 0 or 200, does not reach the file.
  if (auto line = parse_line(sim_bus_line(phone)); !line) return std::unexpected(line.error());
  BusLock lock(root);
  if (!lock.error().empty()) return std::unexpected(lock.error());
  auto phones = read_sim_bus(root);
  if (!phones) return std::unexpected(phones.error());
  // The phone's old entry goes first. Plugging the same serial again thus replaces it, and the
  // port check below does not trip over the phone itself.
  std::erase_if(*phones, [&](const SimBusPhone& p) { return p.serial == phone.serial; });
  for (const auto& p : *phones) {
    if (p.port == phone.port) return std::unexpected(fmt::format("port {} holds {}", phone.port, p.serial));
  }
  phones->push_back(phone);
  return write_bus(root, *phones);
}

std::expected<bool, std::string> unplug_sim_phone(const std::string& root, std::string_view serial) {
  BusLock lock(root);
  if (!lock.error().empty()) return std::unexpected(lock.error());
  auto phones = read_sim_bus(root);
  if (!phones) return std::unexpected(phones.error());
  // An unknown serial gives false and leaves the file as it was.
  if (std::erase_if(*phones, [&](const SimBusPhone& p) { return p.serial == serial; }) == 0) return false;
  if (auto written = write_bus(root, *phones); !written) return std::unexpected(written.error());
  return true;
}

// One phone of the bus with the listener of its app: each connection is pumped to and from the
// accessory's far end by two threads, joined before the next connection is taken.
struct SimRootUsbContext::Plugged {
  SimBusPhone line;
  std::unique_ptr<SimAndroidPhone> phone;
  // Declared last and so destroyed first: its destructor requests a stop and joins the thread
  // before the phone goes away.
  std::jthread listener;

  Plugged(std::shared_ptr<SimUsbContext> bus, SimBusPhone wanted) : line(std::move(wanted)) {
    SimPhoneScript script;
    script.serial = line.serial;
    script.port_chain = {line.port};
    // Steps of two leave room for the accessory, which takes the next number: port 1 gives 102 and
    // 103, port 2 gives 104 and 105.
    script.devinst = 100u + 2u * line.port;
    script.version = line.version;
    phone = std::make_unique<SimAndroidPhone>(std::move(bus), script);
    // An app port of 0 means a phone without a listener.
    if (line.app_port == 0) return;
    base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(line.app_port);
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), 4) != 0) {
      return;  // the phone stays plugged; its app cannot be reached
    }
    auto accessory = phone->accessory();
    // From now on the accessory keeps what the computer sends for its app.
    auto app = accessory->far_end();
    auto started = base::start_thread("sim-usb-app", [socket = std::move(socket), accessory, app](std::stop_token stop) {
      serve_app(socket.get(), *accessory, app, stop);
    });
    if (started) listener = std::move(*started);
  }

  static void serve_app(int listener, SimUsbDevice& accessory, const transport::MuxStream& app,
                        const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, POLL_SLICE_MS) <= 0) continue;
      base::UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) continue;
      // Drops what the computer sent before this connection, so the new app does not start with
      // bytes meant for an earlier one.
      accessory.drop_out();
      pump(connection.get(), app, stop);
    }
  }

  // Runs until either direction ends. The far end itself is not closed, because closing it is
  // final and the next connection uses it again.
  static void pump(int fd, const transport::MuxStream& app, const std::stop_token& stop) {
    std::atomic<bool> done{false};
    std::thread to_device([&] {
      base::prepare_current_thread();
      std::uint8_t buffer[16384];
      while (!done.load() && !stop.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, POLL_SLICE_MS) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0 || !app.writer->write_all(base::ByteView(buffer, static_cast<std::size_t>(n)))) break;
      }
      // Tells the other direction to stop; it sees this after its current read, which waits at
      // most 50 ms for data.
      done.store(true);
    });
    std::uint8_t buffer[16384];
    while (!done.load() && !stop.stop_requested()) {
      auto n = app.reader->read(buffer);
      if (!n) continue;  // nothing within the read's time-out
      if (*n == 0 || !base::send_all(fd, base::ByteView(buffer, *n))) break;
    }
    done.store(true);
    ::shutdown(fd, SHUT_RDWR);
    // The thread uses done and the other locals by reference, so it must be joined before they go
    // out of scope.
    to_device.join();
  }

  void unplug(SimUsbContext& bus) {
    // Assigning an empty jthread requests a stop and joins, so the app's thread has ended before
    // the devices are pulled.
    listener = {};
    for (const auto& device : {phone->phone(), phone->accessory()}) {
      // Both are pulled, as the phone may be in either shape. An accessory still waiting for its
      // listing is not found by remove, but once unplugged it is left out of the list.
      device->unplug();
      bus.remove(device);
    }
  }

  // Whether a handle of the phone or of its accessory is still open: its control requests would
  // still reach the phone's script.
  bool in_use() const { return phone->phone()->open_handles() > 0 || phone->accessory()->open_handles() > 0; }
};

SimRootUsbContext::SimRootUsbContext(std::string root) : root_(std::move(root)) {}

SimRootUsbContext::~SimRootUsbContext() {
  std::lock_guard lock(mutex_);
  for (auto& [serial, plugged] : plugged_) plugged->listener = {};
}

void SimRootUsbContext::sync() {
  auto text = read_text(root_ + "/" + std::string(SIM_USB_STATE_FILE));
  if (!text) return;  // the bus stays as last read
  std::lock_guard lock(mutex_);
  // Done before the text is compared, so that phones no longer in use are freed even when the bus
  // has not changed.
  std::erase_if(gone_, [](const std::unique_ptr<Plugged>& phone) { return !phone->in_use(); });
  if (*text == last_text_) return;
  auto phones = parse_sim_bus(*text);
  // A text that does not parse leaves the bus as it was. As last_text_ is not updated, the next
  // call tries again.
  if (!phones) return;
  last_text_ = std::move(*text);
  for (auto it = plugged_.begin(); it != plugged_.end();) {
    // The whole line must match. A phone moved from port 3 to port 4 is unplugged here and built
    // anew below.
    const bool kept = std::ranges::find(*phones, it->second->line) != phones->end();
    if (kept) {
      ++it;
      continue;
    }
    it->second->unplug(*bus_);
    // Kept alive while handles are open, since the control handler points into the
    // SimAndroidPhone.
    gone_.push_back(std::move(it->second));
    it = plugged_.erase(it);
  }
  // Runs after the removals, whose listeners are joined by then, so a new phone can take over the
  // app port of an old one.
  for (const auto& phone : *phones) {
    if (!plugged_.contains(phone.serial)) plugged_.emplace(phone.serial, std::make_unique<Plugged>(bus_, phone));
  }
}

std::expected<std::vector<UsbDeviceInfo>, UsbError> SimRootUsbContext::list_devices() {
  sync();
  return bus_->list_devices();
}

std::expected<std::unique_ptr<UsbDevice>, UsbError> SimRootUsbContext::open(const UsbDeviceInfo& device) {
  // The file is not read here, so a device is looked up on the bus as the last listing left it.
  return bus_->open(device);
}

}  // namespace lumaro::platform::usb::sim
