/*
 * Writes a SharedTopology as text and reads it back. encode_state puts out a fixed first line, the
 * counters and the arrival, then adapters, monitors and a closing end line. decode_state takes the
 * lines in turn, reads their words through Fields and gives up on the whole text at the first
 * thing that does not fit. The line writers and readers name the same fields in the same order, so
 * a change to one must be made in the other.
 */
#include "sim_state_file.h"

#include <charconv>

#include <fmt/format.h>

namespace lumaro::platform::sim {

namespace {

constexpr std::string_view kMagic = "lumaro-sim-state 1";

// Four digits per unit, so Hi becomes 00480069 and even unpaired surrogates survive. An empty text
// needs the "-", because an empty field would vanish between the spaces and shift all that follow.
std::string hex_units(std::u16string_view text) {
  if (text.empty()) return "-";
  std::string out;
  for (char16_t u : text) out += fmt::format("{:04x}", static_cast<unsigned>(u));
  return out;
}

// The fields of one line, read left to right.
class Fields {
 public:
  explicit Fields(std::string_view line) : rest_(line) {}

  std::optional<std::string_view> word() {
    while (!rest_.empty() && rest_.front() == ' ') rest_.remove_prefix(1);
    if (rest_.empty()) return std::nullopt;
    const std::size_t end = std::min(rest_.find(' '), rest_.size());
    std::string_view w = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return w;
  }
  template <typename T>
  bool number(T& out) {
    // The whole word must be a decimal number that fits T: 12x, a value too large, or -1 for an
    // unsigned field all fail.
    auto w = word();
    if (!w) return false;
    const auto [ptr, ec] = std::from_chars(w->data(), w->data() + w->size(), out);
    return ec == std::errc() && ptr == w->data() + w->size();
  }
  bool flag(bool& out) {
    unsigned v = 0;
    if (!number(v) || v > 1) return false;
    out = v == 1;
    return true;
  }
  bool text(std::u16string& out) {
    auto w = word();
    if (!w) return false;
    out.clear();
    if (*w == "-") return true;
    // Each unit takes exactly four digits, so any other length means a damaged field.
    if (w->size() % 4 != 0) return false;
    for (std::size_t i = 0; i < w->size(); i += 4) {
      unsigned unit = 0;
      const auto [ptr, ec] = std::from_chars(w->data() + i, w->data() + i + 4, unit, 16);
      if (ec != std::errc() || ptr != w->data() + i + 4) return false;
      out.push_back(static_cast<char16_t>(unit));
    }
    return true;
  }
  bool done() { return !word(); }

 private:
  std::string_view rest_;
};

std::string adapter_line(const AdapterSpec& a) {
  return fmt::format("adapter {} {} {} {} {} {} {} {} {}\n", hex_units(a.description), a.luid.low_part,
                     a.luid.high_part, a.vendor_id, a.device_id, a.memory_bytes, a.output5 ? 1 : 0,
                     a.max_feature_level, a.source_count);
}

// Flags are written as 1 or 0, the only forms that flag() accepts. A missing source becomes -1,
// which no real source number can be. A missing target is written as 0 with a closing flag of 0,
// since 0 is also a possible target id.
std::string monitor_line(const SharedTopology::Entry& e) {
  const MonitorSpec& s = e.spec;
  return fmt::format("monitor {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}\n", e.id, e.adapter,
                     hex_units(s.device_name), s.rect.left, s.rect.top, s.rect.right, s.rect.bottom,
                     s.attached ? 1 : 0, s.refresh_mhz, s.format, static_cast<unsigned>(s.content),
                     s.target_id.value_or(0), s.source_id ? static_cast<std::int64_t>(*s.source_id) : -1,
                     hex_units(s.friendly_name), s.edid_ids_valid ? 1 : 0, s.edid_manufacturer_id,
                     s.edid_product_code_id, s.output_technology, s.accepts_target_mode ? 1 : 0, s.driver_monitor,
                     s.target_id ? 1 : 0);
}

bool read_adapter(Fields& f, AdapterSpec& a) {
  // && runs from left to right and stops at the first failure, so the order here is the order of
  // the words in the line. done() refuses extra words.
  return f.text(a.description) && f.number(a.luid.low_part) && f.number(a.luid.high_part) && f.number(a.vendor_id) &&
         f.number(a.device_id) && f.number(a.memory_bytes) && f.flag(a.output5) && f.number(a.max_feature_level) &&
         f.number(a.source_count) && f.done();
}

bool read_monitor(Fields& f, SharedTopology::Entry& e) {
  MonitorSpec& s = e.spec;
  unsigned content = 0;
  std::uint32_t target = 0;
  std::int64_t source = -1;
  bool has_target = false;
  if (!(f.number(e.id) && f.number(e.adapter) && f.text(s.device_name) && f.number(s.rect.left) &&
        f.number(s.rect.top) && f.number(s.rect.right) && f.number(s.rect.bottom) && f.flag(s.attached) &&
        f.number(s.refresh_mhz) && f.number(s.format) && f.number(content) && f.number(target) && f.number(source) &&
        f.text(s.friendly_name) && f.flag(s.edid_ids_valid) && f.number(s.edid_manufacturer_id) &&
        f.number(s.edid_product_code_id) && f.number(s.output_technology) && f.flag(s.accepts_target_mode) &&
        f.number(s.driver_monitor) && f.flag(has_target) && f.done())) {
    return false;
  }
  // Checked while still plain numbers, before the casts: content must name a known enum value, and
  // source must be -1 or fit 32 bits.
  if (content > static_cast<unsigned>(MonitorContent::Animated) || source < -1 || source > UINT32_MAX) return false;
  s.content = static_cast<MonitorContent>(content);
  if (has_target) s.target_id = target;
  if (source >= 0) s.source_id = static_cast<std::uint32_t>(source);
  return true;
}

}  // namespace

std::string encode_state(const SharedTopology& state) {
  std::string out = fmt::format("{}\ngeneration {}\nnext_monitor {}\narrival {} {} {}\n", kMagic, state.generation,
                                state.next_monitor, static_cast<unsigned>(state.arrival.kind), state.arrival.after_ms,
                                state.arrival.adapter);
  for (const AdapterSpec& a : state.adapters) out += adapter_line(a);
  for (const auto& m : state.monitors) out += monitor_line(m);
  // Lets decode_state tell a complete text from one cut off neatly between two lines.
  out += "end\n";
  return out;
}

std::optional<SharedTopology> decode_state(std::string_view text) {
  SharedTopology state;
  bool header = false;
  bool ended = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a line without its end: torn
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Nothing may follow the end line, not even an empty line.
    if (ended) return std::nullopt;
    if (!header) {
      if (line != kMagic) return std::nullopt;
      header = true;
      continue;
    }
    Fields f(line);
    auto keyword = f.word();
    if (!keyword) return std::nullopt;
    // Stays false for an unknown keyword, which refuses the text.
    bool ok = false;
    if (*keyword == "generation") {
      ok = f.number(state.generation) && f.done();
    } else if (*keyword == "next_monitor") {
      ok = f.number(state.next_monitor) && f.done();
    } else if (*keyword == "arrival") {
      unsigned kind = 0;
      ok = f.number(kind) && kind <= static_cast<unsigned>(DriverArrival::Kind::Clone) &&
           f.number(state.arrival.after_ms) && f.number(state.arrival.adapter) && f.done();
      state.arrival.kind = static_cast<DriverArrival::Kind>(kind);
    } else if (*keyword == "adapter") {
      AdapterSpec a;
      ok = read_adapter(f, a);
      // Added before ok is tested, which does no harm: a failed line drops the whole state below.
      state.adapters.push_back(std::move(a));
    } else if (*keyword == "monitor") {
      SharedTopology::Entry e;
      // The adapter is an index into those read so far, so adapter lines must come before the
      // monitors that refer to them, as encode_state writes them.
      ok = read_monitor(f, e) && e.adapter < state.adapters.size();
      state.monitors.push_back(std::move(e));
    } else if (*keyword == "end") {
      ok = f.done();
      ended = true;
    }
    if (!ok) return std::nullopt;
  }
  if (!ended) return std::nullopt;
  return state;
}

}  // namespace lumaro::platform::sim
