/*
 * Replaces user, computer, device and network names, home folders, e-mail and IP addresses with
 * placeholders in texts and crash events. scrubber_names collects the fixed names from the
 * environment, and learn_state_names adds more from the app's state while it runs. The names live
 * in the Scrubber behind a shared mutex: scrubbing takes it shared, learning takes it exclusively.
 * The public functions lock once and then call the "_unlocked" helpers, which must not lock again.
 * Texts go through scrub_text_unlocked, whose order of steps matters, and events are walked field
 * by field.
 */
#include "lumaro/crash_report/scrubber.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cwctype>
#include <mutex>

#include <locale.h>
#include <wctype.h>

#include "lumaro/base/utf8.h"

namespace lumaro::crash_report {

using base::JsonValue;

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Ignores case for ASCII letters only; other characters must match byte for byte, so "É" and "é"
// differ.
bool equal_fold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// An empty needle matches at every position, so callers must leave empty names out.
bool matches_at(std::string_view text, std::size_t pos, std::string_view needle) {
    return pos + needle.size() <= text.size() && equal_fold(text.substr(pos, needle.size()), needle);
}

bool is_path_terminator(char c) {
    // Space and dot are not in the list, because folder names may contain them: in "/home/new
    // guest/x" the whole "new guest" is the folder.
    constexpr std::string_view terminators = "\t\n\r\"')*,/:;<>?\\]`|}";
    return terminators.find(c) != std::string_view::npos;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }
bool is_hex_digit(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_unicode_alnum(char32_t c) {
    if (c < 0x80) return is_ascii_alnum(static_cast<char>(c));
    // Created once at first use, even with several threads, and kept for the rest of the process.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 == locale_t{}) return true;  // without Unicode tables every other letter counts
    const auto wc = static_cast<wint_t>(c);
    return iswalpha_l(wc, utf8) != 0 || iswdigit_l(wc, utf8) != 0 ||
           iswalnum_l(wc, utf8) != 0;
}

bool is_word_char(char32_t c, WordClass word_class) {
    if (c == U'_') return true;
    // A hyphen joins words only for learned names: learned "box" is left alone in "my-box", but a
    // user name "box" is replaced there.
    if (c == U'-') return word_class == WordClass::LearnedName;
    return is_unicode_alnum(c);
}

// The code point that ends just before `pos` (pos > 0).
char32_t previous_char(std::string_view text, std::size_t pos) {
    // Steps back over continuation bytes, at most four bytes in all, the longest UTF-8 sequence.
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    std::size_t p = start;
    const char32_t c = base::decode_utf8_lossy(text, p);
    // If decoding does not end exactly at pos, the bytes before it were not one whole character.
    return p == pos ? c : base::REPLACEMENT_CHARACTER;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
    case U' ': case U'\t': case U'\n': case 0x0B: case 0x0C: case U'\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Trims Unicode white space at both ends, moving by whole characters so that no UTF-8 sequence is
// cut. Text of nothing but spaces gives an empty view.
std::string_view trim_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t p = begin;
        if (!is_unicode_space(base::decode_utf8_lossy(s, p))) break;
        begin = p;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const char32_t c = previous_char(s, end);
        if (!is_unicode_space(c)) break;
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// Counts code points, not bytes, so the length limits treat "é" as one character.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t p = 0; p < s.size(); ++n) base::decode_utf8_lossy(s, p);
    return n;
}

// Puts longer names first: with "Studio PC" and "Studio", the short one replaced first would leave
// " PC" behind. Equal lengths fall back to byte order, which keeps the result the same on each
// run.
bool longer_first(std::string_view a, std::string_view b) {
    const auto la = char_count(a);
    const auto lb = char_count(b);
    if (la != lb) return la > lb;
    return a < b;
}

// Step 1: every entry of the home folders followed by the end or a path terminator.
std::string replace_home_paths(std::string text, const std::vector<std::string>& home_paths) {
    // The list comes longest first from scrubber_names, so a home inside another one is matched
    // before its parent.
    for (const auto& home : home_paths) {
        if (home.empty()) continue;
        std::string out;
        std::size_t i = 0;
        while (i < text.size()) {
            // The character after the match decides: home "/home/ann" matches in "/home/ann/log"
            // but not in "/home/anna", which is left to the next step.
            if (matches_at(text, i, home) &&
                (i + home.size() == text.size() || is_path_terminator(text[i + home.size()]))) {
                out += HOME_PLACEHOLDER;
                i += home.size();
            } else {
                out += text[i++];
            }
        }
        text = std::move(out);
    }
    return text;
}

// Step 2: the folder name after "\users\", "/users/" and "/home/".
std::string replace_other_users(std::string_view text) {
    constexpr std::array<std::string_view, 3> markers = {"\\users\\", "/users/", "/home/"};
    constexpr std::array<std::string_view, 5> kept = {"all users", "default", "public",
                                                      "shared", "<user>"};
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::string_view marker;
        for (auto m : markers) {
            if (matches_at(text, i, m)) {
                marker = m;
                break;
            }
        }
        if (marker.empty()) {
            out += text[i++];
            continue;
        }
        // The marker is copied as it was written, since matching ignores case.
        out += text.substr(i, marker.size());
        i += marker.size();
        std::size_t end = i;
        while (end < text.size() && !is_path_terminator(text[end])) ++end;
        const auto segment = text.substr(i, end - i);
        // An empty segment is kept as well. That covers a placeholder that begins with "<": this
        // character ends the segment at once, so the placeholder is not replaced again.
        const bool keep = segment.empty() || std::any_of(kept.begin(), kept.end(), [&](auto k) {
                              return equal_fold(segment, k);
                          });
        if (keep) {
            out += segment;
        } else {
            out += USER_PLACEHOLDER;
        }
        // The terminator is not consumed, because its slash may begin the next marker, as in
        // "/home/public/home/ann".
        i = end;
    }
    return out;
}

bool is_local_part_char(char c) {
    return is_ascii_alnum(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '_';
}
bool is_domain_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.'; }

bool is_mail_domain(std::string_view domain) {
    const auto last_dot = domain.rfind('.');
    // front() needs a non-empty domain, which the dot found just before guarantees.
    if (last_dot == std::string_view::npos || domain.front() == '.' ||
        domain.find("..") != std::string_view::npos) {
        return false;
    }
    const auto top = domain.substr(last_dot + 1);
    return top.size() >= 2 && std::all_of(top.begin(), top.end(), is_ascii_letter);
}

// Step 3: e-mail addresses.
std::string replace_emails(std::string text) {
    std::size_t at = text.find('@');
    while (at != std::string::npos) {
        std::size_t begin = at;
        while (begin > 0 && is_local_part_char(text[begin - 1])) --begin;
        std::size_t end = at + 1;
        while (end < text.size() && is_domain_char(text[end])) ++end;
        while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
        const auto domain = std::string_view(text).substr(at + 1, end - at - 1);
        if (begin < at && !domain.empty() && is_mail_domain(domain)) {
            text.replace(begin, end - begin, EMAIL_PLACEHOLDER);
            // Goes on after the inserted placeholder, as the old offsets no longer fit the changed
            // text.
            at = text.find('@', begin + EMAIL_PLACEHOLDER.size());
        } else {
            at = text.find('@', at + 1);
        }
    }
    return text;
}

std::optional<unsigned> parse_decimal(std::string_view s, unsigned max) {
    // At most five digits, so v cannot overflow. "0" is accepted, while "01" is refused for its
    // leading zero.
    if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (!is_ascii_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

bool is_ipv4(std::string_view s) {
    for (int part = 0; part < 4; ++part) {
        const auto dot = s.find('.');
        // The last field is all that remains, so a fifth part is caught: "1.2.3.4.5" ends with the
        // field "4.5", which is not a number.
        const auto field = part < 3 ? s.substr(0, dot) : s;
        if ((part < 3 && dot == std::string_view::npos) || !parse_decimal(field, 255)) {
            return false;
        }
        if (part < 3) s.remove_prefix(dot + 1);
    }
    return true;
}

// Counts the 16-bit groups of one side of "::"; nothing when a group is malformed. An IPv4
// tail counts as two groups and is allowed only when `tail_ok`.
std::optional<int> ipv6_groups(std::string_view s, bool tail_ok) {
    // Nothing on one side of "::" is valid and counts as no group, as on the left of "::1".
    if (s.empty()) return 0;
    int groups = 0;
    while (true) {
        const auto colon = s.find(':');
        const auto group = s.substr(0, colon);
        // With no colon left this is the last group, the only place where an IPv4 tail may stand.
        if (colon == std::string_view::npos && tail_ok && group.find('.') != std::string_view::npos) {
            return is_ipv4(group) ? std::optional<int>(groups + 2) : std::nullopt;
        }
        if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), is_hex_digit)) {
            return std::nullopt;
        }
        ++groups;
        if (colon == std::string_view::npos) return groups;
        s.remove_prefix(colon + 1);
    }
}

bool is_ipv6(std::string_view s) {
    const auto gap = s.find("::");
    if (gap == std::string_view::npos) {
        const auto n = ipv6_groups(s, true);
        return n && *n == 8;
    }
    // Searching from gap + 1 finds overlapping pairs too, so ":::" is refused along with a second
    // "::".
    if (s.find("::", gap + 1) != std::string_view::npos) return false;
    const auto head = s.substr(0, gap);
    const auto tail = s.substr(gap + 2);
    const auto a = ipv6_groups(head, false);
    const auto b = ipv6_groups(tail, true);
    return a && b && *a + *b <= 7;
}

// Bytes of non-ASCII characters count as part of a word, so digits that touch such a letter are
// not taken for an address.
bool is_ip_boundary(char c) {
    return !(is_ascii_alnum(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80);
}
bool is_ip_token_char(char c) { return is_hex_digit(c) || c == '.' || c == ':'; }

// Step 7: IPv4 and IPv6 addresses, and IPv4 addresses with a port.
std::string replace_ips(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_ip_token_char(text[i])) {
            out += text[i++];
            continue;
        }
        // Takes the longest run of hex digits, dots and colons and judges it as one token, so an
        // address is not found inside a longer number.
        std::size_t run_end = i;
        while (run_end < text.size() && is_ip_token_char(text[run_end])) ++run_end;
        const bool starts_token = i == 0 || is_ip_boundary(text[i - 1]);
        std::size_t end = run_end;
        while (end > i && (text[end - 1] == '.' || text[end - 1] == ':')) --end;
        const auto token = text.substr(i, end - i);
        const bool followed_ok = end == text.size() || is_ip_boundary(text[end]);
        std::size_t replaced = 0;  // bytes of the token that become "<ip>"
        if (starts_token && followed_ok && !token.empty()) {
            const auto colons = std::count(token.begin(), token.end(), ':');
            const bool has_digit = std::any_of(token.begin(), token.end(), is_ascii_digit);
            const auto colon = token.find(':');
            if (is_ipv4(token)) {
                replaced = token.size();
            } else if (colons >= 2 && has_digit && is_ipv6(token)) {
                replaced = token.size();
            } else if (colons == 1 && is_ipv4(token.substr(0, colon)) &&
                       !token.substr(colon + 1).empty() &&
                       std::all_of(token.begin() + static_cast<std::ptrdiff_t>(colon) + 1,
                                   token.end(), is_ascii_digit)) {
                replaced = colon;
            }
        }
        if (replaced > 0) {
            out += IP_PLACEHOLDER;
            // Copies the rest of the run: the port, if there is one, and the punctuation that was
            // cut from the token.
            out += text.substr(i + replaced, run_end - i - replaced);
        } else {
            out += text.substr(i, run_end - i);
        }
        i = run_end;
    }
    return out;
}

// The order of the steps matters. Whole home paths go first, because replacing the user folder
// inside them would stop them from matching. E-mail addresses go before names, because a name
// replaced inside an address would change it before replace_emails could recognise it.
std::string scrub_text_unlocked(const ScrubberNames& names, std::string_view input) {
    std::string text = replace_home_paths(std::string(input), names.home_paths);
    text = replace_other_users(text);
    text = replace_emails(std::move(text));
    // Sorts pointers and leaves the stored list in order of arrival, which add_learned_names needs
    // to drop the oldest entry.
    std::vector<const LearnedName*> learned;
    learned.reserve(names.learned_names.size());
    for (const auto& pair : names.learned_names) learned.push_back(&pair);
    std::stable_sort(learned.begin(), learned.end(), [](const LearnedName* a, const LearnedName* b) {
        return longer_first(a->name, b->name);
    });
    for (const auto* pair : learned) {
        text = replace_words(text, pair->name, pair->placeholder, WordClass::LearnedName);
    }
    for (const auto& name : names.computer_names) {
        text = replace_words(text, name, COMPUTER_PLACEHOLDER, WordClass::Name);
    }
    for (const auto& name : names.user_names) {
        text = replace_words(text, name, USER_PLACEHOLDER, WordClass::Name);
    }
    return replace_ips(text);
}

// Trimmed names of at least 2 characters, unique ignoring ASCII case, in order.
void append_name(std::vector<std::string>& list, std::string_view raw) {
    const auto name = trim_space(raw);
    // A name of one character would match single letters all over a text.
    if (char_count(name) < 2) return;
    for (const auto& existing : list) {
        if (equal_fold(existing, name)) return;
    }
    list.emplace_back(name);
}

void sort_names(std::vector<std::string>& list) {
    std::sort(list.begin(), list.end(),
              [](const std::string& a, const std::string& b) { return longer_first(a, b); });
}

void append_home(std::vector<std::string>& list, std::string_view raw) {
    auto path = trim_space(raw);
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
    if (char_count(path) < 4) return;
    std::string backslashed(path);
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    std::string slashed(path);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    // Both spellings are stored, since matching does not treat "/" and "\" as equal:
    // "C:\Users\ann" also gives "C:/Users/ann". A form already in the list is skipped.
    for (auto* form : {&backslashed, &slashed}) {
        if (std::find(list.begin(), list.end(), *form) == list.end()) list.push_back(*form);
    }
}

// Treats a variable that is set but empty as not set.
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
    auto value = env(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

// Accepts null and values that are not strings and leaves them alone, so callers can pass a find
// result directly.
void scrub_string(const ScrubberNames& names, JsonValue* value) {
    if (value == nullptr) return;
    if (auto* s = value->as_string()) *s = scrub_text_unlocked(names, *s);
}

// Scrubs the names in each frame and removes the data a frame can carry: registers, local
// variables and source lines. Anything that is not an object, and frames that are not an array,
// are left as they are.
void clean_stack_trace_unlocked(const ScrubberNames& names, JsonValue& trace) {
    if (!trace.is_object()) return;
    if (auto* registers = trace.find("registers"); registers != nullptr) {
        *registers = JsonValue(JsonValue::Object{});
    }
    auto* frames = trace.find("frames");
    if (frames == nullptr || !frames->is_array()) return;
    for (auto& frame : *frames->as_array()) {
        if (!frame.is_object()) continue;
        for (auto key : {"function", "symbol", "module", "filename", "abs_path"}) {
            scrub_string(names, frame.find(key));
        }
        if (auto* package = frame.find("package"); package != nullptr) {
            if (auto* s = package->as_string()) {
                // Keeps only the file name, so "/opt/app/lib.so" becomes "lib.so" and the folders
                // are lost whatever they contain.
                const auto cut = s->find_last_of("\\/");
                *s = scrub_text_unlocked(names, cut == std::string::npos
                                                    ? std::string_view(*s)
                                                    : std::string_view(*s).substr(cut + 1));
            }
        }
        if (auto* vars = frame.find("vars"); vars != nullptr) *vars = JsonValue(JsonValue::Object{});
        for (auto key : {"pre_context", "post_context"}) {
            if (auto* lines = frame.find(key); lines != nullptr) *lines = JsonValue(JsonValue::Array{});
        }
        frame.erase("context_line");
    }
}

// The entries of a list field, whether written as an array or as {"values": [...]}.
JsonValue::Array* entries(JsonValue* field) {
    if (field == nullptr) return nullptr;
    if (auto* list = field->as_array()) return list;
    if (auto* values = field->find("values"); values != nullptr) return values->as_array();
    return nullptr;
}

// Empties a field but keeps its kind: an array becomes [], anything else becomes {}. A missing
// field is not added.
void empty_field(JsonValue& event, std::string_view key) {
    auto* field = event.find(key);
    if (field == nullptr) return;
    if (field->is_array()) {
        *field = JsonValue(JsonValue::Array{});
    } else {
        *field = JsonValue(JsonValue::Object{});
    }
}

// Walks the known fields of an event: texts are scrubbed in place, while fields that may hold
// free-form data are emptied or removed. A field not named here passes through unchanged, so a new
// one with personal data has to be added here.
void scrub_event_unlocked(const ScrubberNames& names, JsonValue& event) {
    if (!event.is_object()) return;
    scrub_string(names, event.find("message"));
    if (auto* logentry = event.find("logentry"); logentry != nullptr) {
        scrub_string(names, logentry->find("message"));
        // The parameters are the raw values behind the message, so they are removed rather than
        // scrubbed.
        logentry->erase("params");
    }
    for (auto key : {"culprit", "transaction", "logger"}) scrub_string(names, event.find(key));
    // Each entry can carry two traces, the processed one and the raw one, and both need the same
    // cleaning.
    if (auto* list = entries(event.find("exception"))) {
        for (auto& entry : *list) {
            for (auto key : {"type", "value", "module"}) scrub_string(names, entry.find(key));
            for (auto key : {"stacktrace", "raw_stacktrace"}) {
                if (auto* trace = entry.find(key)) clean_stack_trace_unlocked(names, *trace);
            }
            if (auto* mechanism = entry.find("mechanism"); mechanism != nullptr) {
                scrub_string(names, mechanism->find("description"));
                mechanism->erase("data");
            }
        }
    }
    if (auto* trace = event.find("stacktrace")) clean_stack_trace_unlocked(names, *trace);
    if (auto* list = entries(event.find("threads"))) {
        for (auto& thread : *list) {
            scrub_string(names, thread.find("name"));
            for (auto key : {"stacktrace", "raw_stacktrace"}) {
                if (auto* trace = thread.find(key)) clean_stack_trace_unlocked(names, *trace);
            }
        }
    }
    if (auto* debug_meta = event.find("debug_meta"); debug_meta != nullptr) {
        if (auto* images = debug_meta->find("images"); images != nullptr && images->is_array()) {
            for (auto& image : *images->as_array()) {
                // These may be full paths that contain a user's folder.
                for (auto key : {"code_file", "debug_file"}) scrub_string(names, image.find(key));
            }
        }
    }
    if (auto* fingerprint = event.find("fingerprint"); fingerprint != nullptr && fingerprint->is_array()) {
        for (auto& entry : *fingerprint->as_array()) scrub_string(names, &entry);
    }
    for (auto key : {"template", "server_name", "user", "request"}) event.erase(key);
    for (auto key : {"breadcrumbs", "tags", "extra", "modules"}) empty_field(event, key);
    if (auto* contexts = event.find("contexts"); contexts != nullptr) {
        // Built from nothing instead of deleting from the old object, so a context not known here
        // is dropped by default. Only "os" survives, with its name and version.
        JsonValue::Object kept;
        if (const auto* os = contexts->find("os"); os != nullptr && os->is_object()) {
            const auto* type = os->find("type");
            // A missing type is accepted, because the key "os" already tells the kind; a different
            // type under this key is dropped.
            if (type == nullptr || (type->as_string() != nullptr && *type->as_string() == "os")) {
                JsonValue::Object fields;
                for (auto key : {"name", "version"}) {
                    if (const auto* v = os->find(key)) fields.push_back({key, *v});
                }
                kept.push_back({"os", JsonValue(std::move(fields))});
            }
        }
        *contexts = JsonValue(std::move(kept));
    }
}

}  // namespace

ScrubberNames Scrubber::names() const {
    // Returns a copy made under the lock, so the caller's names do not change when more are
    // learned.
    std::shared_lock guard(lock_);
    return names_;
}

ScrubberNames scrubber_names(std::span<const std::string> computer_name_forms,
                             const EnvLookup& env) {
    ScrubberNames names;
    for (auto var : {"USERPROFILE", "HOME"}) {
        if (auto value = non_empty(env, var)) append_home(names.home_paths, *value);
    }
    // The suffix is 14 characters long, and the size check keeps the subtraction below from
    // wrapping. "C:\Users\ann\AppData\Local" gives the home "C:\Users\ann".
    if (auto local = non_empty(env, "LOCALAPPDATA"); local && local->size() > 13) {
        const auto tail = std::string_view(*local).substr(local->size() - 14);
        if (tail == "\\AppData\\Local" || tail == "/AppData/Local") {
            append_home(names.home_paths, std::string_view(*local).substr(0, local->size() - 14));
        }
    }
    // Longest first, because with "/home/ann" ahead of "/home/ann/work" the longer path would lose
    // its beginning and never match.
    std::stable_sort(names.home_paths.begin(), names.home_paths.end(),
                     [](const std::string& a, const std::string& b) {
                         return char_count(a) > char_count(b);
                     });
    if (auto computer = non_empty(env, "COMPUTERNAME")) append_name(names.computer_names, *computer);
    for (const auto& form : computer_name_forms) append_name(names.computer_names, form);
    for (auto var : {"USERNAME", "USER"}) {
        if (auto user = non_empty(env, var)) append_name(names.user_names, *user);
    }
    // Sorted only once all sources are in, since append_name adds at the end.
    sort_names(names.computer_names);
    sort_names(names.user_names);
    return names;
}

ScrubberNames scrubber_names(std::span<const std::string> computer_name_forms) {
    return scrubber_names(computer_name_forms, [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminating zero, which a string_view does not promise, hence the
        // temporary string.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    });
}

std::shared_ptr<Scrubber> new_scrubber(const ScrubberNames& names) {
    return std::make_shared<Scrubber>(names);
}

std::string scrub_text(const Scrubber& scrubber, std::string_view text) {
    // Several threads can scrub at once, and the names cannot change halfway through a text.
    std::shared_lock guard(scrubber.lock_);
    return scrub_text_unlocked(scrubber.names_, text);
}

void scrub_event(const Scrubber& scrubber, JsonValue& event) {
    std::shared_lock guard(scrubber.lock_);
    scrub_event_unlocked(scrubber.names_, event);
}

void clean_stack_trace(const Scrubber& scrubber, JsonValue& stack_trace) {
    std::shared_lock guard(scrubber.lock_);
    clean_stack_trace_unlocked(scrubber.names_, stack_trace);
}

// Returns true only if at least one new name was stored. Names are trimmed first, and those under
// 2 characters are skipped.
bool add_learned_names(Scrubber& scrubber, std::span<const LearnedName> pairs) {
    std::unique_lock guard(scrubber.lock_);
    auto& learned = scrubber.names_.learned_names;
    bool added = false;
    for (const auto& pair : pairs) {
        const auto name = trim_space(pair.name);
        if (char_count(name) < 2) continue;
        // Compared exactly, so "Box" and "box" are both stored. For a repeated name the first
        // placeholder stays.
        if (std::any_of(learned.begin(), learned.end(),
                        [&](const LearnedName& l) { return l.name == name; })) {
            continue;
        }
        // When the list is full the oldest entry makes room, as new ones are added at the end.
        if (learned.size() >= MAX_LEARNED_NAMES) learned.erase(learned.begin());
        learned.push_back({std::string(name), pair.placeholder});
        added = true;
    }
    return added;
}

// Collects device, host and network names and the pairing code from the app's state. Missing
// fields and values of another type are skipped, and all pairs are added in one call under one
// lock.
bool learn_state_names(Scrubber& scrubber, const JsonValue& app_state) {
    std::vector<LearnedName> pairs;
    auto take = [&](const JsonValue* value, std::string_view placeholder) {
        if (value == nullptr) return;
        if (const auto* s = value->as_string()) pairs.push_back({*s, std::string(placeholder)});
    };
    // Passes a null parent on, so nested lookups can be chained without a check at each step.
    auto at = [](const JsonValue* parent, std::string_view key) -> const JsonValue* {
        return parent == nullptr ? nullptr : parent->find(key);
    };
    take(app_state.find("hostName"), COMPUTER_PLACEHOLDER);
    take(at(app_state.find("network"), "name"), NETWORK_PLACEHOLDER);
    const auto* pairing = app_state.find("pairing");
    take(at(pairing, "forDevice"), DEVICE_PLACEHOLDER);
    take(at(app_state.find("orientationPrompt"), "device"), DEVICE_PLACEHOLDER);
    if (const auto* code = at(pairing, "code"); code != nullptr && code->is_string()) {
        std::string joined = *code->as_string();
        // The code is learned as shown and without spaces: "123 456" also gives "123456". Without
        // spaces in it both are equal, and add_learned_names skips the second.
        std::erase(joined, ' ');
        pairs.push_back({*code->as_string(), std::string(CODE_PLACEHOLDER)});
        pairs.push_back({std::move(joined), std::string(CODE_PLACEHOLDER)});
    }
    auto session_names = [&](const JsonValue* session) {
        for (auto key : {"device", "displayName"}) take(at(session, key), DEVICE_PLACEHOLDER);
    };
    session_names(app_state.find("session"));
    if (const auto* others = app_state.find("otherSessions"); others != nullptr && others->is_array()) {
        for (const auto& s : *others->as_array()) session_names(&s);
    }
    for (auto list_key : {"devices", "paired"}) {
        const auto* list = app_state.find(list_key);
        if (list == nullptr || !list->is_array()) continue;
        for (const auto& entry : *list->as_array()) {
            for (auto key : {"name", "displayName", "nickname"}) take(at(&entry, key), DEVICE_PLACEHOLDER);
        }
    }
    return add_learned_names(scrubber, pairs);
}

// Replaces name, ignoring ASCII case, where it stands as a whole word. For "ann" it changes
// "Ann's" but not "annex".
std::string replace_words(std::string_view text, std::string_view name,
                          std::string_view placeholder, WordClass word_class) {
    if (name.empty()) return std::string(text);
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (matches_at(text, i, name)) {
            const std::size_t end = i + name.size();
            // previous_char needs pos > 0, which the test before it ensures. The start and end of
            // the text count as word boundaries.
            const bool word_before = i > 0 && is_word_char(previous_char(text, i), word_class);
            bool word_after = false;
            if (end < text.size()) {
                std::size_t p = end;
                word_after = is_word_char(base::decode_utf8_lossy(text, p), word_class);
            }
            // A name between "<" and ">" is left alone, so a user called "user" does not turn an
            // existing "<user>" into a nested placeholder.
            const bool enclosed = i > 0 && text[i - 1] == '<' && end < text.size() && text[end] == '>';
            if (!word_before && !word_after && !enclosed) {
                out += placeholder;
                i = end;
                continue;
            }
        }
        std::size_t next = i;
        // Moves on by a whole character, not a byte, so a match is never tried in the middle of a
        // UTF-8 sequence.
        base::decode_utf8_lossy(text, next);
        out += text.substr(i, next - i);
        i = next;
    }
    return out;
}

}  // namespace lumaro::crash_report
