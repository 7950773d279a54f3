// Replaces personal names in crash reports by fixed placeholders: home folders, other users'
// folders, e-mail addresses, names learned from the UI state, computer and user names and IP
// addresses. One `Scrubber` per process, shared through std::shared_ptr; scrubbing takes its
// read lock, learning takes its write lock, so any thread may call any function here.
// Nothing here fails: a text without a match comes back unchanged.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/json.h"

namespace lumaro::crash_report {

inline constexpr std::string_view HOME_PLACEHOLDER = "~";
inline constexpr std::string_view USER_PLACEHOLDER = "<user>";
inline constexpr std::string_view COMPUTER_PLACEHOLDER = "<computer>";
inline constexpr std::string_view EMAIL_PLACEHOLDER = "<email>";
inline constexpr std::string_view IP_PLACEHOLDER = "<ip>";
inline constexpr std::string_view NETWORK_PLACEHOLDER = "<network>";
inline constexpr std::string_view DEVICE_PLACEHOLDER = "<device>";
inline constexpr std::string_view CODE_PLACEHOLDER = "<code>";

inline constexpr std::size_t MAX_LEARNED_NAMES = 512;

struct LearnedName {
    std::string name;
    std::string placeholder;
    friend bool operator==(const LearnedName&, const LearnedName&) = default;
};

// The four name lists. `home_paths` longest first; `computer_names` and `user_names`
// longest first, equal lengths in ascending byte order; `learned_names` oldest first.
struct ScrubberNames {
    std::vector<std::string> home_paths;
    std::vector<std::string> computer_names;
    std::vector<std::string> user_names;
    std::vector<LearnedName> learned_names;
};

class Scrubber {
public:
    explicit Scrubber(ScrubberNames names) : names_(std::move(names)) {}

    // A copy of the lists, taken under the read lock.
    ScrubberNames names() const;

private:
    friend std::string scrub_text(const Scrubber&, std::string_view);
    friend void scrub_event(const Scrubber&, base::JsonValue&);
    friend void clean_stack_trace(const Scrubber&, base::JsonValue&);
    friend bool add_learned_names(Scrubber&, std::span<const LearnedName>);

    mutable std::shared_mutex lock_;
    ScrubberNames names_;
};

// Looks up one environment variable; nothing when it is unset or unreadable.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The lists from the environment (USERPROFILE, HOME, LOCALAPPDATA, USERNAME, USER,
// COMPUTERNAME) and the computer's names as the desktop set-up gathers them;
// `learned_names` empty. The second form reads the process environment.
ScrubberNames scrubber_names(std::span<const std::string> computer_name_forms,
                             const EnvLookup& env);
ScrubberNames scrubber_names(std::span<const std::string> computer_name_forms);

// The shared scrubber over copies of the lists.
std::shared_ptr<Scrubber> new_scrubber(const ScrubberNames& names);

// The text with every personal name replaced by its placeholder (read lock).
std::string scrub_text(const Scrubber& scrubber, std::string_view text);

// Scrubs and trims a crash event (a JSON object in the crash-report event format) in place,
// under one read lock.
void scrub_event(const Scrubber& scrubber, base::JsonValue& event);

// Cleans one stack trace in place: registers emptied, frame texts scrubbed, package cut to
// its file name, variables and source context dropped (read lock). A non-object is left alone.
void clean_stack_trace(const Scrubber& scrubber, base::JsonValue& stack_trace);

// Adds the names shown in the UI state to the learned names (write lock); true when a pair
// was added.
bool learn_state_names(Scrubber& scrubber, const base::JsonValue& app_state);

// Adds (name, placeholder) pairs under the write lock: names are trimmed, names of fewer than
// 2 characters or already learned are skipped, the oldest pair gives way beyond 512.
// True when a pair was added.
bool add_learned_names(Scrubber& scrubber, std::span<const LearnedName> pairs);

// Which characters count as part of a word when matching whole names.
enum class WordClass {
    Name,         // Unicode letters and digits, and "_"
    LearnedName,  // as Name, and "-"
};

// The text with every whole-word occurrence of `name` (ignoring ASCII case) replaced by
// `placeholder`; an occurrence directly enclosed by "<" and ">" is kept.
std::string replace_words(std::string_view text, std::string_view name,
                          std::string_view placeholder, WordClass word_class);

}  // namespace lumaro::crash_report
