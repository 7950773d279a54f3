// Bodies of InputStatus, InputCapabilities, TouchFrame and PenFrame.
#include <array>

#include "message_codec.h"

namespace lumaro::protocol::detail {
namespace {

namespace pen_bits {
// The bits add up in one byte: a pen with pressure and tilt is 1 + 2 + 4 = 7. Without this first
// bit the other ones are refused by the decoder.
constexpr std::uint8_t present = 1 << 0;
constexpr std::uint8_t pressure = 1 << 1;
constexpr std::uint8_t tilt = 1 << 2;
constexpr std::uint8_t hover = 1 << 3;
constexpr std::uint8_t eraser = 1 << 4;
constexpr std::uint8_t barrel = 1 << 5;
constexpr std::uint8_t rotation = 1 << 6;
// The encoder leaves this bit clear and the decoder refuses it when set.
constexpr std::uint8_t reserved = 1 << 7;
}  // namespace pen_bits

// Layout of the buttons byte in a pen sample. It is separate from pen_bits, where barrel and
// eraser sit at other positions.
constexpr std::uint8_t BUTTON_BARREL = 1 << 0;
constexpr std::uint8_t BUTTON_ERASER = 1 << 1;
constexpr std::uint8_t BUTTON_INVERTED = 1 << 2;

// The range is checked before the count is handed out, because the decoders reserve memory and
// loop by it.
Result<std::size_t> read_sample_count(BodyReader& r) {
  LM_TRY_ASSIGN(std::uint8_t count, r.u8());
  if (count < 1 || count > MAX_INPUT_SAMPLES) return invalid("input sample count");
  return count;
}

bool tilt_ok(std::int16_t v) { return v >= -MAX_PEN_TILT && v <= MAX_PEN_TILT; }

// Times may repeat but not go back: 10, 10, 12 passes and 10, 9 fails. An empty or single-sample
// list passes, so callers check the count themselves.
template <class Samples>
Status check_sample_times(const Samples& samples) {
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i].time_us < samples[i - 1].time_us) return invalid("input sample time");
  }
  return {};
}

}  // namespace

Result<InputStatus> decode_input_status(BodyReader& r) {
  LM_TRY_ASSIGN(std::uint8_t v, r.u8());
  // Accepting just 0 and 1 gives each state one encoding; 2 is an error, not another way to say
  // on.
  if (v > 1) return invalid("input status");
  return InputStatus{v == 1};
}

void encode_input_status(const InputStatus& m, base::ByteWriter& w) { w.u8(m.input_on ? 1 : 0); }

// Reads all four bytes before judging them, so a short body is reported as truncated even if its
// first bytes are also wrong. After that the order of the checks decides which field an error
// names.
Result<InputCapabilities> decode_input_capabilities(BodyReader& r) {
  LM_TRY_ASSIGN(std::uint8_t contacts, r.u8());
  LM_TRY_ASSIGN(std::uint8_t pen, r.u8());
  LM_TRY_ASSIGN(std::uint16_t levels, r.u16());
  if (pen & pen_bits::reserved) return invalid("pen capabilities");
  InputCapabilities m;
  m.max_touch_contacts = contacts;
  if (pen & pen_bits::present) {
    if (contacts > MAX_TOUCH_CONTACTS) return invalid("max touch contacts");
    // Levels need the pressure bit: pen byte 3 may come with 4096 levels, pen byte 1 may not. The
    // pressure bit with zero levels is accepted, here and in the encoder.
    if (levels != 0 && !(pen & pen_bits::pressure)) return invalid("pressure levels");
    PenCapabilities caps;
    caps.pressure = (pen & pen_bits::pressure) != 0;
    caps.tilt = (pen & pen_bits::tilt) != 0;
    caps.hover = (pen & pen_bits::hover) != 0;
    caps.eraser = (pen & pen_bits::eraser) != 0;
    caps.barrel = (pen & pen_bits::barrel) != 0;
    caps.rotation = (pen & pen_bits::rotation) != 0;
    caps.pressure_levels = levels;
    m.pen = caps;
  } else {
    // Without a pen the whole byte and the levels must be zero. Pen byte 4, tilt without the
    // present bit, is refused here.
    if (pen != 0) return invalid("pen capabilities");
    if (levels != 0) return invalid("pressure levels");
    if (contacts > MAX_TOUCH_CONTACTS) return invalid("max touch contacts");
  }
  return m;
}

Status encode_input_capabilities(const InputCapabilities& m, base::ByteWriter& w) {
  // Both checks come before the first write and mirror the decoder's, so a refused value adds no
  // body bytes.
  if (m.max_touch_contacts > MAX_TOUCH_CONTACTS) return invalid("max touch contacts");
  if (m.pen && m.pen->pressure_levels != 0 && !m.pen->pressure) return invalid("pressure levels");
  std::uint8_t pen = 0;
  std::uint16_t levels = 0;
  // With no pen both values stay zero, which is the one form the decoder takes for that case.
  if (m.pen) {
    const PenCapabilities& p = *m.pen;
    pen = static_cast<std::uint8_t>(pen_bits::present | (p.pressure ? pen_bits::pressure : 0) |
                                    (p.tilt ? pen_bits::tilt : 0) | (p.hover ? pen_bits::hover : 0) |
                                    (p.eraser ? pen_bits::eraser : 0) | (p.barrel ? pen_bits::barrel : 0) |
                                    (p.rotation ? pen_bits::rotation : 0));
    levels = p.pressure_levels;
  }
  w.u8(m.max_touch_contacts).u8(pen).u16(levels);
  return {};
}

// Holds the rules that need a whole frame. The encoder runs it before writing and the decoder
// after reading, so both sides accept the same frames.
Status check_touch_frame(const TouchFrame& m) {
  if (m.samples.empty() || m.samples.size() > MAX_INPUT_SAMPLES) return invalid("input sample count");
  LM_TRY(check_sample_times(m.samples));
  for (const TouchSample& s : m.samples) {
    if (s.contacts.empty() || s.contacts.size() > MAX_TOUCH_CONTACTS) return invalid("touch contact count");
    // One slot for each value a one-byte id can have, made anew for every sample. An id may come
    // back in a later sample but not twice within one.
    std::array<bool, 256> seen{};
    for (const TouchContact& c : s.contacts) {
      if (seen[c.id]) return invalid("touch contact id");
      seen[c.id] = true;
    }
  }
  return {};
}

Result<TouchFrame> decode_touch_frame(BodyReader& r) {
  LM_TRY_ASSIGN(std::size_t count, read_sample_count(r));
  TouchFrame m;
  m.samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    TouchSample& s = m.samples.emplace_back();
    LM_TRY_ASSIGN(s.time_us, r.u64());
    LM_TRY_ASSIGN(std::uint8_t contacts, r.u8());
    // check_touch_frame tests this again, but the reserve and the loop below already depend on the
    // count.
    if (contacts < 1 || contacts > MAX_TOUCH_CONTACTS) return invalid("touch contact count");
    s.contacts.reserve(contacts);
    for (std::size_t j = 0; j < contacts; ++j) {
      TouchContact& c = s.contacts.emplace_back();
      LM_TRY_ASSIGN(c.id, r.u8());
      LM_TRY_ASSIGN(std::uint8_t phase, r.u8());
      // Wire values 1 to 4 become enum values 0 to 3, so a zero byte is not a phase. Reordering
      // TouchPhase would change what the bytes mean to a peer.
      if (phase < 1 || phase > 4) return invalid("touch phase");
      c.phase = static_cast<TouchPhase>(phase - 1);
      LM_TRY_ASSIGN(c.x, r.u16());
      LM_TRY_ASSIGN(c.y, r.u16());
      LM_TRY_ASSIGN(c.size, r.u16());
    }
  }
  // Time order and repeated ids can be judged once all samples are read, so a frame that is cut
  // short fails as truncated first.
  LM_TRY(check_touch_frame(m));
  return m;
}

Status encode_touch_frame(const TouchFrame& m, base::ByteWriter& w) {
  LM_TRY(check_touch_frame(m));
  w.u8(static_cast<std::uint8_t>(m.samples.size()));
  for (const TouchSample& s : m.samples) {
    w.u64(s.time_us).u8(static_cast<std::uint8_t>(s.contacts.size()));
    for (const TouchContact& c : s.contacts) {
      // Adds back the one that decode_touch_frame subtracts from the phase. The field order here
      // must stay equal to the reads there.
      w.u8(c.id).u8(static_cast<std::uint8_t>(static_cast<unsigned>(c.phase) + 1)).u16(c.x).u16(c.y).u16(c.size);
    }
  }
  return {};
}

Status check_pen_frame(const PenFrame& m) {
  if (m.samples.empty() || m.samples.size() > MAX_INPUT_SAMPLES) return invalid("input sample count");
  LM_TRY(check_sample_times(m.samples));
  for (const PenSample& s : m.samples) {
    if (!tilt_ok(s.tilt_x)) return invalid("pen tilt x");
    if (!tilt_ok(s.tilt_y)) return invalid("pen tilt y");
    if (s.rotation > MAX_PEN_ROTATION) return invalid("pen rotation");
    // The eraser button counts only together with inverted: buttons 6, which is 2 + 4, passes, and
    // 2 alone fails.
    if (s.buttons.eraser && !s.buttons.inverted) return invalid("pen buttons");
  }
  return {};
}

Result<PenFrame> decode_pen_frame(BodyReader& r) {
  LM_TRY_ASSIGN(std::size_t count, read_sample_count(r));
  PenFrame m;
  m.samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    PenSample& s = m.samples.emplace_back();
    LM_TRY_ASSIGN(s.time_us, r.u64());
    LM_TRY_ASSIGN(std::uint8_t phase, r.u8());
    // As with touch phases the wire is one above the enum, here 1 to 5 for 0 to 4.
    if (phase < 1 || phase > 5) return invalid("pen phase");
    s.phase = static_cast<PenPhase>(phase - 1);
    LM_TRY_ASSIGN(s.x, r.u16());
    LM_TRY_ASSIGN(s.y, r.u16());
    LM_TRY_ASSIGN(s.pressure, r.u16());
    LM_TRY_ASSIGN(s.tilt_x, r.i16());
    LM_TRY_ASSIGN(s.tilt_y, r.i16());
    LM_TRY_ASSIGN(s.rotation, r.u16());
    LM_TRY_ASSIGN(std::uint8_t buttons, r.u8());
    // The three known bits add up to 7, so a larger value carries a bit without meaning and is
    // refused, not dropped.
    if (buttons > 7) return invalid("pen buttons");
    s.buttons.barrel = (buttons & BUTTON_BARREL) != 0;
    s.buttons.eraser = (buttons & BUTTON_ERASER) != 0;
    s.buttons.inverted = (buttons & BUTTON_INVERTED) != 0;
  }
  // Covers tilt, rotation, button combinations and time order; position and pressure may use their
  // full 16-bit range.
  LM_TRY(check_pen_frame(m));
  return m;
}

Status encode_pen_frame(const PenFrame& m, base::ByteWriter& w) {
  LM_TRY(check_pen_frame(m));
  w.u8(static_cast<std::uint8_t>(m.samples.size()));
  for (const PenSample& s : m.samples) {
    // Barrel with inverted gives 1 + 4 = 5. Eraser without inverted cannot get this far, as the
    // check above has refused it.
    const auto buttons = static_cast<std::uint8_t>((s.buttons.barrel ? BUTTON_BARREL : 0) |
                                                   (s.buttons.eraser ? BUTTON_ERASER : 0) |
                                                   (s.buttons.inverted ? BUTTON_INVERTED : 0));
    w.u64(s.time_us).u8(static_cast<std::uint8_t>(static_cast<unsigned>(s.phase) + 1));
    w.u16(s.x).u16(s.y).u16(s.pressure).i16(s.tilt_x).i16(s.tilt_y).u16(s.rotation).u8(buttons);
  }
  return {};
}

}  // namespace lumaro::protocol::detail
