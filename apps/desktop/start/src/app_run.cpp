#include "lumaro/desktop/app_run.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>

#include "lumaro/base/panic.h"
#include "lumaro/base/thread.h"
#include "lumaro/desktop/demo_mode.h"

namespace lumaro::desktop {
namespace {

struct ContextJob {
  const std::function<std::shared_ptr<const AppContext>()>* build = nullptr;
  std::shared_ptr<const AppContext> context;
  std::string failure;
};

void* build_context_body(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  base::set_current_thread_name("app-context");
  try {
    job->context = (*job->build)();
    if (!job->context) job->failure = "no context was built";
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "an unknown exception";
  }
  return nullptr;
}

}  // namespace

std::expected<std::shared_ptr<const AppContext>, std::string> build_on_big_stack(
    const std::function<std::shared_ptr<const AppContext>()>& build) {
  ContextJob job{&build, nullptr, {}};
  pthread_attr_t attributes;
  pthread_t thread;
  const bool made = pthread_attr_init(&attributes) == 0 &&
                    pthread_attr_setstacksize(&attributes, APP_CONTEXT_STACK_BYTES) == 0 &&
                    pthread_create(&thread, &attributes, build_context_body, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!made) {
    std::cerr << "lumaro: unable to create thread with 8MiB stack\n";
    base::panic("unable to create thread with 8MiB stack");
  }
  pthread_join(thread, nullptr);
  if (!job.failure.empty()) return std::unexpected(job.failure);
  return job.context;
}

int run_app(AppProgram program) {
  std::ostream& out = program.out ? *program.out : std::cout;
  std::ostream& err = program.err ? *program.err : std::cerr;
  const auto started_at = std::chrono::steady_clock::now();
  auto args = parse_app_args(program.args, program.development);
  if (!args) {
    err << "lumaro: " << text(args.error()) << '\n';
    return 2;
  }
  if (args->probe) {
    std::error_code ec;
    const auto current = std::filesystem::current_path(ec);
    if (ec) {
      err << "lumaro: no current folder: " << ec.message() << '\n';
      return 2;
    }
    auto probed = probe_test_folder(program.test_folder, current);
    if (!probed) {
      err << "lumaro: " << probed.error() << '\n';
      return 2;
    }
    out << *probed << '\n';
    return 0;
  }
  std::optional<std::string> demo_state;
  if (args->demo_state_file && !args->quit) {
    auto read = read_demo_state(*args->demo_state_file);
    if (!read) {
      err << "lumaro: " << read.error() << '\n';
      return 2;
    }
    demo_state = std::move(*read);
  }
  if (program.hand_to_running_app && program.hand_to_running_app(program.args)) return 0;
  // Without a running app to hand it to, "--quit" has nothing to end.
  if (args->quit) return 0;

  auto context = build_on_big_stack(program.build_context);
  if (!context) {
    err << "lumaro: the generated app context panicked during creation: " << context.error() << '\n';
    return 101;
  }
  const engine_platform::EnvLookup env =
      program.system.env ? program.system.env : engine_platform::system_environment();
  auto services = std::make_shared<CommandServices>();
  auto windows = program.build_window_toolkit(**context, services);
  if (!windows) {
    show_start_failure(nullptr, nullptr, StartFailure{windows.error()}, env);
    return 1;
  }
  // The test folder and the build tree's setup helper belong to development builds alone.
  if (!program.development) {
    program.system.test_folder.reset();
    program.system.built_setup_helper.reset();
  } else if (program.test_folder && !program.system.test_folder) {
    program.system.test_folder = *program.test_folder;
  }
  std::shared_ptr<Shell> shell;
  auto app = setup_app(**windows, services, *args, std::move(demo_state), started_at, std::move(program.system),
                       &shell);
  if (!app) {
    show_start_failure(shell, windows->get(), app.error(), env);
    (*windows)->exit(1);
  } else if (*app && program.before_loop) {
    program.before_loop(*app, **windows);
  }
  const int code = (*windows)->run();
  return code >= 0 && code < 256 ? code : 1;
}

}  // namespace lumaro::desktop
