/*
 * Reports a panic or an unhandled exception through the current crash client before the process
 * ends. Both installed handlers turn their cause into a PanicInfo and pass it to report_panic,
 * which captures the event and waits for it to be sent; then the handler that was there before
 * runs.
 */
#include "lumaro/crash_report/panic_hook.h"

#include <exception>
#include <mutex>

#include "lumaro/base/panic.h"
#include "lumaro/base/thread.h"
#include "lumaro/crash_report/crash_client.h"

namespace lumaro::crash_report {

namespace {

// Per thread, so a second panic raised while reporting returns early instead of recursing, and
// other threads can still report.
thread_local bool reporting_panic = false;

std::once_flag hook_installed;
PanicHookPlatform hook_platform;
std::terminate_handler previous_terminate = nullptr;
base::PanicHandler previous_panic = nullptr;

[[noreturn]] void on_terminate() {
  report_panic(current_exception_panic(), hook_platform);
  if (previous_terminate != nullptr) previous_terminate();
  // Reached when there was no earlier handler or it returned, since a terminate handler must not
  // return.
  std::abort();
}

void on_panic(std::string_view text, const std::source_location& where) {
  try {
    report_panic({std::string(text), PanicLocation{where.file_name(), where.line(), where.column()}}, hook_platform);
  } catch (...) {
    // Out of memory while reporting: the process ends all the same.
  }
  if (previous_panic != nullptr) previous_panic(text, where);
}

}  // namespace

bool report_panic(const PanicInfo& info, const PanicHookPlatform& platform) {
  const auto thread_name = base::current_thread_name();
  // The sending thread must not report: flush would wait for the very thread that is calling it.
  if (thread_name == "crash-reports" || reporting_panic) return false;
  reporting_panic = true;
  bool reported = false;
  if (auto state = current_crash_client()) {
    const auto frames = platform.capture_stack ? platform.capture_stack() : std::vector<StackFrame>{};
    auto event = panic_event(panic_text(info.payload, info.location,
                                        thread_name.empty() ? std::nullopt : std::optional(thread_name)),
                             frames);
    attach_modules(event, state->module_at, state->kind, state->arch);
    reported = state->client->capture_event(std::move(event)).has_value();
    // Blocks up to the timeout, because the envelope is sent by another thread that dies with the
    // process.
    state->client->flush(PANIC_FLUSH_TIMEOUT);
  }
  reporting_panic = false;
  if (reported && platform.after_report) platform.after_report();
  return reported;
}

PanicInfo current_exception_panic() {
  const auto exception = std::current_exception();
  if (!exception) return {"terminate called without an active exception", std::nullopt};
  // Rethrowing is the way to learn the exception's type. Types not caught below give an empty
  // PanicInfo.
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return {e.what(), std::nullopt};
  } catch (const std::string& text) {
    return {text, std::nullopt};
  } catch (const char* text) {
    return {text != nullptr ? std::optional<std::string>(text) : std::nullopt, std::nullopt};
  } catch (...) {
  }
  return {};
}

void install_panic_hook(PanicHookPlatform platform) {
  // Only the first call counts; a later platform is ignored. Installing twice would make
  // on_terminate its own predecessor and recurse.
  std::call_once(hook_installed, [&] {
    // Stored before the handlers are set, because they read it as soon as they can run.
    hook_platform = std::move(platform);
    previous_terminate = std::set_terminate(on_terminate);
    previous_panic = base::set_panic_handler(on_panic);
  });
}

}  // namespace lumaro::crash_report
