/*
 * Opens the driver's device interface and sends it version, add and remove requests. Opening lists
 * the present interfaces, takes the first path and hands the open handle to an IddConnection,
 * which closes it. The requests all pass through control(), which applies the time-out and stops
 * sending once one request has run into it; replies with a body then go through decode_reply(). An
 * add queries the version first, because the driver's level decides which form of the request it
 * gets.
 */
#include "lumaro/virtual_display/idd_connection.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lumaro/base/utf16.h"

namespace lumaro::virtual_display {

namespace dio = platform::device_io;
namespace {

constexpr const char* NO_INTERFACE =
    "no device offers the driver's interface; it is not installed or its device is disabled";

// Counts the first listing too. Only a list that outgrew its buffer is asked for again.
constexpr int kListAttempts = 3;
constexpr std::uint32_t kAccessDenied = 5;

platform::win32::Guid interface_class() {
  const idd::Guid& g = idd::kInterfaceClass;
  return platform::win32::Guid{g.data1, g.data2, g.data3, g.data4};
}

std::string list_failure(dio::ConfigRet cr) {
  return fmt::format("cannot list the driver's device interfaces (CONFIGRET {})", cr);
}

// The system's message without its line break and closing full stop, to sit inside a sentence.
std::string inline_message(std::string message) {
  // Strips one character at a time in whatever order they come, so "Access is denied.\r\n" becomes
  // "Access is denied". The empty() test ends the loop for a message made only of such characters.
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

// Maps a contract decoding fault onto the reply fault the host names.
DriverError reply_fault(const idd::RecordError& e) {
  using Kind = idd::RecordError::Kind;
  switch (e.kind) {
    case Kind::Length: return DriverError::bad_reply(BadReply::Fault::Length, e.received, e.expected);
    case Kind::Version: return DriverError::bad_reply(BadReply::Fault::Version, e.received);
    case Kind::Size: return DriverError::bad_reply(BadReply::Fault::Size, e.received);
    case Kind::ZeroId: return DriverError::bad_reply(BadReply::Fault::ZeroId);
    case Kind::NameUnterminated:
    case Kind::Range: break;
  }
  return DriverError::bad_reply(BadReply::Fault::NameUnterminated);
}

// A driver claiming more bytes than the buffer holds is answered with a length fault, without
// reading past the buffer.
template <class T>
std::expected<T, DriverError> decode_reply(base::ByteView buffer, std::uint32_t returned,
                                           idd::Decoded<T> (*decode)(base::ByteView)) {
  if (returned > buffer.size()) {
    return std::unexpected(
        DriverError::bad_reply(BadReply::Fault::Length, returned, static_cast<std::uint32_t>(buffer.size())));
  }
  // The decoder sees only the bytes the driver counted. Given the whole zero-filled buffer, it
  // could not tell a reply of 19 bytes from one of 20.
  auto record = decode(buffer.first(returned));
  if (!record) return std::unexpected(reply_fault(record.error()));
  return *record;
}

// One control request within the connection's time-out; none after a time-out.
std::expected<std::uint32_t, DriverError> control(const IddConnection& connection, std::uint32_t code,
                                                  base::ByteView input, std::span<std::uint8_t> output) {
  // Rounded up, so that a time-out below one second does not read as 0 s: 300 ms gives 1 and 1500
  // ms gives 2.
  const auto seconds = static_cast<std::uint32_t>(
      std::chrono::ceil<std::chrono::seconds>(connection.request_timeout()).count());
  // Tested before the device is touched, so a refused call leaves the handle and the request still
  // pending on it alone.
  if (connection.timed_out()) return std::unexpected(DriverError::no_answer(seconds, true));
  auto returned = connection.io().device_io_control(connection.handle(), code, input, output,
                                                    connection.request_timeout());
  if (returned) return *returned;
  // Noted before returning, so that the next call stops at the test above. The other errors become
  // refusals and leave the note unset.
  if (returned.error() == platform::win32::WAIT_TIMEOUT) {
    connection.note_time_out();
    return std::unexpected(DriverError::no_answer(seconds));
  }
  return std::unexpected(DriverError::refused(returned.error()));
}

}  // namespace

// Takes over the handle: from here on the connection closes it, so the caller must not.
IddConnection::IddConnection(std::shared_ptr<dio::DeviceIo> io, dio::DeviceHandle handle, std::u16string path,
                             std::chrono::milliseconds request_timeout)
    : io_(std::move(io)), handle_(handle), path_(std::move(path)), request_timeout_(request_timeout) {}

IddConnection::~IddConnection() { close(); }

// The source is left with a zero handle, which close() skips, so the handle is closed once. The
// time-out note goes along because the late reply belongs to the handle, and it is loaded by hand
// since std::atomic cannot be moved.
IddConnection::IddConnection(IddConnection&& other) noexcept
    : io_(std::move(other.io_)),
      handle_(std::exchange(other.handle_, {})),
      path_(std::move(other.path_)),
      request_timeout_(other.request_timeout_),
      timed_out_(other.timed_out_.load()) {}

IddConnection& IddConnection::operator=(IddConnection&& other) noexcept {
  // Without this test, assigning a connection to itself would close the very handle it should
  // keep.
  if (this != &other) {
    // Must run before io_ is replaced, because the old handle has to be closed through the
    // DeviceIo that opened it.
    close();
    io_ = std::move(other.io_);
    handle_ = std::exchange(other.handle_, {});
    path_ = std::move(other.path_);
    request_timeout_ = other.request_timeout_;
    timed_out_.store(other.timed_out_.load());
  }
  return *this;
}

// Does nothing after a move or an earlier close, both of which leave a zero handle. The result is
// dropped because the destructor and the noexcept assignment have no way to report it.
void IddConnection::close() {
  if (io_ && handle_.value != 0) (void)io_->close_handle(handle_);
  handle_ = {};
}

OpenOutcome open_idd(std::shared_ptr<dio::DeviceIo> io, std::chrono::milliseconds request_timeout) {
  // A computer without device interfaces has no device that offers the driver's.
  if (!io) return NotInstalled{NO_INTERFACE};
  const platform::win32::Guid cls = interface_class();
  std::vector<char16_t> list;
  // Size and content come from two calls, so an interface that arrives in between can make the
  // list too long for the buffer. CR_BUFFER_SMALL then starts again with a newly read size.
  for (int attempt = 1;; ++attempt) {
    std::uint32_t length = 0;
    dio::ConfigRet cr = io->get_device_interface_list_size(length, cls, {}, dio::CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    if (cr != dio::CR_SUCCESS) return Failed{list_failure(cr)};
    // At least one unit, so that a length of 0 still leaves a NUL to be read below as an empty
    // path.
    list.assign(std::max<std::uint32_t>(length, 1), u'\0');
    cr = io->get_device_interface_list(cls, {}, list, dio::CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    if (cr == dio::CR_SUCCESS) break;
    if (cr != dio::CR_BUFFER_SMALL) return Failed{list_failure(cr)};
    if (attempt == kListAttempts) return Failed{"the driver's device interfaces kept changing while they were listed"};
  }

  // The first path, up to its NUL (or the buffer's end should the list lack one).
  const auto end = std::find(list.begin(), list.end(), u'\0');
  std::u16string path(list.begin(), end);
  // A successful listing without any interface holds no first path; that is a missing driver and
  // not a failure.
  if (path.empty()) {
    return NotInstalled{NO_INTERFACE};
  }

  auto handle =
      io->create_file(path, dio::GENERIC_READ | dio::GENERIC_WRITE, dio::FILE_SHARE_READ | dio::FILE_SHARE_WRITE,
                      dio::OPEN_EXISTING, dio::FILE_ATTRIBUTE_NORMAL);
  if (!handle) {
    const std::uint32_t error = handle.error();
    return Failed{fmt::format(
        "cannot open the driver at {}: {}{}", base::utf16_to_utf8_lossy(path),
        inline_message(io->system_message(error)),
        error == kAccessDenied
            ? " (access denied: the device admits the signed-in desktop user, SYSTEM and administrators only)"
            : "")};
  }
  // io and path are given away only here, since the error text above still needs both.
  return Opened{IddConnection(std::move(io), *handle, std::move(path), request_timeout)};
}

std::expected<DriverInfo, DriverError> idd_query_version(const IddConnection& connection) {
  std::array<std::uint8_t, idd::kDriverInfoSize> out{};
  auto returned = control(connection, idd::IOCTL_QUERY_DRIVER, {}, out);
  if (!returned) return std::unexpected(returned.error());
  return decode_reply<DriverInfo>(out, *returned, idd::decode_driver_info);
}

// Faults in the arguments are found before anything is sent, in the order physical size, NUL,
// length, and the first one is reported. A good call makes two requests, each with its own
// time-out, so it can block for nearly twice that time.
std::expected<std::uint32_t, DriverError> idd_add_monitor(const IddConnection& connection, std::string_view name,
                                                          std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t refresh_millihertz, std::uint32_t number,
                                                          std::optional<PhysicalSize> physical_size) {
  idd::AddMonitorRequest request;
  request.width = width;
  request.height = height;
  request.refresh_millihertz = refresh_millihertz;
  request.key.width = width;
  request.key.height = height;
  // Numbers 0 and 1 share key number 0; from 2 on the number is kept.
  request.key.number = number < 2 ? 0 : number;

  if (physical_size) {
    const auto valid = [](std::uint16_t mm) { return mm >= 1 && mm <= idd::kMaxPhysicalMillimetres; };
    if (!valid(physical_size->width_mm) || !valid(physical_size->height_mm)) {
      return std::unexpected(DriverError::physical_size(physical_size->width_mm, physical_size->height_mm));
    }
  }

  if (name.find('\0') != std::string_view::npos) return std::unexpected(DriverError::name_has_nul());
  const std::u16string units = base::utf8_to_utf16(name);
  // Counts UTF-16 units, not bytes: 30 letters and one emoji make 34 bytes but 32 units, one too
  // many. The limit also keeps the copy below inside the name field.
  if (units.size() > kMaxNameUnits) {
    return std::unexpected(DriverError::name_too_long(static_cast<std::uint32_t>(units.size())));
  }
  std::copy(units.begin(), units.end(), request.name.begin());

  auto info = idd_query_version(connection);
  if (!info) return std::unexpected(info.error());

  idd::AddRequestForm form = idd::AddRequestForm::WithoutPhysicalSize;
  // The driver's level alone picks the form. A driver that takes sizes gets the long form even
  // when none was given, with both fields left at their defaults; for an older one a given size is
  // dropped without an error.
  if (idd::takes_physical_size(info->driver_level)) {
    form = idd::AddRequestForm::WithPhysicalSize;
    // The record states its own length, so this has to change together with the form.
    request.size = idd::kAddRequestWithSizeSize;
    if (physical_size) {
      request.width_mm = physical_size->width_mm;
      request.height_mm = physical_size->height_mm;
    }
  }
  const base::Bytes input = idd::encode(request, form);

  std::array<std::uint8_t, idd::kAddReplySize> out{};
  auto returned = control(connection, idd::IOCTL_ADD_MONITOR, input, out);
  if (!returned) return std::unexpected(returned.error());
  auto reply = decode_reply<idd::AddMonitorReply>(out, *returned, idd::decode_add_monitor_reply);
  if (!reply) return std::unexpected(reply.error());
  return reply->monitor_id;
}

std::expected<void, DriverError> idd_remove_monitor(const IddConnection& connection, std::uint32_t monitor_id) {
  idd::RemoveMonitorRequest request;
  request.monitor_id = monitor_id;
  const base::Bytes input = idd::encode(request);
  auto returned = control(connection, idd::IOCTL_REMOVE_MONITOR, input, {});
  if (!returned) return std::unexpected(returned.error());
  // A removal has no reply body, so a count other than 0 breaks the contract even though the
  // driver reported success.
  if (*returned != 0) return std::unexpected(DriverError::bad_reply(BadReply::Fault::Length, *returned, 0));
  return {};
}

}  // namespace lumaro::virtual_display
