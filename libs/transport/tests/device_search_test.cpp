/*
 * Tests how devices are searched for and invited over UDP, first as plain bytes and then over real
 * loopback sockets. Fake devices run a thread each: it records an incoming datagram and then lets
 * a reply function answer the sender. The search sends its query to the targets, parses what comes
 * back, and returns a sorted list with one entry per device. The invitation waits for one answer
 * that matches exactly. Timing checks use the real clock, so they are mostly lower bounds or
 * generous upper ones.
 */
#include "lumaro/transport/device_search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery_test_socket.h"
#include "lumaro/test_support/bytes.h"

namespace lumaro::transport {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using protocol::ProtocolError;
using std::chrono::steady_clock;
using test::Datagram;
using test::TestSocket;
using test_support::unhex;

using test_support::bytes_of;
using test_support::concat;

// The defaults form a valid announcement, so a test changes just the field it is about. Nothing is
// checked while encoding, which lets tests build invalid datagrams; `extra` goes after the last
// field to produce trailing bytes.
struct Announcement {
  std::uint64_t id = 1;
  std::string name = "Tablet";
  std::string model = "SM-X710";
  std::uint16_t width = 2560;
  std::uint16_t height = 1600;
  std::uint32_t refresh = 120000;
  std::uint8_t battery = 80;
  Bytes extra;

  Bytes encode() const {
    Bytes out;
    base::ByteWriter w(out);
    // The fixed part takes 4 + 2 + 8 + 2 + 2 + 4 + 1 = 23 bytes. The truncation tests cut at these
    // offsets, so a change in the layout has to be carried over to them.
    w.text("LMDA").u16(6).u64(id).u16(width).u16(height).u32(refresh).u8(battery);
    w.u8(static_cast<std::uint8_t>(name.size())).text(name).u8(static_cast<std::uint8_t>(model.size())).text(model);
    w.bytes(extra);
    return out;
  }
};

Announcement named(std::uint64_t id, std::string name) {
  Announcement a;
  a.id = id;
  a.name = std::move(name);
  return a;
}

// A well-formed answer has 4 + 2 + 8 + 4 + 1 = 19 bytes.
Bytes answer(std::uint64_t device_id, std::uint32_t number, std::uint8_t value, std::uint16_t version = 6) {
  Bytes out;
  base::ByteWriter(out).text("LMIA").u16(version).u64(device_id).u32(number).u8(value);
  return out;
}

// A device app on a loopback address: records what arrives and answers through `reply`.
class FakeDevice {
 public:
  struct Received {
    steady_clock::time_point at;
    Datagram datagram;
  };
  using Reply = std::function<void(const FakeDevice&, const Datagram&, int index)>;

  // The thread starts in the constructor body, when all members already exist. Without a socket no
  // thread runs, and the test has to check ok() first.
  explicit FakeDevice(const sockaddr_storage& address, Reply reply = {}) : socket_(address), reply_(std::move(reply)) {
    if (socket_.ok()) thread_ = std::thread([this] { loop(); });
  }
  // Port 0 lets the system pick a free port, so several devices can run side by side; address()
  // tells which one it was.
  explicit FakeDevice(Reply reply = {}) : FakeDevice(test::v4_address("127.0.0.1", 0), std::move(reply)) {}
  // Joins before the members go away, as the loop uses the socket and the mutex. Objects that a
  // reply captures by reference must be declared before the device, so that they outlive its
  // thread.
  ~FakeDevice() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return socket_.ok(); }
  sockaddr_storage address() const { return socket_.address(); }
  const TestSocket& socket() const { return socket_; }

  // Returns a copy taken under the lock, because the thread may still be appending.
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void loop() {
    int index = 0;
    while (!stop_) {
      // The short wait bounds how long the destructor can block: `stop_` is looked at again after
      // 20 ms at the latest when nothing arrives.
      auto d = socket_.receive(20ms);
      if (!d) continue;
      {
        std::lock_guard lock(mutex_);
        received_.push_back({steady_clock::now(), *d});
      }
      // Runs after the datagram is recorded, so a test that has seen the answer also finds the
      // query in received(). The lock is already released, so a reply may call received() without
      // a deadlock.
      if (reply_) reply_(*this, *d, index);
      ++index;
    }
  }

  TestSocket socket_;
  Reply reply_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  std::thread thread_;
};

// Answers every query with the announcements of `list`.
FakeDevice::Reply announce(std::vector<Announcement> list) {
  return [list = std::move(list)](const FakeDevice& device, const Datagram& query, int) {
    for (const Announcement& a : list) device.socket().send_to(query.from, a.encode());
  };
}

std::vector<std::uint64_t> ids(const std::vector<FoundDevice>& found) {
  std::vector<std::uint64_t> out;
  for (const FoundDevice& f : found) out.push_back(f.device.device_id);
  return out;
}

// Copies the source into a zeroed sockaddr_storage, the type the address helpers take, so it can
// be compared with address_text().
std::string source_text(const FoundDevice& f) {
  sockaddr_storage s{};
  std::memcpy(&s, &f.source, sizeof f.source);
  return test::ip_of(s) + ":" + std::to_string(test::port_of(s));
}

std::string address_text(const sockaddr_storage& s) { return test::ip_of(s) + ":" + std::to_string(test::port_of(s)); }

// --- Datagrams ----------------------------------------------------------------------------------

TEST(DeviceQuery, ExactBytesAndNameChecks) {
  auto query = encode_device_query("Office PC", 0x0102030405060708ULL);
  ASSERT_TRUE(query);
  EXPECT_EQ(*query, concat({bytes_of("LMHQ"), unhex("0006" "0102030405060708" "09"), bytes_of("Office PC")}));
  // The header is 4 + 2 + 8 + 1 = 15 bytes, and 64 bytes is the longest name accepted.
  EXPECT_EQ(encode_device_query(std::string(64, 'a'), 1)->size(), 15u + 64u);

  EXPECT_EQ(encode_device_query("", 1).error(), ProtocolError::invalid_field("host name"));
  EXPECT_EQ(encode_device_query("a\x7f", 1).error(), ProtocolError::invalid_field("host name"));
  // These two bytes are valid UTF-8 for U+0080, a control character, so the check has to look at
  // code points and not just at single bytes below 0x20.
  EXPECT_EQ(encode_device_query("a\xc2\x80", 1).error(), ProtocolError::invalid_field("host name"));
  EXPECT_EQ(encode_device_query(std::string(65, 'a'), 1).error(), ProtocolError::too_long(65, 64));
}

TEST(InvitationEncoding, ExactBytesAndChecks) {
  const Invitation invitation{"Office PC", 0x1112131415161718ULL, 0x0102030405060708ULL, 0xA1B2C3D4, 47800, 0};
  auto bytes = encode_invitation(invitation);
  ASSERT_TRUE(bytes);
  // Pins the field order and big-endian layout: port 47800 is written as bab8. The second port is
  // 0 here and still passes.
  EXPECT_EQ(*bytes, concat({bytes_of("LMIV"),
                            unhex("0006" "1112131415161718" "0102030405060708" "a1b2c3d4" "bab8" "0000" "09"),
                            bytes_of("Office PC")}));
  EXPECT_EQ(bytes->size(), 31u + 9u);

  // Clearing this port leaves both at 0, which is what gets refused; one nonzero port is enough.
  Invitation no_ports = invitation;
  no_ports.control_port = 0;
  EXPECT_EQ(encode_invitation(no_ports).error(), ProtocolError::invalid_field("host ports"));
  // Starts from the invitation without ports, so it has two faults. The name error must win, which
  // fixes the order of the checks.
  Invitation bad_name = no_ports;
  bad_name.host_name = "tab\there";
  EXPECT_EQ(encode_invitation(bad_name).error(), ProtocolError::invalid_field("host name"));
  bad_name.host_name = std::string(65, 'x');
  EXPECT_EQ(encode_invitation(bad_name).error(), ProtocolError::too_long(65, 64));
}

// The length byte is judged before the text is read: 65 with nothing behind it is too long, not
// truncated. A truncation error carries the size that was wanted, so a length of 3 with two bytes
// left gives 3. The pair c3 28 is broken UTF-8, while c3 a9 is a valid two-byte character.
TEST(ShortText, ReadRules) {
  struct Case {
    Bytes input;
    bool may_be_empty;
    std::optional<std::string> expected;
    std::optional<ProtocolError> error;
  } cases[] = {
      {{}, true, std::nullopt, ProtocolError::truncated(1)},
      {{0}, true, "", std::nullopt},
      {{0}, false, std::nullopt, ProtocolError::invalid_field("field")},
      {{65}, true, std::nullopt, ProtocolError::too_long(65, 64)},
      {{3, 'a', 'b'}, true, std::nullopt, ProtocolError::truncated(3)},
      {{3, 'a', 0x01, 'b'}, true, std::nullopt, ProtocolError::invalid_field("field")},
      {{2, 0xc3, 0x28}, true, std::nullopt, ProtocolError::invalid_field("field")},
      {{2, 0xc3, 0xa9}, false, "\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) {
    base::ByteReader r(c.input);
    auto text = read_short_text(r, "field", c.may_be_empty);
    if (c.expected) {
      ASSERT_TRUE(text) << text.error().text();
      EXPECT_EQ(*text, *c.expected);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), *c.error);
    }
  }
}

TEST(DeviceAnnouncement, ParsesEveryField) {
  Announcement a = named(0x0A0B0C0D0E0F1011ULL, "Tab S9");
  a.model = "SM-X710", a.width = 2560, a.height = 1600, a.refresh = 120000, a.battery = 80;
  auto d = parse_device_announcement(a.encode());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->device_id, 0x0A0B0C0D0E0F1011ULL);
  EXPECT_EQ(d->name, "Tab S9");
  EXPECT_EQ(d->model, "SM-X710");
  EXPECT_EQ(d->display, (DeviceDisplay{120000, std::nullopt, 2560, 1600}));
  EXPECT_EQ(d->battery, std::optional<std::uint8_t>(80));

  Announcement no_battery;
  // 255 stands for an unknown level and becomes an empty optional; 101 to 254 lie between the
  // valid range and this marker and are refused.
  no_battery.battery = 255;
  EXPECT_EQ(parse_device_announcement(no_battery.encode())->battery, std::nullopt);

  Announcement empty_model;
  empty_model.model = "";
  EXPECT_EQ(parse_device_announcement(empty_model.encode())->model, "");

  Announcement longest;
  longest.name = std::string(64, 'n');
  longest.model = std::string(64, 'm');
  // The largest valid announcement: 23 fixed bytes plus twice a length byte with 64 bytes of text,
  // 23 + 65 + 65 = 153.
  ASSERT_EQ(longest.encode().size(), 153u);
  EXPECT_TRUE(parse_device_announcement(longest.encode()));

  // Both ends of each range are inclusive: 1 to 8192 for the panel sides, 1000 to 480000 for the
  // refresh rate, 0 to 100 for the battery.
  Announcement edges;
  edges.width = 1, edges.height = 8192, edges.refresh = 1000, edges.battery = 0;
  EXPECT_TRUE(parse_device_announcement(edges.encode()));
  edges.width = 8192, edges.height = 1, edges.refresh = 480000, edges.battery = 100;
  EXPECT_TRUE(parse_device_announcement(edges.encode()));
}

// Each input breaks at a known point, and the error tells which check caught it. Three bytes that
// already differ from the magic give bad_magic, while a correct but short prefix gives
// truncated(4). Version 7 is reported with nothing after it, so the version is checked before the
// rest is read.
TEST(DeviceAnnouncement, RejectsInOrder) {
  const Bytes good = Announcement{}.encode();
  // Keeps the first n bytes. For example, 13 leaves 7 of the 8 id bytes that start at offset 6, so
  // the id read fails with truncated(8).
  const auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
  // Encodes a default announcement after one change, so everything but the changed field stays
  // valid.
  const auto with = [](auto change) {
    Announcement a;
    change(a);
    return a.encode();
  };
  struct Case {
    const char* what;
    Bytes input;
    ProtocolError error;
  } cases[] = {
      {"empty", {}, ProtocolError::truncated(4)},
      {"short magic", bytes_of("LM"), ProtocolError::truncated(4)},
      {"wrong magic", bytes_of("LMX"), ProtocolError::bad_magic()},
      {"other magic", concat({bytes_of("LMDR"), Bytes(good.begin() + 4, good.end())}), ProtocolError::bad_magic()},
      {"no version", cut(5), ProtocolError::truncated(2)},
      {"version 7", concat({bytes_of("LMDA"), unhex("0007")}), ProtocolError::unsupported_version(7)},
      {"no id", cut(13), ProtocolError::truncated(8)},
      {"no width", cut(15), ProtocolError::truncated(2)},
      {"no height", cut(17), ProtocolError::truncated(2)},
      {"no refresh", cut(21), ProtocolError::truncated(4)},
      {"width 0", with([](Announcement& a) { a.width = 0; }), ProtocolError::invalid_field("panel width")},
      {"width 8193", with([](Announcement& a) { a.width = 8193; }), ProtocolError::invalid_field("panel width")},
      {"height 0", with([](Announcement& a) { a.height = 0; }), ProtocolError::invalid_field("panel height")},
      {"refresh 999", with([](Announcement& a) { a.refresh = 999; }), ProtocolError::invalid_field("refresh rate")},
      {"refresh 480001", with([](Announcement& a) { a.refresh = 480001; }), ProtocolError::invalid_field("refresh rate")},
      {"no battery", cut(22), ProtocolError::truncated(1)},
      {"battery 101", with([](Announcement& a) { a.battery = 101; }), ProtocolError::invalid_field("battery")},
      {"battery 254", with([](Announcement& a) { a.battery = 254; }), ProtocolError::invalid_field("battery")},
      {"no name", cut(23), ProtocolError::truncated(1)},
      {"empty name", with([](Announcement& a) { a.name = ""; }), ProtocolError::invalid_field("device name")},
      {"65-byte name", with([](Announcement& a) { a.name = std::string(65, 'n'); }), ProtocolError::too_long(65, 64)},
      {"control in name", with([](Announcement& a) { a.name = "a\nb"; }), ProtocolError::invalid_field("device name")},
      {"control in model", with([](Announcement& a) { a.model = "\x1b"; }), ProtocolError::invalid_field("device model")},
      {"65-byte model", with([](Announcement& a) { a.model = std::string(65, 'm'); }), ProtocolError::too_long(65, 64)},
      {"no model", cut(good.size() - Announcement{}.model.size() - 1), ProtocolError::truncated(1)},
      {"extra byte", with([](Announcement& a) { a.extra = {0}; }), ProtocolError::trailing_bytes()},
  };
  for (const Case& c : cases) {
    auto d = parse_device_announcement(c.input);
    ASSERT_FALSE(d) << c.what;
    EXPECT_EQ(d.error(), c.error) << c.what << ": " << d.error().text();
  }
}

// --- Search -------------------------------------------------------------------------------------

TEST(DeviceSearch, SendsThreeTimesAndListensForTheWholeTimeout) {
  FakeDevice device(announce({Announcement{}}));
  ASSERT_TRUE(device.ok());
  const std::vector<sockaddr_storage> targets{device.address()};

  const auto start = steady_clock::now();
  auto found = search_devices(targets, "Office PC", 0x0102030405060708ULL, 600ms);
  const auto elapsed = steady_clock::now() - start;
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_GE(elapsed, 600ms);

  const auto received = device.received();
  ASSERT_EQ(received.size(), 3u);
  for (const auto& r : received) EXPECT_EQ(r.datagram.bytes, *encode_device_query("Office PC", 0x0102030405060708ULL));
  // Measured from before the call, so a slow machine can only make these times longer and cannot
  // break the lower bounds.
  EXPECT_GE(received[1].at - start, 100ms);
  EXPECT_GE(received[2].at - start, 200ms);
  // Every sending comes from the same ephemeral port, never the discovery port.
  EXPECT_EQ(test::port_of(received[0].datagram.from), test::port_of(received[2].datagram.from));
  EXPECT_NE(test::port_of(received[0].datagram.from), DISCOVERY_PORT);

  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].device, *parse_device_announcement(Announcement{}.encode()));
  EXPECT_EQ(source_text((*found)[0]), address_text(device.address()));
}

TEST(DeviceSearch, SortsByNameAndKeepsTheFirstAnnouncementOfEachDevice) {
  FakeDevice tablet(announce({named(1, "Tablet")}));
  FakeDevice pixel(announce({named(2, "Pixel")}));
  FakeDevice same_early(announce({named(3, "Same")}));
  // Stays silent on its first query, so id 4 is heard a round after id 3. Both have the same name,
  // and the expected order puts the one found first ahead.
  FakeDevice same_late([](const FakeDevice& d, const Datagram& q, int index) {
    if (index >= 1) d.socket().send_to(q.from, named(4, "Same").encode());
  });
  FakeDevice tab(announce({named(6, "Tab")}));
  // The device answers its first query from a second address, later ones from its own.
  TestSocket second_address("127.0.0.2");
  ASSERT_TRUE(second_address.ok());
  FakeDevice twice([&](const FakeDevice& d, const Datagram& q, int index) {
    (index == 0 ? second_address : d.socket()).send_to(q.from, named(5, "Twice").encode());
  });

  const std::vector<sockaddr_storage> targets{tablet.address(), pixel.address(), same_early.address(),
                                              same_late.address(), tab.address(), twice.address()};
  // Long enough for the later rounds, which go out about 100 and 200 ms after the start; id 4
  // depends on the second one.
  auto found = search_devices(targets, "Office", 9, 300ms);
  ASSERT_TRUE(found) << found.error().text();

  std::vector<std::string> names;
  for (const FoundDevice& f : *found) names.push_back(f.device.name);
  // A name that is a prefix of another comes first: "Tab" before "Tablet".
  EXPECT_EQ(names, (std::vector<std::string>{"Pixel", "Same", "Same", "Tab", "Tablet", "Twice"}));
  EXPECT_EQ(ids(*found), (std::vector<std::uint64_t>{2, 3, 4, 6, 1, 5}));
  // The first announcement of id 5 came from the second address. The later ones from the device's
  // own address must not replace that source.
  EXPECT_EQ(source_text(found->back()), address_text(second_address.address()));
  // Shows that the later queries did arrive, so the device had cause to answer from its own
  // address as well.
  EXPECT_EQ(twice.received().size(), 3u);
}

// Each bad announcement has its own id, so one that slips through would be visible in the list of
// ids. The last three variants sit right at the limits and must be kept.
TEST(DeviceSearch, DropsInvalidAnnouncements) {
  std::vector<Bytes> replies;
  const auto add = [&](std::uint64_t id, auto change) {
    Announcement a;
    a.id = id;
    change(a);
    replies.push_back(a.encode());
  };
  add(1, [](Announcement& a) { a.battery = 101; });
  add(2, [](Announcement& a) { a.width = 0; });
  add(3, [](Announcement& a) { a.width = 8193; });
  add(4, [](Announcement& a) { a.refresh = 999; });
  add(5, [](Announcement& a) { a.refresh = 480001; });
  add(6, [](Announcement& a) { a.name = ""; });
  add(7, [](Announcement& a) { a.name = std::string(65, 'n'); });
  add(8, [](Announcement& a) { a.extra = {0}; });
  add(9, [](Announcement& a) { a.name = std::string(64, 'n'), a.model = std::string(64, 'm'), a.extra = {0}; });  // 154 bytes
  add(10, [](Announcement& a) { a.battery = 255; });
  add(11, [](Announcement& a) { a.model = ""; });
  add(12, [](Announcement& a) { a.name = std::string(64, 'n'), a.model = std::string(64, 'm'); });  // 153 bytes
  replies.push_back(bytes_of("LMDQ\0\0"));
  // An empty UDP datagram is legal and must be skipped like other bad input, without ending the
  // search.
  replies.push_back({});

  FakeDevice device([&](const FakeDevice& d, const Datagram& q, int) {
    for (const Bytes& r : replies) d.socket().send_to(q.from, r);
  });
  const std::vector<sockaddr_storage> targets{device.address()};
  auto found = search_devices(targets, "Office", 9, 150ms);
  ASSERT_TRUE(found);
  // Ids 10 and 11 share the default name "Tablet", and 12 is called "nnn...". An uppercase T sorts
  // before a lowercase n by byte value, so 12 comes last.
  EXPECT_EQ(ids(*found), (std::vector<std::uint64_t>{10, 11, 12}));
  EXPECT_FALSE((*found)[0].device.battery);
  EXPECT_EQ((*found)[1].device.model, "");
}

TEST(DeviceSearch, KeepsAtMost32Devices) {
  std::vector<Announcement> many;
  // The number is padded to two digits so that name order equals sending order; unpadded, "D10"
  // would come before "D2".
  for (std::uint64_t id = 1; id <= 40; ++id) many.push_back(named(id, fmt::format("D{:02}", id)));
  FakeDevice device(announce(many));
  const std::vector<sockaddr_storage> targets{device.address()};
  auto found = search_devices(targets, "Office", 9, 150ms);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), MAX_SEARCH_DEVICES);
  EXPECT_EQ(found->front().device.name, "D01");
  // With D01 in front and 32 entries, this shows that the first 32 to arrive were kept and 33 to
  // 40 dropped, although they were announced again in later rounds.
  EXPECT_EQ(found->back().device.name, "D32");
}

TEST(DeviceSearch, EmptyTargetsOrBadNameSendNothing) {
  const auto start = steady_clock::now();
  // With no targets the search returns an empty list at once. The 10 s timeout against the 5 s
  // limit below would expose a version that still listens.
  auto none = search_devices({}, "Office", 9, 10s);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_LT(steady_clock::now() - start, 5s);

  FakeDevice device;
  const std::vector<sockaddr_storage> targets{device.address()};
  auto bad = search_devices(targets, "", 9, 10s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), SearchError::from(ProtocolError::invalid_field("host name")));
  EXPECT_EQ(bad.error().text(), "invalid value in field `host name`");
  // Gives a wrongly sent query time to cross the loopback and be recorded before the check for
  // silence.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(device.received().empty());
}

// An IPv6 address among the targets is passed over without an error, and the IPv4 device next to
// it still gets its three queries and is found.
TEST(DeviceSearch, Ipv6TargetIsNeverReached) {
  FakeDevice v6_device(test::v6_address("::1", 0), announce({named(7, "Six")}));
  if (!v6_device.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  FakeDevice v4_device(announce({named(4, "Four")}));
  const std::vector<sockaddr_storage> targets{v6_device.address(), v4_device.address()};
  auto found = search_devices(targets, "Office", 9, 150ms);
  ASSERT_TRUE(found);
  EXPECT_EQ(ids(*found), (std::vector<std::uint64_t>{4}));
  EXPECT_TRUE(v6_device.received().empty());
  EXPECT_EQ(v4_device.received().size(), 3u);
}

// System errors show the system's message followed by the error number, unlike protocol errors,
// which bring their own text.
TEST(SearchErrorText, IsTheSystemText) {
  EXPECT_EQ(SearchError::from(SystemError{ENETUNREACH}).text(),
            fmt::format("{} (os error {})", std::strerror(ENETUNREACH), ENETUNREACH));
}

// --- Invitation ---------------------------------------------------------------------------------

const Invitation INVITATION{"Office PC", 0x1112131415161718ULL, 0x0102030405060708ULL, 41, 47800, 0};

// Silence is a normal result and not an error: the call succeeds with NoAnswer after the full
// timeout. Invitations go out at least 200 ms apart, twice the spacing of the search queries.
TEST(DeviceInvitation, SendsThreeTimesThenGivesNoAnswer) {
  FakeDevice device;
  const auto start = steady_clock::now();
  auto result = invite_device(device.address(), INVITATION, 600ms, [] { return false; });
  const auto elapsed = steady_clock::now() - start;
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, InviteAnswer::NoAnswer);
  EXPECT_GE(elapsed, 600ms);

  const auto received = device.received();
  ASSERT_EQ(received.size(), 3u);
  for (const auto& r : received) EXPECT_EQ(r.datagram.bytes, *encode_invitation(INVITATION));
  EXPECT_GE(received[1].at - start, 200ms);
  EXPECT_GE(received[2].at - start, 400ms);
}

// All answers are sent in reply to the first invitation, with the valid one last. It alone carries
// the value 2, so if one of the wrong answers with value 1 were accepted, the result would be
// Answer1.
TEST(DeviceInvitation, TakesOnlyAValidAnswerFromTheExactAddress) {
  TestSocket other_port;
  FakeDevice device([&](const FakeDevice& d, const Datagram& q, int index) {
    if (index != 0) return;
    const std::uint64_t id = INVITATION.device_id;
    const std::uint32_t n = INVITATION.invitation_number;
    other_port.send_to(q.from, answer(id, n, 1));        // same address, another port
    d.socket().send_to(q.from, answer(id, n, 3));        // answer byte 3
    d.socket().send_to(q.from, answer(id, n, 0));        // answer byte 0
    // This and the next answer are one byte off on either side of the exact 19 bytes, so a parser
    // that tolerates extra or missing bytes would be caught.
    Bytes long_answer = answer(id, n, 1);
    long_answer.push_back(0);
    d.socket().send_to(q.from, long_answer);             // 20 bytes
    Bytes short_answer = answer(id, n, 1);
    short_answer.pop_back();
    d.socket().send_to(q.from, short_answer);            // 18 bytes
    d.socket().send_to(q.from, answer(id + 1, n, 1));    // another device
    d.socket().send_to(q.from, answer(id, n - 1, 1));    // a stale invitation
    d.socket().send_to(q.from, answer(id, n, 1, 5));     // another version
    Bytes bad_magic = answer(id, n, 1);
    bad_magic[3] = 'X';
    d.socket().send_to(q.from, bad_magic);
    d.socket().send_to(q.from, answer(id, n, 2));        // the one that counts
  });
  auto result = invite_device(device.address(), INVITATION, 10s, [] { return false; });
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, InviteAnswer::Answer2);
  // A valid answer ends the resending too. It comes back well before the second invitation is due
  // at 200 ms, so the device sees just one.
  EXPECT_EQ(device.received().size(), 1u);
}

// The stop callback must be asked repeatedly during the wait, not just between sendings. It turns
// true after about 100 ms, before the second invitation is due, so one datagram is expected. The
// flag is atomic because another thread sets it.
TEST(DeviceInvitation, StopEndsTheWaitWithNoAnswer) {
  FakeDevice device;
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  const auto start = steady_clock::now();
  auto result = invite_device(device.address(), INVITATION, 30s, [&] { return stop.load(); });
  const auto elapsed = steady_clock::now() - start;
  // Joined before the first ASSERT, which returns from the test on failure; destroying a joinable
  // std::thread would end the whole program.
  stopper.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, InviteAnswer::NoAnswer);
  EXPECT_LT(elapsed, 10s);
  EXPECT_EQ(device.received().size(), 1u);
}

// In contrast to the search, an invitation does reach an IPv6 device: the socket follows the
// family of the device's address.
TEST(DeviceInvitation, Ipv6DeviceIsInvitedFromAnIpv6Socket) {
  FakeDevice device(test::v6_address("::1", 0), [](const FakeDevice& d, const Datagram& q, int) {
    d.socket().send_to(q.from, answer(INVITATION.device_id, INVITATION.invitation_number, 1));
  });
  if (!device.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  auto result = invite_device(device.address(), INVITATION, 5s, [] { return false; });
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, InviteAnswer::Answer1);
  // Stops the test here if nothing was recorded, since the next line reads element 0.
  ASSERT_FALSE(device.received().empty());
  EXPECT_EQ(device.received()[0].datagram.from.ss_family, AF_INET6);
}

// The invitation is checked before anything is sent, so the encoding error comes back as the
// call's error and the device hears nothing.
TEST(DeviceInvitation, InvalidInvitationSendsNothing) {
  FakeDevice device;
  Invitation no_ports = INVITATION;
  no_ports.control_port = 0;
  auto result = invite_device(device.address(), no_ports, 5s, [] { return false; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "invalid value in field `host ports`");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(device.received().empty());
}

}  // namespace
}  // namespace lumaro::transport
