#include "lumaro/desktop/app_start.h"

namespace lumaro::desktop {
namespace {

constexpr std::string_view WEBVIEW_DOWNLOAD = "https://developer.microsoft.com/microsoft-edge/webview2/";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

}  // namespace

std::string text(AppArgError error) {
  switch (error) {
    case AppArgError::demo_in_release:
      return "--demo is for development builds only";
    case AppArgError::demo_without_file:
      return "--demo needs a state file: --demo <state.json>";
    case AppArgError::probe_in_release:
      return "--probe-test-folder is for development builds only";
  }
  return {};
}

std::expected<AppArgs, AppArgError> parse_app_args(const std::vector<std::string>& args, bool development) {
  AppArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--quit") {
      parsed.quit = true;
    } else if (arg == "--demo") {
      if (!development) return std::unexpected(AppArgError::demo_in_release);
      if (i + 1 == args.size()) return std::unexpected(AppArgError::demo_without_file);
      parsed.demo_state_file = args[++i];
    } else if (arg == "--background") {
      parsed.background = true;
    } else if (arg == "--probe-test-folder") {
      if (!development) return std::unexpected(AppArgError::probe_in_release);
      parsed.probe = true;
    } else {
      parsed.ignored.push_back(arg);
    }
  }
  return parsed;
}

SecondStartAction second_start_action(const std::vector<std::string>& args) {
  const auto parsed = parse_app_args(args, true);
  if (!parsed) return SecondStartAction::show;
  if (parsed->quit) return SecondStartAction::quit;
  if (parsed->background) return SecondStartAction::background;
  return SecondStartAction::show;
}

std::expected<std::string, std::string> probe_test_folder(const std::optional<std::string>& test_folder,
                                                          const std::filesystem::path& current_folder) {
  if (!test_folder) {
    return std::unexpected(
        std::string("LM_APP_DATA_DIR is not set: this start would use the app's own folder, not a test folder"));
  }
  const std::filesystem::path folder(*test_folder);
  return "test-folder=" + (folder.is_absolute() ? folder : current_folder / folder).string();
}

std::optional<AppFolders> app_folders(const std::optional<std::filesystem::path>& base,
                                      const engine_platform::EnvLookup& env) {
  if (base) return AppFolders{*base, *base / "logs", *base / "metrics"};
  const auto data = engine_platform::data_folder(env);
  if (!data) return std::nullopt;
  return AppFolders{*data, *data / "logs", *data / "metrics"};
}

std::string start_failure_message(const StartFailure& failure, bool portuguese) {
  std::string base;
  if (!failure.webview_missing) {
    base = portuguese ? "O KIVO não conseguiu abrir. Reinicie o computador e tente de novo. Se ainda não abrir, "
                        "execute o instalador do KIVO outra vez para repará-lo."
                      : "KIVO could not start. Restart the computer and try again. If it still does not start, run "
                        "the KIVO installer again to repair it.";
  } else {
    base = portuguese ? "O KIVO precisa do Microsoft Edge WebView2, que não está instalado neste computador. Baixe-o "
                        "em {{url}}, instale e abra o KIVO de novo."
                      : "KIVO needs Microsoft Edge WebView2, which is missing on this computer. Download it from "
                        "{{url}}, install it, then start KIVO again.";
    base = replace_all(std::move(base), "{{url}}", WEBVIEW_DOWNLOAD);
  }
  const std::string_view detail = trimmed(failure.text);
  if (detail.empty()) return base;
  return base + "\n\n" + std::string(detail);
}

std::string ignored_arguments_line(const std::vector<std::string>& ignored) {
  std::string line = "app: ignored arguments [";
  for (std::size_t i = 0; i < ignored.size(); ++i) {
    if (i > 0) line += ", ";
    line += '"';
    for (char c : ignored[i]) {
      if (c == '"' || c == '\\') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line + "]";
}

}  // namespace lumaro::desktop
