// Feeds arbitrary bytes to the parsers of the discovery datagrams that arrive from anyone on the
// network: device announcements, invitation answers and the host's queries, and to the text
// rules that clean names and language tags. An announcement that parses must write back to the
// same bytes; cleaned texts must pass the clean-text check within their limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "lumaro/base/bytes.h"
#include "lumaro/transport/device_search.h"
#include "lumaro/transport/discovery.h"

namespace {

using namespace lumaro;
using fuzz::require;
using transport::DiscoveredDevice;

base::Bytes encode_announcement(const DiscoveredDevice& d) {
  base::Bytes out;
  base::ByteWriter w(out);
  w.text("LMDA").u16(6).u64(d.device_id).u16(d.display.width).u16(d.display.height).u32(d.display.refresh_mhz);
  w.u8(d.battery.value_or(transport::NO_BATTERY));
  w.u8(static_cast<std::uint8_t>(d.name.size())).text(d.name);
  w.u8(static_cast<std::uint8_t>(d.model.size())).text(d.model);
  return out;
}

void check_announcement(base::ByteView input) {
  auto d = transport::parse_device_announcement(input);
  if (!d) return;
  require(!d->name.empty() && d->name.size() <= transport::MAX_SHORT_TEXT_BYTES);
  require(d->model.size() <= transport::MAX_SHORT_TEXT_BYTES);
  require(transport::is_clean_text(d->name) && transport::is_clean_text(d->model));
  require(!d->battery || *d->battery <= 100);
  require(!d->display.physical_size);
  require(encode_announcement(*d) == base::Bytes(input.begin(), input.end()));
}

void check_answer(base::ByteView input) {
  transport::Invitation fixed;
  fixed.device_id = 0x0102030405060708ULL;
  fixed.invitation_number = 7;
  (void)transport::parse_invite_answer(input, fixed);

  // The invitation the bytes name themselves: only the magic, version and answer decide.
  if (input.size() != transport::INVITE_ANSWER_BYTES) {
    require(!transport::parse_invite_answer(input, fixed));
    return;
  }
  base::ByteReader r(input);
  (void)r.bytes(6);
  transport::Invitation named;
  named.device_id = *r.u64();
  named.invitation_number = *r.u32();
  const std::uint8_t value = *r.u8();
  const bool well_formed = input[0] == 'L' && input[1] == 'M' && input[2] == 'I' && input[3] == 'A' &&
                           input[4] == 0 && input[5] == 6 && (value == 1 || value == 2);
  auto answer = transport::parse_invite_answer(input, named);
  require(answer.has_value() == well_formed);
  if (answer) require(static_cast<std::uint8_t>(*answer) == value);
}

void check_texts(base::ByteView input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  const std::string cleaned = transport::clean_display_text(text, transport::MAX_HOST_NAME_BYTES);
  require(cleaned.size() <= transport::MAX_HOST_NAME_BYTES && transport::is_clean_text(cleaned));
  const std::string name = transport::host_display_name(text);
  require(!name.empty() && name.size() <= transport::MAX_HOST_NAME_BYTES && transport::is_clean_text(name));
  if (auto tag = transport::normalize_language_tag(text)) {
    require(tag->size() >= 2 && tag->size() <= transport::MAX_LANGUAGE_TAG_BYTES);
    require(transport::normalize_language_tag(*tag) == tag);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView input(data, size);
  check_announcement(input);
  check_answer(input);
  (void)transport::parse_discovery_query(input);
  check_texts(input);
  return 0;
}
