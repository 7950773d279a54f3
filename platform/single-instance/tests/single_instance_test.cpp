/*
 * Runs the Linux single-instance guard against real sockets in a temporary folder, then checks how
 * its folder is chosen and how its in-memory fake behaves. The pattern throughout is that one
 * claim becomes first and is kept alive in a local variable, later claims on the same folder hand
 * over their start, and a recorder behind the first claim's handler shows what arrived. Being
 * first lasts as long as the claim's guard, so a test resets the guard when it needs the role to
 * become free again. One test goes below the API and writes raw bytes to the socket to exercise
 * the message parser.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "lumaro/base/unique_fd.h"
#include "lumaro/platform/single_instance_fake.h"
#include "lumaro/platform/single_instance_linux.h"
#include "lumaro/test_support/temp_folder.h"

namespace {

using lumaro::platform::single_instance::SecondStart;
using lumaro::platform::single_instance::SingleInstance;

// Collects the starts that reach a first instance. The handler captures `this`, so a test declares
// its Received before the claim that uses it; locals go in reverse order, and the guard is then
// gone before the recorder is. The mutex lets the handler run on a different thread from the one
// that reads.
struct Received {
  std::mutex mutex;
  std::vector<SecondStart> starts;
  lumaro::platform::single_instance::SecondStartHandler handler() {
    return [this](SecondStart start) {
      std::lock_guard lock(mutex);
      starts.push_back(std::move(start));
    };
  }
  // Returns a copy made under the lock, so a comparison can't see the vector while the handler is
  // growing it.
  std::vector<SecondStart> taken() {
    std::lock_guard lock(mutex);
    return starts;
  }
};

class SingleInstanceLinux : public ::testing::Test {
 protected:
  // Each call makes a separate object over the same folder, which stands in for another process
  // starting. Tests call claim on the temporary, so the returned claim has to hold the role
  // without the object that made it. `user` is the user id expected at the other end of the
  // socket.
  std::unique_ptr<SingleInstance> instance(unsigned user = ::geteuid()) {
    return lumaro::platform::single_instance::make_linux_single_instance_in(folder(), user);
  }
  // Lies one level below the temporary root and isn't created here, so a plain claim has to make
  // it; tests about an existing folder call mkdir first.
  std::filesystem::path folder() const { return root_.path() / "lumaro"; }
  lumaro::test_support::TempFolder root_{"lm-single-instance"};
};

TEST_F(SingleInstanceLinux, LaterStartsHandTheirArgumentsAndFolderToTheFirst) {
  Received received;
  auto first = instance()->claim({{"--background"}, "/"}, received.handler());
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->first());
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the folder is open to its owner
  // alone, and the socket below is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder() / "instance.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The cases are no arguments at all, an empty argument, bytes that aren't UTF-8, an embedded nul
  // and a long list of 500 × 100 = 50,000 bytes. The explicit length 10 counts 3 letters, the nul
  // and 6 letters; without it the string would end at "nul".
  const std::vector<SecondStart> starts = {
      {{}, "/home/ana"},
      {{"--quit"}, "/tmp"},
      {{"", "a b", "\xff\xfe not UTF-8", std::string("nul\0inside", 10)}, ""},
      {std::vector<std::string>(500, std::string(100, 'x')), "/w"},
  };
  for (const auto& start : starts) {
    auto later = instance()->claim(start, [](SecondStart) { ADD_FAILURE() << "a later start's handler ran"; });
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_FALSE(later->first());
  }
  // Compared with no waiting, so a later claim may return only after the first's handler has taken
  // its start. The order matches because the claims were made one after another.
  EXPECT_EQ(received.taken(), starts);

  // Once the first is gone the next start owns the instance.
  first->guard.reset();
  auto next = instance()->claim({}, nullptr);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE(next->first());
}

TEST_F(SingleInstanceLinux, StartsAtTheSameTimeMakeExactlyOneFirst) {
  Received received;
  std::mutex mutex;
  std::vector<lumaro::platform::single_instance::InstanceClaim> claims;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 6; ++i) {
    // An ASSERT inside the lambda leaves only the lambda, not the test. A thread that fails there
    // adds no claim, which the size check after the join also catches.
    threads.emplace_back([&, i] {
      auto claim = instance()->claim({{std::to_string(i)}, "/"}, received.handler());
      ASSERT_TRUE(claim) << claim.error().text();
      std::lock_guard lock(mutex);
      // Keeping the claim beyond its thread matters: if the first's guard went when its thread
      // ended, a slower thread could become first as well and the count would exceed one.
      claims.push_back(std::move(*claim));
    });
  }
  // Destroying a jthread joins it, so from here on `claims` is complete and can be read without
  // the lock.
  threads.clear();
  ASSERT_EQ(claims.size(), 6u);
  EXPECT_EQ(std::count_if(claims.begin(), claims.end(), [](const auto& c) { return c.first(); }), 1);
  // Six starts less the one that became first leaves five handed over.
  EXPECT_EQ(received.taken().size(), 5u);
}

TEST_F(SingleInstanceLinux, ASocketLeftByAnEndedInstanceIsTakenOver) {
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  // An ordinary file is enough here: nothing listens behind the name, yet the name is taken. The
  // folder is made with 0700 because a wider mode is refused before this case could be reached.
  std::ofstream(folder() / "instance.sock") << "left over";
  auto claim = instance()->claim({}, nullptr);
  ASSERT_TRUE(claim) << claim.error().text();
  EXPECT_TRUE(claim->first());
}

TEST_F(SingleInstanceLinux, RefusesAFolderOthersMayEnter) {
  ASSERT_EQ(::mkdir(folder().c_str(), 0755), 0);
  // mkdir's mode is cut down by the process umask; with umask 077 the folder would end up as 0700
  // and the claim would succeed. chmod ignores the umask.
  ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
  auto claim = instance()->claim({}, nullptr);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().text(), "the instance folder " + folder().string() + " is not this user's alone");
}

TEST_F(SingleInstanceLinux, PeersOfAnotherUserAreRefusedOnBothSides) {
  // A start that expects another user will not hand its arguments to this user's instance.
  Received received;
  auto first = instance()->claim({}, received.handler());
  ASSERT_TRUE(first && first->first());
  // The next user id plays the other user, so the test needs no second account: the real peer's id
  // simply differs from the one expected.
  auto stranger = instance(::geteuid() + 1)->claim({{"--quit"}, "/"}, nullptr);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().text(), "the running instance belongs to another user");
  // The role must be free before the next part, or the guarded claim would become a later start
  // instead of the first.
  first->guard.reset();

  // An instance that expects another user takes nothing from this one.
  auto guarded = instance(::geteuid() + 1)->claim({}, received.handler());
  ASSERT_TRUE(guarded && guarded->first());
  auto refused = instance()->claim({{"--quit"}, "/"}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the running instance did not take this start");
  // One recorder serves both halves, so it being empty shows that neither refused start reached a
  // handler.
  EXPECT_TRUE(received.taken().empty());
}

TEST_F(SingleInstanceLinux, MalformedMessagesAreDroppedAndServingGoesOn) {
  Received received;
  auto first = instance()->claim({}, received.handler());
  ASSERT_TRUE(first && first->first());
  // The messages follow one layout: a four-byte big-endian length of what follows, a four-byte
  // count, then strings that each carry a four-byte length. In the third, 4 bytes of count, 4 of
  // string length and the "!" make the declared 9, so only the leftover byte is wrong. The sizes
  // are explicit because the bytes contain nuls.
  const std::string messages[] = {
      std::string("\x00\x00\x00\x04\x00\x00\x00\x00", 8),          // no working folder
      std::string("\x00\x00\x00\x08\x00\x00\x00\x01\x00\x00\x00\x09", 12),  // a string past the end
      std::string("\x00\x00\x00\x09\x00\x00\x00\x01\x00\x00\x00\x00!", 13),  // a trailing byte
      std::string("\x7f\xff\xff\xff", 4),                            // larger than allowed
      std::string("\x00\x00", 2),                                    // cut short
  };
  for (const auto& message : messages) {
    lumaro::base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder() / "instance.sock").string();
    // The extra byte copies the terminating nul along with the path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // MSG_NOSIGNAL turns a write to an already closed peer into an error instead of a SIGPIPE that
    // would end the test program.
    ASSERT_EQ(::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    ::shutdown(fd.get(), SHUT_WR);
    char answer = 0;
    // With the sending side shut down, the two-byte message is seen to end rather than to be slow.
    // recv then gives 0 for an orderly close or -1 for a reset; 1 would mean an answer byte came
    // back.
    EXPECT_LE(::recv(fd.get(), &answer, 1, 0), 0) << "answered a malformed message";
  }
  auto later = instance()->claim({{"ok"}, "/"}, nullptr);
  ASSERT_TRUE(later) << later.error().text();
  // Exactly one entry proves two things: the listener survived all five bad messages, and none of
  // them was passed on as a start.
  EXPECT_EQ(received.taken(), (std::vector<SecondStart>{{{"ok"}, "/"}}));
}

TEST(SingleInstanceFolder, RuntimeFolderOrTheHomeFoldersCache) {
  using lumaro::platform::single_instance::instance_folder;
  EXPECT_EQ(instance_folder("lumaro", "/run/user/7", "/home/ana"), "/run/user/7/lumaro");
  EXPECT_EQ(instance_folder("lumaro", std::nullopt, "/home/ana"), "/home/ana/.cache/lumaro");
  // An empty variable counts as unset; taken literally it would give a path without the user's own
  // folder in front.
  EXPECT_EQ(instance_folder("lumaro", "", "/home/ana"), "/home/ana/.cache/lumaro");
  // With neither folder known the result is an empty path, not a shared place such as /tmp.
  EXPECT_EQ(instance_folder("lumaro", std::nullopt, std::nullopt), "");
}

TEST(SingleInstanceFolder, WithoutARuntimeFolderTheGuardLivesInTheHomeFolder) {
  // A folder under /tmp that another user made first no longer matters.
  lumaro::test_support::TempFolder home{"lm-instance-home"};
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* home_before = std::getenv("HOME");
  // The values are copied into strings because the pointers from getenv may stop being valid once
  // the environment is changed below.
  const std::optional<std::string> saved_runtime = runtime ? std::optional<std::string>(runtime) : std::nullopt;
  const std::optional<std::string> saved_home = home_before ? std::optional<std::string>(home_before) : std::nullopt;
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("HOME", home.path().c_str(), 1);
  {
    // The inner block ends the claim while HOME still points at the temporary folder, before the
    // variables are put back.
    auto first = lumaro::platform::single_instance::make_linux_single_instance("lumaro-test")->claim({}, nullptr);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->first());
    EXPECT_TRUE(std::filesystem::exists(home / ".cache" / "lumaro-test" / "instance.sock"));
    // `.cache` didn't exist in the fresh home, so this also checks that a missing parent folder is
    // made for its owner alone.
    EXPECT_EQ(std::filesystem::status(home / ".cache").permissions(), std::filesystem::perms::owner_all);
  }
  // Needs no else branch, since the variable was already removed above; HOME was overwritten and
  // so has to be removed if it was absent before.
  if (saved_runtime) ::setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1);
  if (saved_home) {
    ::setenv("HOME", saved_home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST(FakeSingleInstance, HandsLaterClaimsToTheOwnerUntilItsGuardGoes) {
  lumaro::platform::single_instance::FakeSingleInstance fake;
  std::vector<SecondStart> seen;
  auto first = fake.claim({}, [&](SecondStart s) { seen.push_back(std::move(s)); });
  ASSERT_TRUE(first && first->first());
  auto later = fake.claim({{"--quit"}, "/w"}, nullptr);
  ASSERT_TRUE(later && !later->first());
  // The fake runs the owner's handler inside the later claim, so the result is there at once and
  // `seen` needs no lock.
  EXPECT_EQ(seen, (std::vector<SecondStart>{{{"--quit"}, "/w"}}));
  EXPECT_EQ(fake.handed_over(), seen);
  // The failure is used up by one claim: the claim after it succeeds without any reset.
  fake.fail_next("no guard");
  auto failed = fake.claim({}, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no guard");
  first->guard.reset();
  auto again = fake.claim({}, nullptr);
  ASSERT_TRUE(again && again->first());
}

}  // namespace
