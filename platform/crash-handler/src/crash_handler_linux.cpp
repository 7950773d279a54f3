// Linux: SA_SIGINFO handlers for the fatal signals on an alternate stack (a static one for the
// installing thread, one mapped per thread for every thread the tree starts afterwards), modules
// from dl_iterate_phdr with their GNU build-ids, and the stack walked by libunwind from the
// signal's context.
//
// The loader's lists are not safe to walk in a dying process, so the handler reads a snapshot of
// the modules. It is taken at installation and taken again, outside the handler, whenever the
// loader's counts of added and removed objects have moved: when a named thread starts, and on
// every module_at and capture_stack. Two snapshots alternate, so that the handler never reads one
// that is being written: the handler keeps to the one that was current when it began, and no
// refresh writes once a handler began (so a second refresh cannot overwrite the one it reads).
#include "lumaro/platform/crash_handler.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lumaro/base/thread.h"
#include "lumaro/base/utf8.h"

namespace lumaro::platform::crash_handler {

using crash_report::CrashModule;

namespace {

constexpr int HANDLED_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr std::size_t SIGNAL_COUNT = std::size(HANDLED_SIGNALS);
constexpr std::size_t MAX_SNAPSHOT_MODULES = 512;
constexpr std::size_t ALT_STACK_BYTES = 64 * 1024;
constexpr std::size_t GUARD_BYTES = 4096;
constexpr std::size_t MAX_PANIC_FRAMES = 128;

enum : std::uint8_t { IDLE = 0, ARMED = 1, RECORDING = 2 };

// Everything the handler touches, prepared before any crash.
std::atomic<std::uint8_t> handler_state{IDLE};
char record_path[MAX_RECORD_PATH_BYTES];
char release_text[crash_report::CRASH_RELEASE_BYTES];
std::size_t release_length = 0;
crash_report::CrashRecordBuffer record;
struct ModuleSnapshot {
  CrashModule modules[MAX_SNAPSHOT_MODULES];
  std::size_t count = 0;
};
ModuleSnapshot snapshots[2];
std::atomic<ModuleSnapshot*> current_snapshot{nullptr};  // the newest whole snapshot
std::atomic<bool> handler_reading{false};                 // set once a handler began; never cleared
const ModuleSnapshot* handler_snapshot = nullptr;         // what that handler reads
std::mutex snapshot_mutex;                                // orders the snapshots' writers
unsigned long long snapshot_adds = 0, snapshot_subs = 0;  // the loader's counts at the last one (snapshot_mutex)
struct sigaction previous_actions[SIGNAL_COUNT];
std::atomic<bool> registered{false};
alignas(16) unsigned char alternate_stack[ALT_STACK_BYTES];
unw_cursor_t cursor;
std::array<char, crash_report::CRASH_NAME_BYTES> own_name{};
std::once_flag own_name_once;
std::mutex install_mutex;

void find_own_name() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return;
  const std::string_view text(path, static_cast<std::size_t>(n));
  if (!base::is_valid_utf8(text)) return;
  crash_report::set_module_name(own_name, text);
}

// Base, size, build-id and name of one loaded object.
bool describe(const dl_phdr_info* info, CrashModule& out) {
  ElfW(Addr) low = ~ElfW(Addr){0}, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    low = std::min(low, ph.p_vaddr);
    high = std::max(high, ph.p_vaddr + ph.p_memsz);
  }
  if (high <= low) return false;
  out = CrashModule{};
  out.base = info->dlpi_addr + low;
  out.size = high - low;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    const unsigned char* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      std::memcpy(&note, p, sizeof note);
      const unsigned char* name = p + sizeof note;
      const unsigned char* desc = name + ((note.n_namesz + 3u) & ~3u);
      const unsigned char* next = desc + ((note.n_descsz + 3u) & ~3u);
      if (next > end) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        std::memcpy(out.id.data(), desc, std::min<std::size_t>(note.n_descsz, out.id.size()));
        break;
      }
      p = next;
    }
  }
  const char* name = info->dlpi_name;
  if (name == nullptr || name[0] == '\0') {
    out.name = own_name;
  } else {
    crash_report::set_module_name(out.name, name);
  }
  return true;
}

int snapshot_one(dl_phdr_info* info, std::size_t, void* data) {
  auto* snapshot = static_cast<ModuleSnapshot*>(data);
  if (snapshot->count < MAX_SNAPSHOT_MODULES && describe(info, snapshot->modules[snapshot->count])) ++snapshot->count;
  return 0;
}

struct LoaderCounts {
  unsigned long long adds = 0, subs = 0;
};

int read_counts(dl_phdr_info* info, std::size_t size, void* data) {
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    *static_cast<LoaderCounts*>(data) = {info->dlpi_adds, info->dlpi_subs};
  }
  return 1;
}

// Takes a new snapshot when objects were loaded or unloaded since the last one (or always).
void refresh_snapshot(bool always) {
  std::lock_guard lock(snapshot_mutex);
  LoaderCounts counts;
  dl_iterate_phdr(read_counts, &counts);
  if (!always && current_snapshot.load() != nullptr && counts.adds == snapshot_adds && counts.subs == snapshot_subs) {
    return;
  }
  ModuleSnapshot* next = current_snapshot.load() == &snapshots[0] ? &snapshots[1] : &snapshots[0];
  if (handler_reading.load()) return;  // the process is being recorded: leave both as they are
  next->count = 0;
  dl_iterate_phdr(snapshot_one, next);
  current_snapshot.store(next);
  snapshot_adds = counts.adds;
  snapshot_subs = counts.subs;
}

bool snapshot_module(std::uint64_t address, CrashModule& out) {
  const ModuleSnapshot* snapshot = handler_snapshot;
  if (snapshot == nullptr) return false;
  for (std::size_t i = 0; i < snapshot->count; ++i) {
    if (snapshot->modules[i].contains(address)) {
      out = snapshot->modules[i];
      return true;
    }
  }
  return false;
}

// A thread's own alternate stack, mapped below a guard page; given back when the thread ends.
struct ThreadAltStack {
  void* mapping = nullptr;
  ~ThreadAltStack() {
    if (mapping == nullptr) return;
    stack_t off {};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(mapping, GUARD_BYTES + ALT_STACK_BYTES);
  }
};
thread_local ThreadAltStack thread_alt_stack;

bool has_alt_stack() {
  stack_t current {};
  return ::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0;
}

// The thread start hook: a stack for the handler of a fault on this thread (a stack overflow
// above all), unless the thread has one already.
void prepare_thread() {
  refresh_snapshot(false);
  if (has_alt_stack()) return;
  void* mapping = ::mmap(nullptr, GUARD_BYTES + ALT_STACK_BYTES, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  stack_t stack {};
  stack.ss_sp = static_cast<unsigned char*>(mapping) + GUARD_BYTES;
  stack.ss_size = ALT_STACK_BYTES;
  if (::mprotect(mapping, GUARD_BYTES, PROT_NONE) != 0 || ::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, GUARD_BYTES + ALT_STACK_BYTES);
    return;
  }
  thread_alt_stack.mapping = mapping;
}

std::uint64_t context_pc(const ucontext_t* context) {
#if defined(__x86_64__)
  return static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return context->uc_mcontext.pc;
#else
  (void)context;
  return 0;
#endif
}

void write_record() {
  const int fd = ::open(record_path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const auto data = record.data();
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written == data.size()) (void)::ftruncate(fd, static_cast<off_t>(data.size()));
  ::close(fd);
}

void record_crash(int signal, const siginfo_t* info, ucontext_t* context) {
  handler_reading.store(true);
  handler_snapshot = current_snapshot.load();
  const std::uint64_t pc = context != nullptr ? context_pc(context) : 0;
  std::uint64_t address = pc;
  if ((signal == SIGSEGV || signal == SIGBUS) && info != nullptr) {
    address = reinterpret_cast<std::uint64_t>(info->si_addr);
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  record.reset(std::string_view(release_text, release_length), now.tv_sec > 0 ? static_cast<std::uint64_t>(now.tv_sec) : 0,
               native_crash_kind(), native_crash_arch(), record_signal_number(signal), address);
  record.push_frame(pc);
  write_record();
  record.add_modules(snapshot_module);
  write_record();
  if (context == nullptr) return;
#if defined(__x86_64__)
  if (unw_init_local2(&cursor, reinterpret_cast<unw_context_t*>(context), UNW_INIT_SIGNAL_FRAME) == 0) {
    while (record.frame_count() < crash_report::MAX_CRASH_FRAMES && unw_step(&cursor) > 0) {
      unw_word_t ip = 0;
      if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
      record.push_frame(ip);
    }
  }
#endif
  record.add_modules(snapshot_module);
  write_record();
}

bool is_fault(int signal, const siginfo_t* info) {
  return info != nullptr && info->si_code > 0 && signal != SIGABRT;
}

// SIGABRT raised by this process (abort()), which ends it once the handlers return.
bool is_abort(int signal, const siginfo_t* info) {
  return signal == SIGABRT && info != nullptr && info->si_code == SI_TKILL && info->si_pid == ::getpid();
}

// Whether the action calls a function. SIG_DFL and SIG_IGN stand in the same place whether or not
// SA_SIGINFO is set (sa_handler and sa_sigaction share it), so they are looked for in both forms.
bool is_function(const struct sigaction& action) {
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// After an earlier handler returned: whether the signal still ends the process. An abort does;
// otherwise only when that handler put the default action back (or ignores it) and the signal
// comes again: a fault from its instruction (a fault cannot be ignored), a sent signal raised
// again and pending.
bool fatal_after_handler(int signal, const siginfo_t* info) {
  if (is_abort(signal, info)) return true;
  struct sigaction now {};
  if (::sigaction(signal, nullptr, &now) != 0 || is_function(now)) return false;
  if (is_fault(signal, info)) return true;
  if (now.sa_handler == SIG_IGN) return false;
  sigset_t pending;
  return ::sigpending(&pending) == 0 && sigismember(&pending, signal) == 1;
}

void record_once(int signal, siginfo_t* info, void* context) {
  std::uint8_t expected = ARMED;
  if (handler_state.compare_exchange_strong(expected, RECORDING)) {
    record_crash(signal, info, static_cast<ucontext_t*>(context));
  }
}

// The signal goes first where it would have gone without this handler, and is recorded only when
// it ends the process: an earlier handler that recovers from a fault (by returning or by jumping
// away) leaves no record; one that ends the process itself leaves none either.
void on_signal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  std::size_t index = 0;
  while (index < SIGNAL_COUNT && HANDLED_SIGNALS[index] != signal) ++index;
  if (index == SIGNAL_COUNT) return;
  const struct sigaction& before = previous_actions[index];
  if (is_function(before)) {
    if ((before.sa_flags & SA_SIGINFO) != 0) {
      before.sa_sigaction(signal, info, context);
    } else {
      before.sa_handler(signal);
    }
    if (fatal_after_handler(signal, info)) record_once(signal, info, context);
    errno = saved_errno;
    return;
  }
  // Ignored: nothing happens, except to a fault, which the system ends the process for.
  if (before.sa_handler == SIG_IGN && !is_fault(signal, info) && !is_abort(signal, info)) return;
  record_once(signal, info, context);
  // The default action: restored, and the signal raised again; it arrives when this handler
  // returns (a fault would also come back from the faulting instruction).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
  errno = saved_errno;
}

void register_handlers() {
  if (!has_alt_stack()) {
    stack_t stack {};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    ::sigaltstack(&stack, nullptr);
  }
  base::set_thread_start_hook(prepare_thread);
  struct sigaction action {};
  action.sa_sigaction = on_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < SIGNAL_COUNT; ++i) ::sigaction(HANDLED_SIGNALS[i], &action, &previous_actions[i]);
}

struct Search {
  std::uint64_t address;
  std::optional<CrashModule> found;
};

int find_one(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  CrashModule module;
  if (describe(info, module) && module.contains(search->address)) {
    search->found = module;
    return 1;
  }
  return 0;
}

std::optional<std::string> demangled(const char* name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return std::string(name);
  std::string out(text);
  std::free(text);
  return out;
}

}  // namespace

std::uint8_t native_crash_kind() { return crash_report::CRASH_KIND_SIGNAL; }

std::uint8_t native_crash_arch() {
#if defined(__aarch64__)
  return crash_report::CRASH_ARCH_ARM64;
#else
  return crash_report::CRASH_ARCH_X86_64;
#endif
}

std::uint32_t record_signal_number(int signal) {
  namespace rs = crash_report::record_signal;
  switch (signal) {
    case SIGILL: return rs::ILL;
    case SIGTRAP: return rs::TRAP;
    case SIGABRT: return rs::ABRT;
    case SIGFPE: return rs::FPE;
    case SIGBUS: return rs::BUS;
    case SIGSEGV: return rs::SEGV;
    case SIGSYS: return rs::SYS;
    default: return static_cast<std::uint32_t>(signal);
  }
}

std::expected<void, std::string> install_native_crash_handler(const std::filesystem::path& path,
                                                              std::string_view release) {
  std::lock_guard lock(install_mutex);
  const std::string& text = path.native();
  if (text.size() >= MAX_RECORD_PATH_BYTES || text.find('\0') != std::string::npos) {
    return std::unexpected("the data folder's path is too long");
  }
  std::call_once(own_name_once, find_own_name);
  std::uint8_t expected = IDLE;
  if (!handler_state.compare_exchange_strong(expected, RECORDING)) {
    expected = ARMED;
    if (!handler_state.compare_exchange_strong(expected, RECORDING)) {
      return std::unexpected("a crash is being recorded");
    }
  }
  std::memset(record_path, 0, sizeof record_path);
  std::memcpy(record_path, text.data(), text.size());
  std::memset(release_text, 0, sizeof release_text);
  release_length = std::min(release.size(), sizeof release_text);
  std::memcpy(release_text, release.data(), release_length);
  if (!base::is_valid_utf8(std::string_view(release_text, release_length))) release_length = 0;
  refresh_snapshot(true);
  if (!registered.load()) {
    register_handlers();
    registered.store(true);
  }
  handler_state.store(ARMED);
  return {};
}

bool disarm_native_crash_handler() {
  std::uint8_t expected = ARMED;
  return handler_state.compare_exchange_strong(expected, IDLE);
}

std::optional<CrashModule> module_at(std::uint64_t address) {
  std::call_once(own_name_once, find_own_name);
  if (registered.load()) refresh_snapshot(false);
  Search search{address, std::nullopt};
  dl_iterate_phdr(find_one, &search);
  return search.found;
}

std::vector<crash_report::StackFrame> capture_stack() {
  if (registered.load()) refresh_snapshot(false);
  std::vector<crash_report::StackFrame> frames;
  unw_context_t context;
  unw_cursor_t walk;
  if (unw_getcontext(&context) != 0 || unw_init_local(&walk, &context) != 0) return frames;
  while (frames.size() < MAX_PANIC_FRAMES && unw_step(&walk) > 0) {
    unw_word_t ip = 0;
    if (unw_get_reg(&walk, UNW_REG_IP, &ip) != 0 || ip == 0) break;
    crash_report::StackFrame frame;
    frame.address = ip;
    char name[512];
    unw_word_t offset = 0;
    if (unw_get_proc_name(&walk, name, sizeof name, &offset) == 0) frame.function = demangled(name);
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace lumaro::platform::crash_handler
