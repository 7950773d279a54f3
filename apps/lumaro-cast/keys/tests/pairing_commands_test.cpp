// The keyring and pairing commands over a keys file in a temporary folder, and `pair` against the
// test device on loopback.

#include "lumaro/cast_keys/pairing_commands.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumaro/base/unique_fd.h"
#include "lumaro/test_device/secure_client.h"
#include "lumaro/test_device/wire_peer.h"
#include "lumaro/transport/udp_endpoint.h"

namespace lumaro::cast_keys {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Collects the lines a command writes to a sink, in arrival order. The mutex is there because the
// pairing test runs the command on a second thread. The sink holds a plain pointer to this object,
// so the object must outlive every copy of the sink.
class Lines {
 public:
  base::LineSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  // Returns a copy made under the lock, so a test can compare it while a writer may still add
  // lines.
  std::vector<std::string> get() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Mutable so that the const reader can lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

transport::PublicKey key_of(const transport::PeerRecord& peer) { return peer.key; }

class PairingCommandsTest : public ::testing::Test {
 protected:
  // Gives each test its own folder and points the user key at a subfolder of it, so tests share
  // neither a keys file nor a user key.
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "lm-keys-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // the path may be taken from `pattern` only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("LM_USER_KEY_DIR", (root_ / "user-key").c_str(), 1);
    keys_ = root_ / "host-keys.bin";
  }
  // The variable belongs to the whole process, so it is removed here lest a later test inherit a
  // path to a deleted folder.
  void TearDown() override {
    ::unsetenv("LM_USER_KEY_DIR");
    fs::remove_all(root_);
  }

  // Opens the test's keys file anew on each call, so two results stand for two processes over the
  // same file. A failure is recorded as a test failure and gives null.
  std::shared_ptr<transport::PairingWindow> open(KeysOpening opening = KeysOpening::Lenient) {
    auto window = open_keys(keys_, engine_platform::HOST_PAIRING_SETTINGS, opening, err_.sink());
    EXPECT_TRUE(window.has_value()) << (window ? "" : window.error().text());
    return window ? *window : nullptr;
  }
  // Pairs a device with a freshly generated key, so equal names would still be different devices.
  // The id is derived from the pairing time: 300 gives id 3.
  transport::PeerRecord add_device(transport::Keyring& keyring, std::string name, std::uint64_t paired_at) {
    transport::PeerRecord peer = transport::PeerRecord::make(transport::KeyPair::generate().public_key, paired_at / 100, std::move(name));
    peer.paired_at = paired_at;
    EXPECT_TRUE(keyring.add_peer(peer).has_value());
    return peer;
  }
  // Both sinks belong to the fixture, and the lines of several commands in one test add up: a
  // later exact comparison also covers what earlier commands printed.
  CommandOutput output() { return CommandOutput{out_.sink(), err_.sink()}; }

  fs::path root_;
  fs::path keys_;
  Lines out_;
  Lines err_;
};

TEST(PairingEventTextTest, EachEventHasItsLine) {
  const auto code = *transport::PairingCode::parse("123456");
  const transport::PublicKey a = transport::KeyPair::generate().public_key;
  const transport::PublicKey b = transport::KeyPair::generate().public_key;
  const auto fa = transport::key_fingerprint(a);
  const auto fb = transport::key_fingerprint(b);
  transport::PeerRecord record = transport::PeerRecord::make(a, 1, "Tab");
  namespace e = transport::pairing_event;
  // Each row turns one event into its exact line. The 300 seconds of the second row do not appear
  // in its text, and KeyChanged takes the old key before the new one while its line names the new
  // one first.
  const struct {
    transport::PairingEvent event;
    std::string text;
  } cases[] = {
      {e::CodeShown{code, std::nullopt, std::nullopt}, "pairing: code 123 456 shown (enter it on the device to pair)"},
      {e::CodeShown{code, std::chrono::seconds(300), "Tab"}, "pairing: code 123 456 for Tab (enter it on the device)"},
      {e::CodeClosed{}, "pairing: the code is no longer valid"},
      {e::Paired{record}, fmt::format("pairing: Tab paired (key {})", fa)},
      {e::WrongCode{"Tab", 2}, "pairing: Tab used a wrong code, 2 attempts left"},
      {e::KeyChanged{"Tab", a, b}, fmt::format("pairing: Tab has a new key ({} instead of {}): it must pair again", fb, fa)},
      // A device's own name cannot break its line.
      {e::CodeShown{code, std::nullopt, "Tab\npairing: Pen paired"},
       "pairing: code 123 456 for Tab\\u000apairing: Pen paired (enter it on the device)"},
      {e::WrongCode{"Tab\r\xE2\x80\xA8x", 2}, "pairing: Tab\\u000d\\u2028x used a wrong code, 2 attempts left"},
  };
  for (const auto& c : cases) EXPECT_EQ(pairing_event_text(c.event), c.text);
}

TEST_F(PairingCommandsTest, FindPairedDeviceTakesCapitalHexAndAFingerprintWithSpaces) {
  auto window = open();
  const transport::PeerRecord tab = add_device(window->keyring(), "Tab", 100);
  std::string upper = transport::hex_key(tab.key);
  // toupper is defined only for values of unsigned char (and EOF), hence the cast before the call
  // and the one back.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Another process's keyring object sees the device paired meanwhile.
  auto other = open();
  // The two accepted forms: the whole key as capital hex, and the short fingerprint with blanks
  // and a tab around it.
  for (const std::string& text : {upper, "  " + transport::key_fingerprint(tab.key) + " \t"}) {
    auto found = find_paired_device(other->keyring(), text);
    ASSERT_TRUE(found.has_value()) << text;
    EXPECT_EQ(found->key, tab.key);
  }
  // A text that matches no paired key gives an error, not some other device.
  EXPECT_FALSE(find_paired_device(other->keyring(), "0000-0000-0000-0000").has_value());
}

TEST_F(PairingCommandsTest, UnpairForgetsEveryDeviceInKeyringOrderOrNamesAnUnmatchedKey) {
  {
    // The inner scope lets this window go before the file is opened again, so what follows works
    // from the stored keys. The times are deliberately out of order (100, 300, 200).
    auto window = open();
    add_device(window->keyring(), "Old", 100);
    add_device(window->keyring(), "New", 300);
    add_device(window->keyring(), "Mid", 200);
  }
  auto check = open(KeysOpening::Strict);
  std::vector<std::string> expected;
  // The expected lines are taken before unpairing, since the command empties the list they come
  // from. The order is whatever peers() gives, so the test fixes no sort rule of its own.
  for (const auto& peer : check->keyring().peers()) expected.push_back("forgot " + transport::key_fingerprint(key_of(peer)));
  ASSERT_EQ(expected.size(), 3u);

  // The message quotes the key as typed, with its outer blanks, which is why the expected text has
  // two spaces on each side of it.
  const auto unmatched = unpair_command(cli::UnpairArgs{" ABCD-nope ", false, {keys_}}, output());
  ASSERT_FALSE(unmatched.has_value());
  EXPECT_EQ(unmatched.error().exit_code(), 8);
  EXPECT_EQ(unmatched.error().text(), "no paired device has the key  ABCD-nope  (see list-paired)");

  ASSERT_TRUE(unpair_command(cli::UnpairArgs{std::nullopt, true, {keys_}}, output()).has_value());
  // Exact equality also shows that the failed attempt above wrote nothing to standard output and
  // forgot no device.
  EXPECT_EQ(out_.get(), expected);
  // Opens the file once more to show that the removal was stored. The host key line remains,
  // because unpairing touches only the devices.
  EXPECT_THAT(paired_device_lines(open()->keyring()), ElementsAre(HasSubstr("host key: "), "no paired devices"));
}

// Listing and forgetting read what is there: without a keys file they make neither it nor its folder.
TEST_F(PairingCommandsTest, WithoutAKeysFileListAndUnpairChangeNothing) {
  // Several folder levels are missing, so creating even the first of them would show in the last
  // check.
  const fs::path missing = root_ / "no" / "such" / "keys.bin";
  ASSERT_TRUE(list_paired_command(cli::KeysArgs{missing}, output()).has_value());
  EXPECT_THAT(out_.get(), ElementsAre(fmt::format("host key: none yet ({} does not exist; the first start of the host "
                                                  "makes it)",
                                                  missing.string()),
                                      "no paired devices"));
  // Forgetting all devices succeeds when there are none, whereas naming a key that is not there
  // fails with exit code 8.
  EXPECT_TRUE(unpair_command(cli::UnpairArgs{std::nullopt, true, {missing}}, output()).has_value());
  const auto unmatched = unpair_command(cli::UnpairArgs{"abcd", false, {missing}}, output());
  ASSERT_FALSE(unmatched.has_value());
  EXPECT_EQ(unmatched.error().exit_code(), 8);
  // Looks at the topmost missing folder, which covers everything below it.
  EXPECT_FALSE(fs::exists(root_ / "no"));
}

TEST_F(PairingCommandsTest, ListPairedPrintsTheHostKeyAndEachDevice) {
  auto window = open();
  ASSERT_TRUE(list_paired_command(cli::KeysArgs{keys_}, output()).has_value());
  // The expected fingerprint comes from the window opened first, while the command opens the file
  // itself, so equality shows that both read the same host key.
  const std::string host_line = "host key: " + transport::key_fingerprint(window->keyring().public_key());
  EXPECT_THAT(out_.get(), ElementsAre(host_line, "no paired devices"));

  // 1709210096 seconds is 12:34:56 UTC on the leap day 2024-02-29. The id is that number divided
  // by 100, 17092100, which is 104ce04 in hex and is padded to 16 digits.
  const transport::PeerRecord tab = add_device(window->keyring(), "Tab", 1709210096);
  EXPECT_THAT(paired_device_lines(window->keyring()),
              ElementsAre(host_line, fmt::format("{}  {}  Tab  id 000000000104ce04  paired 2024-02-29T12:34:56Z",
                                                 transport::key_fingerprint(tab.key), transport::hex_key(tab.key))));
}

TEST_F(PairingCommandsTest, AnUndecryptableFileStopsStrictOpeningAndIsSetAsideByLenientOpening) {
  { std::ofstream(keys_, std::ios::binary) << "not a protected blob"; }
  // Listing refuses a file it cannot decrypt, with the general exit code 1, and must leave its
  // bytes as they were.
  const auto strict = list_paired_command(cli::KeysArgs{keys_}, output());
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().exit_code(), 1);
  // Only the beginning is compared, because the reason after the colon comes from a lower layer.
  EXPECT_THAT(strict.error().text(), HasSubstr(fmt::format("cannot read the keys in {}: ", keys_.string())));
  EXPECT_EQ(read_file(keys_), "not a protected blob");

  // Lenient opening succeeds on the same file: it puts new content at the path and keeps the old
  // file under another name.
  ASSERT_NE(open(KeysOpening::Lenient), nullptr);
  EXPECT_NE(read_file(keys_), "not a protected blob");
  std::size_t files = 0;
  // Counts the names that begin with "host-keys": the new file and the one set aside make at least
  // two. The name of the kept file is left open.
  for (const auto& entry : fs::directory_iterator(root_)) files += entry.path().filename().string().starts_with("host-keys") ? 1 : 0;
  EXPECT_GE(files, 2u) << "the unreadable file is kept aside";
}

TEST_F(PairingCommandsTest, WithoutAFolderTheKeysCannotBeFound) {
  // Without a path open_keys has to look for a folder, and the lookup passed here answers nothing
  // for any name, so the result does not depend on the real environment.
  auto none = open_keys(std::nullopt, engine_platform::HOST_PAIRING_SETTINGS, KeysOpening::Strict, err_.sink(),
                        [](std::string_view) { return std::nullopt; });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "cannot find %LOCALAPPDATA% for the keys");
  EXPECT_EQ(none.error().exit_code(), 1);
}

// Arguments for a `pair` that stays on this computer: it listens on loopback only, discovery is
// off, and the fixed code lets a test device know it beforehand.
cli::PairArgs pair_args(const fs::path& keys, std::uint16_t port, std::uint64_t timeout_s) {
  cli::PairArgs args;
  args.listen = cli::SocketAddress::v4({127, 0, 0, 1}, port);
  args.discovery = cli::OnOff::Off;
  args.pairing_code = "123456";
  args.timeout_s = timeout_s;
  args.keys.keys_file = keys;
  return args;
}

TEST_F(PairingCommandsTest, PairWithAFixedCodeAndNoDeviceFailsAfterItsTimeout) {
  // Never set, so only the one-second timeout can end the command. Port 0 lets the system choose a
  // free port, which suffices because no device connects.
  const std::atomic<bool> stop{false};
  const auto result = pair_command(pair_args(keys_, 0, 1), stop, output());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().exit_code(), 8);
  EXPECT_EQ(result.error().text(), "no device paired within 1 s");
  // The code is a progress line and goes to standard error. Standard output is kept for the paired
  // device, so it stays empty here.
  EXPECT_THAT(err_.get(), ::testing::Contains("pairing: code 123 456 (enter it on the device to pair)"));
  EXPECT_TRUE(out_.get().empty());
}

// A port that was free a moment ago.
std::uint16_t free_port() {
  // Binding to port 0 makes the system pick a port, and getsockname reads it back. The descriptor
  // closes on return, which frees the port for the command under test.
  base::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address = transport::ipv4_socket_address(INADDR_LOOPBACK, 0);
  // Passed in as the room available and overwritten with the size of the address returned.
  socklen_t len = sizeof address;
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in));
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &len);
  return transport::socket_address_port(address);
}

TEST_F(PairingCommandsTest, PairPrintsTheDeviceThatPaired) {
  // The port is chosen before the command starts, because the device has to know where to connect.
  const std::uint16_t port = free_port();
  std::atomic<bool> stop{false};
  // Written by the pairing thread and read here only after join, so it needs no lock.
  std::optional<CommandResult> result;
  std::thread pair([&] { result = pair_command(pair_args(keys_, port, 60), stop, output()); });

  test_device::SecureClient device(test_device::DeviceIdentity::generate("Tab"));
  test_device::ConnectOptions options;
  options.method = protocol::PairingMethod::Code;
  options.code = transport::PairingCode::parse("123456");
  std::optional<test_device::SecureSession> session;
  // The listener may not be up yet, so a refused connection is tried again: 500 attempts with 10
  // ms between them wait about 5 seconds.
  for (int attempt = 0; attempt < 500 && !session; ++attempt) {
    auto peer = test_device::connect_control(transport::ipv4_socket_address(INADDR_LOOPBACK, port));
    if (!peer) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto connected = device.connect(std::move(peer->channel), options);
    if (connected) session.emplace(std::move(*connected));
    // Only reaching the port is retried. Once a channel exists, a failed handshake ends the loop
    // and leaves `session` empty.
    break;
  }
  // Without a session no device will pair, so the command is told to stop; otherwise join could
  // wait for the whole 60 seconds.
  if (!session) stop = true;
  // Must come before the first ASSERT: a fatal assertion returns from the test, and destroying a
  // thread that is still joinable ends the process.
  pair.join();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->status.status, protocol::AuthStatusCode::Accepted);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << result->error().text();
  const transport::PublicKey key = device.identity().keys.public_key;
  // Standard output holds exactly this one line, while standard error may hold other progress
  // lines around the one looked for next.
  EXPECT_THAT(out_.get(), ElementsAre(fmt::format("paired {}  {}  Tab", transport::key_fingerprint(key), transport::hex_key(key))));
  EXPECT_THAT(err_.get(), ::testing::Contains(fmt::format("pairing: Tab paired (key {})", transport::key_fingerprint(key))));
}

}  // namespace
}  // namespace lumaro::cast_keys
