/*
 * Connects the socket server to the running app. A command arrives on the server's thread, goes to
 * the program's own commands first and then to run_hook_command, which reaches the web view
 * through MainWindowPage. That class moves the work to the main loop, and the answer comes back
 * through the done callback. Events take another path: an observer on the toolkit records them
 * into a shared list that the events command reads.
 */
#include "lumaro/desktop/app_test_hook.h"

#include <cstdlib>

#include "lumaro/desktop/main_window_control.h"

namespace lumaro::desktop {
namespace {

// Page operations run on the main loop, on whichever main window is there by then.
class MainWindowPage final : public HookPage {
 public:
  explicit MainWindowPage(GtkWindowToolkit& windows) : windows_(windows) {}

  void evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) override {
    platform::web_view::post_to_main_loop([this, body = std::move(body), done = std::move(done)]() mutable {
      // Looked up inside the posted call, so a window that was closed or replaced since the
      // command arrived is judged as it is now. A missing window still answers through done, which
      // spares the waiting thread its time-out.
      auto* window = windows_.window(MAIN_WINDOW_LABEL);
      if (!window) return done(std::unexpected(std::string("there is no main window")));
      window->evaluate(std::move(body), std::move(done));
    });
  }

  void snapshot(std::string png_path, std::function<void(std::optional<std::string>)> done) override {
    platform::web_view::post_to_main_loop([this, png_path = std::move(png_path), done = std::move(done)]() mutable {
      auto* window = windows_.window(MAIN_WINDOW_LABEL);
      if (!window) return done(std::string("there is no main window"));
      window->snapshot(std::move(png_path), std::move(done));
    });
  }

 private:
  GtkWindowToolkit& windows_;
};

class GtkAppTestHook final : public AppTestHook {
 public:
  explicit GtkAppTestHook(GtkWindowToolkit& windows) : page(windows) {}
  // Dropping the server joins its thread, so no command is still using page or events when they
  // are destroyed.
  ~GtkAppTestHook() override { server.reset(); }  // before the page its thread uses

  MainWindowPage page;
  std::shared_ptr<HookEvents> events = std::make_shared<HookEvents>();
  std::unique_ptr<TestHookServer> server;
};

}  // namespace

std::expected<std::unique_ptr<AppTestHook>, TestHookError> start_app_test_hook(GtkWindowToolkit& windows,
                                                                              const std::string& socket_path,
                                                                              ProgramHookCommands program) {
  // This is a success holding a null pointer, so callers must tell it apart from both an error and
  // a running hook.
  if (socket_path.empty()) return nullptr;
  auto hook = std::make_unique<GtkAppTestHook>(windows);
  // Set before the server starts, so events are already being recorded when the first command is
  // served. The observer shares ownership of the list and can go on recording after the hook is
  // gone.
  windows.set_emit_observer([events = hook->events](std::string_view event, std::string_view payload) {
    events->record(event, payload);
  });
  // The raw pointer holds because the hook owns the server, whose thread ends before the hook's
  // members go.
  auto server = TestHookServer::start(socket_path, [raw = hook.get(), program = std::move(program)](std::string_view line) {
    if (program) {
      // The program's answer goes in unescaped, so it must already be JSON text.
      if (auto answer = program(line)) return "{\"ok\":" + *answer + "}";
    }
    return run_hook_command(line, raw->page, *raw->events);
  });
  if (!server) return std::unexpected(server.error());
  hook->server = std::move(*server);
  return hook;
}

std::string test_hook_socket_from_environment() {
  const char* path = std::getenv(std::string(TEST_HOOK_VARIABLE).c_str());
  return path ? path : "";
}

}  // namespace lumaro::desktop
