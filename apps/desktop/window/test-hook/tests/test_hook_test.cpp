/*
 * Tests the hook in two layers. The command tests call run_hook_command directly with a fake page
 * and compare whole answer lines. The server tests use a real socket in a temporary folder and a
 * callback that echoes its line, so they check line cutting, file mode and clean-up without any
 * page.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include "lumaro/base/unique_fd.h"
#include "lumaro/desktop/test_hook.h"
#include "lumaro/test_support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using lumaro::desktop::HookEvents;
using lumaro::desktop::run_hook_command;

// Answers at once, from the last values set; `silent` never answers.
struct FakePage final : lumaro::desktop::HookPage {
  std::expected<std::string, std::string> result = std::string("null");
  std::optional<std::string> snapshot_failure;
  bool silent = false;
  std::vector<std::string> calls;

  void evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) override {
    calls.push_back("eval " + body);
    // When silent, done is dropped uncalled. run_hook_command holds its own reference to the
    // promise, so its wait runs into the limit and not into a broken promise.
    if (!silent) done(result);
  }
  void snapshot(std::string path, std::function<void(std::optional<std::string>)> done) override {
    calls.push_back("snapshot " + path);
    if (!silent) done(snapshot_failure);
  }
};

TEST(TestHookCommands, AnswerEachCommandAsOneJsonObject) {
  FakePage page;
  HookEvents events;
  events.record("lm-state", R"({"engine":"ready"})");
  events.record("lm-shown", "");  // not JSON: kept as a string
  events.record("lm-notification", R"("text")");

  page.result = std::string(R"({"a":[1,2]})");
  EXPECT_EQ(run_hook_command("eval return {a: [1, 2]};", page, events), R"({"ok":{"a":[1,2]}})");
  // The quotes in the message show that error text is escaped, whereas the result above went in as
  // JSON.
  page.result = std::unexpected(std::string("ReferenceError: \"x\" is not defined"));
  EXPECT_EQ(run_hook_command("eval return x;", page, events), R"({"error":"ReferenceError: \"x\" is not defined"})");
  // The space in the path must survive, as only the first space separates the command.
  EXPECT_EQ(run_hook_command("snapshot /tmp/a b.png", page, events), R"({"ok":null})");
  page.snapshot_failure = "no snapshot";
  EXPECT_EQ(run_hook_command("snapshot /tmp/c.png", page, events), R"({"error":"no snapshot"})");
  EXPECT_EQ(run_hook_command("events", page, events),
            R"({"ok":[{"event":"lm-state","payload":{"engine":"ready"}},{"event":"lm-shown","payload":""},)"
            R"({"event":"lm-notification","payload":"text"}]})");
  // The events command is absent from the list because it is answered without touching the page.
  EXPECT_EQ(page.calls, (std::vector<std::string>{"eval return {a: [1, 2]};", "eval return x;", "snapshot /tmp/a b.png",
                                                  "snapshot /tmp/c.png"}));

  // These cover an empty line, commands lacking their argument, with and without a trailing space,
  // an argument where events takes none, and an unknown name.
  for (const char* line : {"", "eval", "eval ", "snapshot", "events now", "quit"}) {
    EXPECT_TRUE(run_hook_command(line, page, events).starts_with(R"({"error":"unknown command: )")) << line;
  }
  // The short limits below keep the time-outs from waiting the default 30 seconds.
  page.silent = true;
  EXPECT_EQ(run_hook_command("eval return 1;", page, events, 10ms), R"({"error":"the page did not answer in time"})");
  EXPECT_EQ(run_hook_command("snapshot /tmp/d.png", page, events, 10ms),
            R"({"error":"the snapshot did not finish in time"})");
}

TEST(TestHookServer, ServesLinesOnAnOwnerOnlySocketAndRemovesItWhenDropped) {
  lumaro::test_support::TempFolder folder{"lm-test-hook"};
  const auto path = folder / "hook.sock";
  // The angle brackets make the line borders visible, so a stray carriage return or a badly joined
  // line would show in the answer.
  auto server = lumaro::desktop::TestHookServer::start(path, [](std::string_view line) {
    return "<" + std::string(line) + ">";
  });
  ASSERT_TRUE(server) << server.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Two connections, one after the other; lines split across writes and joined in one.
  for (int round = 0; round < 2; ++round) {
    lumaro::base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // The first two parts join into "events" with a carriage return to strip, the second also
    // holds a full "eval 1", and its "snap" is completed by the third.
    for (const std::string part : {"even", "ts\r\neval 1\nsnap", "shot x\n"}) {
      ASSERT_EQ(::send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    }
    ::shutdown(fd.get(), SHUT_WR);
    std::string got;
    char chunk[256];
    // Reads until the server closes. The shutdown above lets the server see the end of input after
    // it has answered the three lines.
    for (ssize_t n; (n = ::recv(fd.get(), chunk, sizeof(chunk), 0)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
    EXPECT_EQ(got, "<events>\n<eval 1>\n<snapshot x>\n");
  }
  // Destroys the server itself, which joins the thread and removes the file before the check
  // below.
  server->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TestHookServer, RefusesAPathThatDoesNotFit) {
  // 200 characters do not fit in sun_path, so start fails before it makes a socket.
  auto server = lumaro::desktop::TestHookServer::start(std::string(200, 'x'), [](std::string_view) { return ""; });
  ASSERT_FALSE(server);
  EXPECT_TRUE(server.error().text().starts_with("the hook's socket path is empty or too long: ")) << server.error().text();
}

}  // namespace
