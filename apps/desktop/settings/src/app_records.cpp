/*
 * Turns the update view, the app facts and the UI settings into JSON, and the update view also
 * into a debug line. Each to_json builds a value with to_json_value and passes it to encode, which
 * gives the text or the error's text. The update view is a variant visited with one lambda per
 * alternative, so a new alternative does not compile until each visit handles it.
 */
#include "lumaro/desktop/app_records.h"

#include <fmt/format.h>

#include "lumaro/base/overloaded.h"
#include "lumaro/host_app/device_lists.h"

namespace lumaro::desktop {

using base::JsonValue;

namespace {

// A missing value becomes a default-built JsonValue, so its key stays in the object and readers
// see the same keys each time.
template <typename T>
JsonValue or_null(const std::optional<T>& value) {
  return value ? JsonValue(*value) : JsonValue();
}

std::string quoted(std::string_view text) { return host_app::quoted_text(text); }

std::expected<std::string, std::string> encode(const JsonValue& value) {
  auto text = base::json_utf8_text(value);
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

}  // namespace

std::string_view update_off_reason_text(UpdateOffReason reason) {
  switch (reason) {
    case UpdateOffReason::DebugBuild: return "debugBuild";
    case UpdateOffReason::NoKey: return "noKey";
    case UpdateOffReason::NoPlatform: return "noPlatform";
  }
  // Reached only by a value that is no listed enumerator. The switch has no default, so that
  // compilers can warn when an enumerator is added without a case.
  return "noKey";
}

std::string_view update_state_text(const UpdateView& view) {
  return std::visit(base::Overloaded{
                        [](const UpdateOff&) { return std::string_view("off"); },
                        [](const UpdateIdle&) { return std::string_view("idle"); },
                        [](const UpdateChecking&) { return std::string_view("checking"); },
                        [](const UpdateReady&) { return std::string_view("ready"); },
                        [](const UpdateUpdated&) { return std::string_view("updated"); },
                        [](const UpdateNotInstalled&) { return std::string_view("notInstalled"); },
                    },
                    view);
}

std::string update_view_debug(const UpdateView& view) {
  return std::visit(
      base::Overloaded{
          [](const UpdateOff& v) {
            // Indexed by the enumerator's number, so the order here must follow UpdateOffReason:
            // DebugBuild 0, NoKey 1, NoPlatform 2.
            constexpr std::string_view names[] = {"DebugBuild", "NoKey", "NoPlatform"};
            return fmt::format("Off({})", names[static_cast<std::size_t>(v.reason)]);
          },
          [](const UpdateIdle&) { return std::string("Idle"); },
          [](const UpdateChecking&) { return std::string("Checking"); },
          [](const UpdateReady& v) {
            // A doubled brace prints as one, so only the inner single pairs take values.
            return fmt::format("Ready {{ version: {}, notes: {} }}", quoted(v.version), quoted(v.notes));
          },
          [](const UpdateUpdated& v) { return fmt::format("Updated {{ version: {} }}", quoted(v.version)); },
          [](const UpdateNotInstalled& v) {
            return fmt::format("NotInstalled {{ version: {}, log: {} }}", quoted(v.version), quoted(v.log));
          },
      },
      view);
}

AppInfo build_app_info(std::string log_dir, std::string metrics_dir, bool demo, const WindowsFacts& os) {
  // The values go in by position. Two strings or two flags exchanged here would still compile, so
  // check the order against AppInfo when a field is added.
  return AppInfo{std::string(APP_VERSION), APP_BUILD,   os.os_text,        "windows", os.build, os.language,
                 std::move(log_dir),       std::move(metrics_dir), false, demo,      false};
}

JsonValue to_json_value(const UpdateView& view) {
  // Every view has "state"; the visit adds what its alternative carries. UpdateOff with NoKey
  // gives {"state":"off","reason":"noKey"}, and UpdateIdle gives the state alone.
  JsonValue::Object members{{"state", JsonValue(update_state_text(view))}};
  std::visit(base::Overloaded{
                 [&](const UpdateOff& v) { members.push_back({"reason", JsonValue(update_off_reason_text(v.reason))}); },
                 [](const UpdateIdle&) {},
                 [](const UpdateChecking&) {},
                 [&](const UpdateReady& v) {
                   members.push_back({"version", JsonValue(v.version)});
                   members.push_back({"notes", JsonValue(v.notes)});
                 },
                 [&](const UpdateUpdated& v) { members.push_back({"version", JsonValue(v.version)}); },
                 [&](const UpdateNotInstalled& v) {
                   members.push_back({"version", JsonValue(v.version)});
                   members.push_back({"log", JsonValue(v.log)});
                 },
             },
             view);
  return JsonValue(std::move(members));
}

JsonValue to_json_value(const AppInfo& info) {
  return JsonValue::object({
      {"version", info.version},
      {"build", or_null(info.build)},
      {"os", info.os},
      {"osName", info.os_name},
      {"osBuild", or_null(info.os_build)},
      {"osLanguage", or_null(info.os_language)},
      {"logDir", info.log_dir},
      {"metricsDir", info.metrics_dir},
      {"development", info.development},
      {"demo", info.demo},
      {"firstRelease", info.first_release},
  });
}

// The keys are the ones ui_settings_from_json takes, and it refuses unknown ones: a key added here
// has to be added there before this record can be read back.
JsonValue to_json_value(const UiSettings& settings) {
  return JsonValue::object({
      {"language", settings.language},
      {"introductionCompletedVersion", settings.introduction_completed_version},
      {"updateAutomatically", settings.update_automatically},
      {"shareUsageData", settings.share_usage_data},
  });
}

std::expected<std::string, std::string> to_json(const UpdateView& view) { return encode(to_json_value(view)); }
std::expected<std::string, std::string> to_json(const AppInfo& info) { return encode(to_json_value(info)); }
std::expected<std::string, std::string> to_json(const UiSettings& settings) { return encode(to_json_value(settings)); }

}  // namespace lumaro::desktop
