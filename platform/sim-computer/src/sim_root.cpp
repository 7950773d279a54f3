// The root folder of a shared simulated computer: its state file, read and written under the
// root's lock file, and the link of one SimComputer to it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "lumaro/base/unique_fd.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/sim_computer_root_files.h"
#include "lumaro/platform/sim_scenario.h"
#include "sim_root_link.h"
#include "sim_state_file.h"

namespace lumaro::platform::sim {

// Shares one topology of adapters and monitors between SimComputer objects, in one process or
// several, by keeping it in a file with a generation number. attach seeds that file if it is
// absent, then links a computer to it. A change made within a RootWrite scope takes the file lock,
// pulls the latest topology, and pushes the result as the next generation before unlocking. A pull
// merges by monitor id, so per-monitor state that is not in the file survives. A computer without
// a root_ skips all of this and stays private.
std::optional<std::string> read_root_file(int fd, std::size_t limit) {
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > limit) return std::nullopt;
  }
}

// Writes a sibling ".new" file and renames it over the path, so a reader sees either the whole old
// text or the whole new one. On failure the old file is left as it was.
bool replace_root_file(const std::string& path, std::string_view text) {
  const std::string next = path + ".new";
  base::UniqueFd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  const auto fail = [&next] {
    // unlink may overwrite errno, so the code of the original failure is put back for the caller.
    const int code = errno;
    ::unlink(next.c_str());
    errno = code;
    return false;
  };
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail();
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closing comes first so that an error reported by close still stops the rename.
  if (!fd.close() || ::rename(next.c_str(), path.c_str()) != 0) return fail();
  return true;
}

namespace {

constexpr const char* kStateFile = "computer.state";
// The lock has its own file because each push replaces the state file's inode, and a flock on the
// old inode would no longer exclude anyone opening the new one.
constexpr const char* kLockFile = "computer.lock";
constexpr const char* kScenarioFile = "scenario";
// 1,048,576 bytes, which also caps the scenario file. A file of exactly this size is accepted, one
// byte more is not.
constexpr std::size_t kMaxStateBytes = 1 << 20;

constexpr const char* kDefaultScenario = R"(adapter description="Sim GPU" luid=0x1000:0
output name="\\\\.\\DISPLAY1" width=1920 height=1080 content=animated
)";

FileIdentity identity_of(const struct stat& st) {
  // Widening to 64 bits comes before the multiplication; 2 s and 5 ns give 2'000'000'005.
  return {st.st_dev, st.st_ino, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec, st.st_size};
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

SimComputer::RootWrite::RootWrite(SimComputer& computer) : computer_(computer) {
  if (!computer_.root_) return;
  while (::flock(computer_.root_->lock.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  // Forced, so the change starts from the newest generation even if the file looks the same as
  // last time.
  computer_.pull_locked(true);
}

SimComputer::RootWrite::~RootWrite() {
  if (!computer_.root_) return;
  // The push must precede the unlock, or another process could pull the old state and write over
  // this change.
  computer_.push_locked();
  ::flock(computer_.root_->lock.get(), LOCK_UN);
}

// An empty variable counts as unset. With XDG_RUNTIME_DIR=/run/user/1000 the result is
// /run/user/1000/lumaro-sim.
std::string sim_root_path() {
  if (const char* root = std::getenv("LM_SIM_ROOT"); root && *root) return root;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return std::string(runtime) + "/lumaro-sim";
  }
  return fmt::format("/tmp/lumaro-sim-{}", ::getuid());
}

SimComputer::~SimComputer() = default;

std::string SimComputer::root() const {
  std::lock_guard lock(mutex_);
  return root_ ? root_->root : std::string();
}

// Any failure to open, read or decode returns before the topology is touched.
void SimComputer::pull_locked(bool force) {
  if (!root_) return;
  base::UniqueFd fd(::open(root_->state_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return;
  const FileIdentity id = identity_of(st);
  if (!force && id == root_->seen) return;
  auto text = read_root_file(fd.get(), kMaxStateBytes);
  if (!text) return;
  auto state = decode_state(*text);
  if (!state) return;  // not written by us: the topology stays as last read
  // Recorded even when the generation is unchanged, so the next unforced pull can skip the read.
  root_->seen = id;
  if (state->generation == root_->generation) return;
  root_->generation = state->generation;

  // Adapters are only ever added.
  for (std::size_t i = 0; i < state->adapters.size(); ++i) {
    // An adapter's index is its id, so specs are replaced in place: with two here and three in the
    // file, 0 and 1 are updated and 2 is appended.
    if (i < adapters_.size()) {
      adapters_[i].spec = state->adapters[i];
    } else {
      adapters_.push_back(Adapter{state->adapters[i], {}, 0, 0, 0});
    }
  }
  std::set<MonitorId> present;
  for (const auto& e : state->monitors) present.insert(e.id);
  for (auto& [id, m] : monitors_) {
    if (!m.removed && !present.contains(id)) {
      // The entry stays in the map, marked, so that the same id can come back later.
      m.removed = true;
      ++m.mode_generation;
    }
  }
  for (Adapter& a : adapters_) a.monitors.clear();
  for (const auto& e : state->monitors) {
    if (e.adapter >= adapters_.size()) continue;
    Monitor* m = find(e.id);
    if (!m) {
      Monitor fresh;
      fresh.adapter = e.adapter;
      fresh.spec = e.spec;
      if (fresh.spec.content != MonitorContent::None) {
        fresh.content_version = 1;
        fresh.present_qpc = qpc_locked();
        fresh.last_animation_ns = clock_->now_ns();
      }
      m = &monitors_.emplace(e.id, std::move(fresh)).first->second;
    } else {
      // Both comparisons need the old spec, so they run before it is overwritten below. A new
      // source_id counts only while the monitor is attached.
      if (e.spec.rect != m->spec.rect) set_mode_locked(*m, e.spec.rect);
      if (e.spec.attached != m->spec.attached || (e.spec.attached && e.spec.source_id != m->spec.source_id)) {
        ++m->mode_generation;
      }
      m->spec = e.spec;
      m->adapter = e.adapter;
      m->removed = false;
    }
    adapters_[e.adapter].monitors.push_back(e.id);
  }
  // Never moves backwards: 5 here and 3 in the file stays 5, so an id already given out is not
  // reused.
  next_monitor_ = std::max(next_monitor_, state->next_monitor);
  arrival_ = state->arrival;
  changed_locked();
}

void SimComputer::push_locked() {
  if (!root_) return;
  SharedTopology state;
  state.generation = root_->generation + 1;
  state.next_monitor = next_monitor_;
  state.arrival = arrival_;
  for (std::size_t i = 0; i < adapters_.size(); ++i) {
    state.adapters.push_back(adapters_[i].spec);
    for (MonitorId id : adapters_[i].monitors) {
      const Monitor* m = find(id);
      if (m && !m->removed) state.monitors.push_back({id, static_cast<AdapterId>(i), m->spec});
    }
  }
  // If the write fails, generation and seen keep their old values.
  if (!replace_root_file(root_->state_path, encode_state(state))) return;
  root_->generation = state.generation;
  struct stat st {};
  if (::stat(root_->state_path.c_str(), &st) == 0) root_->seen = identity_of(st);
}

std::expected<std::shared_ptr<SimComputer>, std::string> SimComputer::attach(const std::string& root) {
  if (root.empty()) return std::unexpected(std::string("the simulated computer's root folder is not named"));
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot make the simulated computer's root {}: {}", root, errno_text()));
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a folder is refused too.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("the simulated computer's root {} is not a folder of this user", root));
  }
  auto link = std::make_unique<RootLink>();
  link->root = root;
  link->state_path = root + "/" + kStateFile;
  const std::string lock_path = root + "/" + kLockFile;
  link->lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!link->lock.valid()) {
    return std::unexpected(fmt::format("cannot open {}: {}", lock_path, errno_text()));
  }

  auto computer = std::make_shared<SimComputer>();
  std::lock_guard lock(computer->mutex_);
  while (::flock(link->lock.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat state_st {};
  // Checked under the lock, so of two processes attaching at once the second waits and finds the
  // file already seeded.
  if (::stat(link->state_path.c_str(), &state_st) != 0) {
    // A fresh root: its topology from its scenario file, else the default.
    std::string scenario = kDefaultScenario;
    const std::string scenario_path = root + "/" + kScenarioFile;
    if (base::UniqueFd in(::open(scenario_path.c_str(), O_RDONLY | O_CLOEXEC)); in.valid()) {
      auto text = read_root_file(in.get(), kMaxStateBytes);
      if (!text) {
        ::flock(link->lock.get(), LOCK_UN);
        return std::unexpected(fmt::format("cannot read {}", scenario_path));
      }
      scenario = std::move(*text);
    }
    // The scenario goes to a temporary computer whose push creates the file; the real one then
    // loads it through the same pull as any later attach.
    SimComputer seed;
    if (auto ok = apply_scenario(seed, scenario); !ok) {
      ::flock(link->lock.get(), LOCK_UN);
      return std::unexpected(fmt::format("{}: {}", scenario_path, ok.error().text()));
    }
    std::lock_guard seed_lock(seed.mutex_);
    seed.root_ = std::make_unique<RootLink>();
    seed.root_->state_path = link->state_path;
    seed.push_locked();
    seed.root_.reset();
  }
  computer->root_ = std::move(link);
  computer->pull_locked(true);
  ::flock(computer->root_->lock.get(), LOCK_UN);
  // A push writes its generation plus one, so 0 here means the pull took in no state.
  if (computer->root_->generation == 0) {
    return std::unexpected(fmt::format("cannot read the simulated computer's state in {}", root));
  }
  return computer;
}

std::shared_ptr<SimComputer> default_local_computer() {
  auto computer = std::make_shared<SimComputer>();
  (void)apply_scenario(*computer, kDefaultScenario);
  return computer;
}

}  // namespace lumaro::platform::sim
