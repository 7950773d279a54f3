// The display driver of a simulated-computer root shared by several processes: the root's driver
// program and hosts in other processes (lm_sim_client) besides this one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

#include "helper/root_view.h"
#include "lumaro/idd/idd_sim_root.h"
#include "lumaro/virtual_display/idd_connection.h"

namespace lumaro::idd {
namespace {

namespace vd = virtual_display;
using namespace std::chrono_literals;

// A host in a process of its own, talking through pipes.
struct Client {
  pid_t pid = -1;
  FILE* out = nullptr;  // what it says
  int in = -1;          // its input; closing it ends a holding client

  // Blocks until the client writes a line or its output ends; the end gives an empty string, so a
  // client that failed early shows up as a text mismatch rather than a hang.
  std::string line() {
    char buffer[256];
    if (!out || !std::fgets(buffer, sizeof buffer, out)) return {};
    std::string s(buffer);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  int wait() {
    // Closed before waitpid, because a holding client leaves only when its input ends; the other
    // order would wait forever. The exchange keeps a second call from closing the descriptor
    // again.
    if (in >= 0) ::close(std::exchange(in, -1));
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out) std::fclose(std::exchange(out, nullptr));
    // A client ended by a signal has no exit code and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Waits (bounded) until `done` holds.
template <typename F>
bool eventually(F done) {
  // 1000 tries 10 ms apart give about 10 seconds, and the return below makes one last check.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Gives each test its own root folder, and so its own driver program, with an idle time of 100 ms
// so that the program leaves soon after the last handle closes.
class SimRootDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/lm-sim-driver-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    base_ = dir;
    root_ = base_ + "/root";
    ::setenv("LM_SIM_DRIVER_IDLE_MS", "100", 1);
  }
  void TearDown() override {
    // The program leaves once idle; its start lines name it.
    for (pid_t pid : started()) eventually([&] { return ::kill(pid, 0) != 0; });
    std::filesystem::remove_all(base_);
  }

  Client spawn(std::vector<std::string> args) {
    // `to` carries the client's input and `from` its output. The parent closes its copies of the
    // child's ends, since line() would not see the end of the output while a write end stayed open
    // here.
    int to[2];
    int from[2];
    EXPECT_EQ(::pipe(to), 0);
    EXPECT_EQ(::pipe(from), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[1]);
      ::close(from[0]);
      std::vector<char*> argv;
      std::string program = LM_SIM_CLIENT;
      argv.push_back(program.data());
      argv.push_back(root_.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    return Client{pid, ::fdopen(from[0], "r"), to[1]};
  }

  // Reads "started <pid>" pairs, so the result has one entry for each driver program that began
  // serving on this root; a missing log gives an empty list.
  std::vector<pid_t> started() {
    std::vector<pid_t> pids;
    std::ifstream log(root_ + "/driver.log");
    std::string word;
    pid_t pid = 0;
    while (log >> word >> pid) pids.push_back(pid);
    return pids;
  }

  vd::IddConnection open() {
    auto outcome = vd::open_idd(sim_root_device_io(root_));
    EXPECT_TRUE(std::holds_alternative<vd::Opened>(outcome));
    return std::move(std::get<vd::Opened>(outcome).connection);
  }

  std::shared_ptr<platform::sim::SimComputer> computer() {
    auto c = platform::sim::SimComputer::attach(root_);
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }

  std::string base_;
  std::string root_;
};

TEST_F(SimRootDriverTest, HostsInTwoProcessesSeeEachOthersMonitorsAndTheirDepartures) {
  auto c = open();
  auto beta = vd::idd_add_monitor(c, "Beta", 1920, 1080, 60000, 1, std::nullopt);
  ASSERT_TRUE(beta.has_value());
  Client other = spawn({"hold", "Alpha", "Beta"});
  const std::string added = other.line();
  // rfind from position 0 is a prefix test: a match gives 0, and the id then starts at offset 6,
  // after "added ".
  ASSERT_EQ(added.rfind("added ", 0), 0u) << added;
  EXPECT_EQ(other.line(), "sees Beta");
  auto view = computer();
  EXPECT_TRUE(test::sees(view, u"Alpha"));
  EXPECT_TRUE(test::sees(view, u"Beta"));

  // Another host's monitor is not found for this one, whatever its id.
  const std::uint32_t alpha = static_cast<std::uint32_t>(std::stoul(added.substr(6)));
  // The driver's STATUS_NOT_FOUND reaches the host as Win32 error 1168, ERROR_NOT_FOUND.
  EXPECT_EQ(vd::idd_remove_monitor(c, alpha).error(), vd::DriverError::refused(1168));

  // A killed host's monitors depart; this one's stay.
  ASSERT_EQ(::kill(other.pid, SIGKILL), 0);
  other.wait();
  // The departure follows the kill with a delay, as the driver program must first notice that the
  // connection has ended, so the check is repeated.
  EXPECT_TRUE(eventually([&] { return !test::sees(view, u"Alpha"); }));
  EXPECT_TRUE(test::sees(view, u"Beta"));
  EXPECT_EQ(vd::idd_query_version(c)->monitors_in_use, 1u);
}

TEST_F(SimRootDriverTest, AClosedHandleDepartsItsMonitors) {
  auto view = computer();
  {
    // The connection lives in this inner block, so its handle closes before the checks below.
    auto c = open();
    ASSERT_TRUE(vd::idd_add_monitor(c, "Gamma", 1280, 720, 60000, 1, std::nullopt).has_value());
    EXPECT_TRUE(test::sees(view, u"Gamma"));
  }
  EXPECT_TRUE(eventually([&] { return view->monitors_of(0).size() == 1; }));
  EXPECT_FALSE(test::sees(view, u"Gamma"));
}

TEST_F(SimRootDriverTest, TwoFirstUsersStartTheDriverOnce) {
  Client a = spawn({"open"});
  Client b = spawn({"open"});
  EXPECT_EQ(a.line(), "opened");
  EXPECT_EQ(b.line(), "opened");
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
  // Two programs started one after the other would both have written to the log, so a single entry
  // shows that the clients shared one.
  EXPECT_EQ(started().size(), 1u);
}

}  // namespace
}  // namespace lumaro::idd
