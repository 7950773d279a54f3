/*
 * Keeps a live table of the devices the usbmux service reports on USB and, on request, opens a
 * stream to a port on one of them. One thread runs UsbmuxWatcherLoop::pass over and over: it opens
 * or reads the long-lived Listen connection, turns its events into table entries, takes queued
 * requests and makes the connect attempts that are due. Table and buffer belong to that thread,
 * while UsbmuxRequests is the mutex-guarded way in for other threads. Results leave through the
 * callbacks, on the watcher thread. The UsbmuxWatcher object owns the thread, and its destructor
 * stops and joins it.
 */
#include "lumaro/usbmux/usbmux_watcher.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "lumaro/host_core/client_connection.h"
#include "lumaro/transport/discovery.h"

namespace lumaro::usbmux {
namespace {

using namespace std::chrono_literals;
using host_core::Duration;
using host_core::Instant;

constexpr Duration IDLE_SLEEP = 100ms;
// Set on the watch socket once Listen is accepted. It bounds how long a quiet connection holds up
// a pass, and so how late a stop or a request is noticed.
constexpr Duration WATCH_READ_TIMEOUT = 100ms;
// The most that one pass reads. A longer message gathers in buffer_ over several passes.
constexpr std::size_t RECEIVE_CHUNK = 4096;
constexpr std::uint32_t LISTEN_REQUEST_TAG = LISTEN_TAG;
constexpr std::uint32_t CONNECT_REQUEST_TAG = CONNECT_TAG;

std::string errno_text(int code) { return transport::StreamError::from_errno(code).text(); }

// Reads and writes on a socket it borrows, with the socket's own time-outs; with a deadline,
// every read first waits in poll for what is left of it, so that an answer that trickles in byte
// by byte still ends when the deadline passes (ETIMEDOUT), without changing the socket's options.
class SocketConnection final : public transport::StreamReader, public transport::StreamWriter {
 public:
  // Without a deadline, a read blocks for as long as the socket's SO_RCVTIMEO allows. The
  // descriptor is borrowed and must stay open while this object is in use.
  explicit SocketConnection(int fd, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt)
      : fd_(fd), deadline_(deadline) {}
  transport::StreamReadResult read(std::span<std::uint8_t> buffer) override {
    // Goes round again after a signal or a false wake-up. With a deadline, each round works out
    // the remaining time afresh, so retries cannot stretch the total.
    for (;;) {
      if (deadline_) {
        const int ready = wait_readable();
        if (ready == 0) return std::unexpected(transport::StreamError::from_errno(ETIMEDOUT));
        if (ready < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(transport::StreamError::from_errno(errno));
        }
      }
      // poll can report input that is gone by the time recv runs. MSG_DONTWAIT keeps recv from
      // blocking past the deadline in that case.
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), deadline_ ? MSG_DONTWAIT : 0);
      // Zero bytes means that the peer has closed its side. It is passed on as a successful read
      // of 0, and the caller has to tell it from data.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (deadline_ && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // the deadline decides
      if (errno != EINTR) return std::unexpected(transport::StreamError::from_errno(errno));
    }
  }
  // Repeats send until all bytes are taken, since one call may accept only a part. The deadline
  // plays no role here: each send is bounded by the socket's SO_SNDTIMEO alone.
  std::expected<void, transport::StreamError> write_all(base::ByteView bytes) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, where the default
      // would be a SIGPIPE that ends the process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(transport::StreamError::from_errno(errno));
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  // Waits for input until the deadline: poll's answer (0 once nothing is left of it).
  int wait_readable() const {
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms. Rounding down would give 0 and
    // report a time-out before the deadline had passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd_, POLLIN, 0};
    // The cap of 2^30 ms, about 12 days, keeps the 64-bit count inside the int that poll takes.
    return ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
  }

  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Splits the duration into whole seconds and the microseconds left over: 2.5 s is 2500000 us and
// becomes {2, 500000}. For these socket options {0, 0} means no time-out at all.
std::expected<void, std::string> set_timeout(int fd, int option, Duration timeout) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> set_timeouts(int fd, Duration timeout) {
  if (auto r = set_timeout(fd, SO_RCVTIMEO, timeout); !r) return r;
  return set_timeout(fd, SO_SNDTIMEO, timeout);
}

// connect wants the size of the address type in use, not of the whole sockaddr_storage. Families
// other than AF_INET6 are given the IPv4 size.
socklen_t address_length(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A blocking TCP connection to `address`, or the I/O error's text (ETIMEDOUT after `timeout`).
std::expected<base::UniqueFd, std::string> connect_tcp(const sockaddr_storage& address, Duration timeout) {
  // Non-blocking for the connect only, so that poll can limit the wait to the caller's timeout.
  // UniqueFd closes the socket on each early return below.
  base::UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(errno_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), address_length(address)) != 0) {
    // EINPROGRESS means that the connect goes on in the background; other errors are final.
    if (errno != EINPROGRESS) return std::unexpected(errno_text(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, 1 << 30)));
    if (ready < 0) return std::unexpected(errno_text(errno));
    if (ready == 0) return std::unexpected(errno_text(ETIMEDOUT));
    int error = 0;
    socklen_t len = sizeof error;
    // A failed connect also makes the socket writable, so poll's answer proves nothing yet.
    // SO_ERROR tells success (0) from, for example, a refused connection.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return std::unexpected(errno_text(errno));
    if (error != 0) return std::unexpected(errno_text(error));
  }
  // Back to blocking mode, because SO_RCVTIMEO and SO_SNDTIMEO have no effect on a non-blocking
  // socket and the plain reads and writes later on depend on them.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno_text(errno));
  return fd;
}

// Writes `request` and reads one answer on a fresh connection with `timeout` for each step: the
// whole answer must arrive within `timeout` of the write.
std::expected<UsbmuxMessage, UsbmuxError> exchange(int fd, const UsbmuxRequest& request, std::uint32_t tag,
                                                   Duration timeout) {
  if (auto r = set_timeouts(fd, timeout); !r) return std::unexpected(UsbmuxError::io(r.error()));
  SocketConnection writer(fd);
  if (auto w = write_request(writer, request, tag); !w) return std::unexpected(w.error());
  // The clock for the answer starts after the write has finished, so a slow write does not use up
  // the time meant for the answer.
  SocketConnection reader(fd, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  // read_message takes one frame and no more. For Listen this matters: device events sent right
  // behind the answer stay in the socket for receive() to find.
  return read_message(reader);
}

// Tells a quiet socket from a broken one: an expired SO_RCVTIMEO shows up as EAGAIN, which is no
// reason to drop the watch.
bool is_retry(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT; }

// The id that report() hands out and that take_requests() compares with, so both must build it
// here. device_name is the form with a space, used in log lines and as the stream's name.
std::string device_id_text(const std::string& udid) { return "usbmux:" + udid; }
std::string device_name(const std::string& udid) { return "usbmux " + udid; }

}  // namespace

sockaddr_storage UsbmuxSettings::default_service_address() {
  return transport::ipv4_socket_address(INADDR_LOOPBACK, USBMUX_SERVICE_PORT);
}

// Returns false once the queue is closed, so a caller learns that nobody will act on the id. Equal
// ids are queued as often as they are sent.
bool UsbmuxRequests::send(std::string id) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(id));
  return true;
}

// Never waits for a request: the watcher thread has to get back to its socket, so an empty queue
// is answered with nullopt.
std::optional<std::string> UsbmuxRequests::try_recv() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  std::string id = std::move(queue_.front());
  queue_.pop_front();
  return id;
}

// Drops what is still queued and makes later sends fail. A second call changes nothing, which lets
// both the thread and the destructor call it.
void UsbmuxRequests::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
}

// The initialisers of log_ and address_ read the members callbacks_ and settings_, as the
// parameters have been moved from; those members must therefore be declared first. next_retry_
// starts at the present time, so the first pass connects without delay.
UsbmuxWatcherLoop::UsbmuxWatcherLoop(UsbmuxSettings settings, UsbmuxCallbacks callbacks,
                                     std::shared_ptr<UsbmuxRequests> requests, host_core::MonotonicClock& clock)
    : settings_(std::move(settings)),
      callbacks_(std::move(callbacks)),
      log_(callbacks_.log ? callbacks_.log : base::null_line_sink()),
      requests_(std::move(requests)),
      clock_(clock),
      address_(host_core::socket_address_text(settings_.service_address)),
      next_retry_(clock.now()) {}

void UsbmuxWatcherLoop::idle() { clock_.sleep_until(host_core::saturating_add(clock_.now(), IDLE_SLEEP)); }

// One round of the loop. changed_ gathers what the steps did to the table, so that a pass makes at
// most one report, however many events it handled.
void UsbmuxWatcherLoop::pass() {
  changed_ = false;
  bool receive_now = watch_.valid();
  if (!watch_.valid()) {
    if (clock_.now() < next_retry_) {
      idle();
    } else if (auto opened = open_watch(); !opened) {
      // The same failure repeats at every retry, so it is logged only when its text differs from
      // the last one. An empty last_connect_error_ differs from any text, and a successful open
      // empties it.
      if (opened.error() != last_connect_error_) {
        log_.log("usbmux: no iPad or iPhone cable for now: {}; trying again every {} s", opened.error(),
                 USBMUX_RECONNECT_DELAY.count());
        last_connect_error_ = opened.error();
      }
      // Counted from the end of the attempt, which may itself have taken as long as the time-outs
      // allow.
      next_retry_ = clock_.now() + USBMUX_RECONNECT_DELAY;
      idle();
    } else {
      log_.log("usbmux: watching {} for iPads and iPhones on the cable", address_);
      last_connect_error_.reset();
      watch_ = std::move(*opened);
      // The new connection starts at a message boundary, so leftover bytes would spoil the
      // decoding. changed_ is set even with no device known, which gives the listener a first
      // report.
      buffer_.clear();
      changed_ = true;
      receive_now = true;
    }
  }
  if (receive_now) {
    // Reading comes before the requests, so that they are matched against the newest table. After
    // drop_watch the table is empty, and requests taken in this pass are logged as not on the
    // cable.
    if (auto error = receive()) drop_watch(*error);
  }
  take_requests();
  try_due();
  if (changed_) report();
}

// Opens a connection and turns it into an event source: once Listen is answered with USBMUX_OK,
// the service keeps sending device events on it. On failure the descriptor closes itself and the
// text goes to pass() for the log.
std::expected<base::UniqueFd, std::string> UsbmuxWatcherLoop::open_watch() {
  auto fd = connect_tcp(settings_.service_address, settings_.io_timeout);
  if (!fd) return std::unexpected(fmt::format("cannot reach Apple's usbmux service at {}: {}", address_, fd.error()));
  auto answer = exchange(fd->get(), UsbmuxRequest{UsbmuxRequest::Kind::Listen}, LISTEN_REQUEST_TAG,
                         settings_.io_timeout);
  if (!answer) return std::unexpected(fmt::format("the usbmux service did not answer: {}", answer.error().text()));
  // get_if gives null when the first message is some other kind of event, which counts as a
  // refusal just like a Result with another number.
  const auto* result = std::get_if<UsbmuxEvent::Result>(&answer->event.value);
  if (result == nullptr || result->number != USBMUX_OK) {
    return std::unexpected(fmt::format("the usbmux service refused to list devices ({})", answer->event.text()));
  }
  // Replaces the longer io_timeout that exchange() set for the handshake, so that one quiet read
  // cannot hold up requests and stopping for that long.
  if (auto r = set_timeout(fd->get(), SO_RCVTIMEO, WATCH_READ_TIMEOUT); !r) return std::unexpected(r.error());
  return std::move(*fd);
}

// Receives once and decodes what the buffer holds; the events are handled before a read or
// decode failure is answered (the read error wins when both exist).
std::optional<std::string> UsbmuxWatcherLoop::receive() {
  std::optional<std::string> read_error;
  std::array<std::uint8_t, RECEIVE_CHUNK> chunk{};
  SocketConnection connection(watch_.get());
  if (auto n = connection.read(chunk); !n) {
    if (!is_retry(n.error().code)) read_error = fmt::format("the usbmux connection failed: {}", n.error().text());
  } else if (*n == 0) {
    read_error = "the usbmux service closed the connection";
  } else {
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  std::optional<std::string> decode_error;
  std::vector<UsbmuxEvent> events;
  std::size_t offset = 0;
  // Takes whole messages off the front until one is incomplete or malformed. With one and a half
  // messages in the buffer, the first round moves offset to the end of the first, the second
  // stops, and the half stays for the next pass.
  for (;;) {
    auto decoded = decode_usbmux_message(base::ByteView(buffer_).subspan(offset));
    if (auto* message = std::get_if<UsbmuxMessage>(&decoded)) {
      offset += message->used;
      events.push_back(std::move(message->event));
    } else {
      if (auto* malformed = std::get_if<std::string>(&decoded)) {
        decode_error = UsbmuxError::malformed(*malformed).text();
      }
      break;
    }
  }
  // Removes the decoded bytes in one go after the loop. The events own their data, so they stay
  // valid when the buffer moves.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
  for (const UsbmuxEvent& event : events) handle(event);
  return read_error ? read_error : decode_error;
}

// Results and unknown messages fall through without effect. A device list only adds or replaces
// entries; a device missing from it is not removed.
void UsbmuxWatcherLoop::handle(const UsbmuxEvent& event) {
  if (const auto* attached = std::get_if<UsbmuxEvent::Attached>(&event.value)) {
    attach(attached->device);
  } else if (const auto* list = std::get_if<UsbmuxEvent::DeviceList>(&event.value)) {
    for (const UsbmuxDevice& device : list->devices) attach(device);
  } else if (const auto* detached = std::get_if<UsbmuxEvent::Detached>(&event.value)) {
    auto it = table_.find(detached->device_id);
    // Happens for a device that attach() left out because it was not on USB; without an entry
    // there is nothing to report.
    if (it == table_.end()) return;
    log_.log("usbmux: {} detached", device_name(it->second.device.udid));
    table_.erase(it);
    changed_ = true;
  }
}

void UsbmuxWatcherLoop::attach(const UsbmuxDevice& device) {
  // The table holds cable devices only. An entry with another connection type, or with none given,
  // is skipped.
  if (device.connection != "USB") return;
  log_.log("usbmux: {} attached ({})", device_name(device.udid), device_kind_name(device.product_id));
  // The key is the service's device number, not the udid. A repeated attach replaces the whole
  // entry, which also drops its problem text and a request still being tried.
  table_.insert_or_assign(device.device_id, Entry{device, std::nullopt, std::nullopt, Instant{}, false});
  changed_ = true;
}

// The device numbers belong to the lost connection, so the table goes with it, and so do pending
// requests. The listener is told only if there were devices to remove.
void UsbmuxWatcherLoop::drop_watch(const std::string& error) {
  log_.log("usbmux: {}; watching again in {} s", error, USBMUX_RECONNECT_DELAY.count());
  transport::shutdown_socket(watch_.get());
  watch_.reset();
  buffer_.clear();
  next_retry_ = clock_.now() + USBMUX_RECONNECT_DELAY;
  if (!table_.empty()) changed_ = true;
  table_.clear();
}

// Empties the queue without connecting; try_due() does that later in the same pass. A request for
// an absent device is dropped, not kept until it appears, and a repeated request starts the window
// anew.
void UsbmuxWatcherLoop::take_requests() {
  while (auto id = requests_->try_recv()) {
    auto it = table_.begin();
    while (it != table_.end() && device_id_text(it->second.device.udid) != *id) ++it;
    if (it == table_.end()) {
      log_.log("usbmux: {} is not on the cable; nothing to connect", *id);
      continue;
    }
    Entry& entry = it->second;
    // A new request wipes the old problem text, and a report is needed only if one was there.
    if (entry.problem) changed_ = true;
    entry.problem.reset();
    const Instant now = clock_.now();
    entry.deadline = host_core::saturating_add(now, settings_.request_window);
    // Due at once, so the first attempt is made in this pass.
    entry.next_try = now;
    entry.announced = false;
  }
}

// Makes one attempt on a connection of its own, because after USBMUX_OK that connection stops
// carrying usbmux messages and becomes the byte stream to the device's port. The outcome is that
// stream, Refused, or a text for any other failure.
UsbmuxWatcherLoop::ConnectOutcome UsbmuxWatcherLoop::connect_once(std::uint32_t device_id) {
  auto fd = connect_tcp(settings_.service_address, settings_.io_timeout);
  if (!fd) return fd.error();
  const UsbmuxRequest request{UsbmuxRequest::Kind::Connect, settings_.device_port, device_id};
  auto answer = exchange(fd->get(), request, CONNECT_REQUEST_TAG, settings_.io_timeout);
  if (!answer) return answer.error().text();
  const auto* result = std::get_if<UsbmuxEvent::Result>(&answer->event.value);
  if (result != nullptr && result->number == USBMUX_OK) {
    // release() gives up ownership so that fd's destructor does not close the socket now used by
    // the stream.
    auto stream = transport::socket_stream(fd->release());
    if (!stream) return stream.error().text();
    return std::move(*stream);
  }
  if (result != nullptr && result->number == USBMUX_BAD_DEVICE) return std::string("the device is no longer on the cable");
  // The one failure that try_due() repeats: the device is there but nothing listens on the port
  // yet. The others end the request.
  if (result != nullptr && result->number == USBMUX_CONNECTION_REFUSED) return Refused{};
  return fmt::format("the usbmux service answered {}", answer->event.text());
}

// Attempts run one after another on the watcher thread, so a slow one delays the events too. The
// ids are collected first and looked up again after each attempt, so no reference into the table
// is held across a blocking call.
void UsbmuxWatcherLoop::try_due() {
  std::vector<std::uint32_t> due;
  const Instant started = clock_.now();
  for (const auto& [id, entry] : table_) {
    if (entry.deadline && entry.next_try <= started) due.push_back(id);
  }
  for (std::uint32_t id : due) {
    ConnectOutcome outcome = connect_once(id);
    auto it = table_.find(id);
    if (it == table_.end()) continue;
    Entry& entry = it->second;
    const std::string name = device_name(entry.device.udid);
    // Taken after the attempt, so the retry interval runs from its end. With a 10 s window, a 3 s
    // interval and prompt refusals, tries fall at about 0, 3, 6, 9 and 12 s, and the last one
    // finds the window over.
    const Instant now = clock_.now();
    if (auto* stream = std::get_if<transport::MuxStream>(&outcome)) {
      entry.deadline.reset();
      log_.log("usbmux: {}: connected to the app", name);
      // The sink returns false when it does not take the stream. The problem text needs no reset
      // here, as take_requests() cleared it when the request came in.
      if (!callbacks_.stream_sink || !callbacks_.stream_sink(name, std::move(*stream))) {
        log_.line("usbmux: nobody takes streams any more; the stream is closed");
      }
    } else if (std::holds_alternative<Refused>(outcome)) {
      // Logged once for each request; the flag is cleared when the next request is taken.
      if (!entry.announced) {
        log_.log("usbmux: {}: nothing listens on port {} yet (the app is not open in front); trying again for {} s",
                 name, settings_.device_port,
                 std::chrono::duration_cast<std::chrono::seconds>(settings_.request_window).count());
        entry.announced = true;
      }
      if (now < *entry.deadline) {
        entry.next_try = host_core::saturating_add(now, settings_.retry_interval);
      } else {
        log_.log("usbmux: {}: {}", name, KIVO_NOT_OPEN);
        entry.deadline.reset();
        entry.problem = KIVO_NOT_OPEN;
        changed_ = true;
      }
    } else {
      // Neither a stream nor a refusal, so the variant holds the text. Trying stops at once, and
      // the text stays on the device's row until a new request or attach.
      const std::string& text = std::get<std::string>(outcome);
      log_.log("usbmux: {}: cannot connect: {}", name, text);
      entry.deadline.reset();
      entry.problem = text;
      changed_ = true;
    }
  }
}

// Sends the complete list each time, also when it is empty, so the listener can replace what it
// shows.
void UsbmuxWatcherLoop::report() {
  if (!callbacks_.on_devices) return;
  std::vector<UsbmuxDeviceRow> rows;
  for (const auto& [id, entry] : table_) {
    rows.push_back(UsbmuxDeviceRow{device_id_text(entry.device.udid), std::string(device_kind_name(entry.device.product_id)),
                                   device_name(entry.device.udid), entry.problem});
  }
  callbacks_.on_devices(rows);
}

void run_usbmux_watcher(UsbmuxSettings settings, UsbmuxCallbacks callbacks, std::shared_ptr<UsbmuxRequests> requests,
                        const std::atomic<bool>& stop, host_core::MonotonicClock& clock) {
  // requests is copied, not moved, because it is needed again after the loop. stop is looked at
  // between passes only.
  UsbmuxWatcherLoop loop(std::move(settings), std::move(callbacks), requests, clock);
  while (!stop.load()) loop.pass();
  requests->close();
}

std::expected<std::unique_ptr<UsbmuxWatcher>, base::ThreadStartError> UsbmuxWatcher::start(
    UsbmuxSettings settings, UsbmuxCallbacks callbacks, host_core::MonotonicClock& clock,
    std::shared_ptr<UsbmuxRequests> requests) {
  std::unique_ptr<UsbmuxWatcher> watcher(new UsbmuxWatcher());
  // A null argument keeps the queue that the watcher already has.
  if (requests) watcher->requests_ = std::move(requests);
  // The thread shares ownership of the queue and the stop flag, but holds the clock by reference,
  // so the clock must outlive it.
  auto thread = base::start_thread(
      "usbmux-watcher", [settings = std::move(settings), callbacks = std::move(callbacks),
                         requests = watcher->requests_, stop = watcher->stop_, &clock]() mutable {
        run_usbmux_watcher(std::move(settings), std::move(callbacks), requests, *stop, clock);
      });
  // Returning here destroys the watcher, whose destructor closes the queue, including one passed
  // in by the caller.
  if (!thread) return std::unexpected(thread.error());
  watcher->thread_ = std::move(*thread);
  return watcher;
}

// The flag must be set before the join, or the loop would never end. The join waits for the
// current pass, with any connect attempt in it. The close matters when no thread was started.
UsbmuxWatcher::~UsbmuxWatcher() {
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
  requests_->close();
}

std::expected<std::unique_ptr<UsbmuxWatcher>, std::string> start_usbmux_watcher(
    const UsbmuxSettings& settings, std::shared_ptr<host_core::CableClientChannel> clients, base::LineSink log,
    std::function<void(const std::vector<UsbmuxDeviceRow>&)> on_devices, std::shared_ptr<UsbmuxRequests> requests) {
  UsbmuxCallbacks callbacks;
  callbacks.log = std::move(log);
  callbacks.on_devices = std::move(on_devices);
  // Wraps a stream as a USB client connection and passes it to the channel. With a null channel,
  // or one that refuses the connection, it returns false, and try_due() logs that.
  callbacks.stream_sink = [clients](const std::string& name, transport::MuxStream stream) {
    host_core::ClientConnection connection;
    connection.peer = name;
    connection.transport = host_core::CableStream{std::move(stream), true};
    connection.kind = host_core::ClientKind::Usb;
    return clients && clients->send(std::move(connection));
  };
  auto watcher = UsbmuxWatcher::start(settings, std::move(callbacks), host_core::system_clock(), std::move(requests));
  if (!watcher) return std::unexpected(fmt::format("cannot start the usbmux watcher: {}", watcher.error().text()));
  return std::move(*watcher);
}

}  // namespace lumaro::usbmux
