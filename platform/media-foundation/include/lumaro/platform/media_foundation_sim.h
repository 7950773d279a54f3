// The simulated computer's encoders: scriptable hardware encoder transforms with the quirks that
// real ones show, each switched on by the test that registers them. Their codec writes a small
// synthetic bitstream per frame (parameter sets and an IDR slice for keyframes, a delta slice
// otherwise; for AV1 a temporal delimiter, a sequence header and a frame unit), in Annex-B form
// or with 4-byte lengths; every frame's payload carries its time as 16 hexadecimal digits.
//
// install_sim_encoders replaces the process's transform catalog; install_sim_faults routes the
// media layer's fault hook to SimComputer::current()'s fault table (SimComputer::inject_fault
// with the call's name, e.g. "MFCreateDXGIDeviceManager", "AllocateSample",
// "CheckVideoProcessorFormat(103)"). Both are process-wide; tests install them per test.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/platform/encoder_transform.h"
#include "lumaro/platform/media_foundation.h"

namespace lumaro::platform::media_foundation::sim {

// How the activation object states its adapter.
enum class LuidForm : std::uint8_t {
  Blob,                  // an 8-byte blob
  UInt64,                // a 64-bit integer
  OtherSizeBlobAndUInt64,  // a 4-byte blob beside the integer
  OtherSizeBlob,         // only a 4-byte blob
  Absent,                // no adapter at all
};

enum class SimBitstream : std::uint8_t { AnnexB, LengthPrefixed };

struct SimEncoderSpec {
  // The friendly name; nothing: no name attribute. A lone surrogate makes it invalid UTF-16.
  std::optional<std::u16string> friendly_name = u"Sim Encoder";
  std::uint64_t adapter_luid = 0;  // low part in the low 32 bits
  LuidForm luid_form = LuidForm::Blob;
  EncoderTransformOptions options;  // subtype and the transform's quirks
  SimBitstream bitstream = SimBitstream::AnnexB;
  bool parameter_sets_in_keyframes = true;
  std::uint32_t payload_bytes = 48;  // bytes after the time digits; frames are never empty
  bool empty_output = false;         // every encoded frame has no bytes
  std::optional<win32::HResult> activate_error;
  std::optional<win32::HResult> open_error;  // the codec fails to open (BEGIN_STREAMING fails)
  bool empty_entry = false;           // the enumeration lists a null entry here
};

// A registered encoder: its spec and the live switches and counters of its transforms.
struct SimEncoder {
  SimEncoderSpec spec;
  std::shared_ptr<EncoderTransformControl> control = std::make_shared<EncoderTransformControl>();
};

// Registers the encoders in this order (the enumeration's order) and returns their handles.
std::vector<std::shared_ptr<SimEncoder>> install_sim_encoders(std::vector<SimEncoderSpec> specs);

// Routes the media layer's fault hook to SimComputer::current(); remove_sim_faults undoes it.
void install_sim_faults();
void remove_sim_faults();

// The parameter sets the synthetic codec writes for `subtype` (Annex-B), usable as a sequence
// header; empty for AV1.
std::vector<std::uint8_t> sim_parameter_sets(const win32::Guid& subtype);

// The time digits of a synthetic frame's payload (100-ns units), if the bytes hold one.
std::optional<std::int64_t> sim_frame_time(std::span<const std::uint8_t> bytes);

}  // namespace lumaro::platform::media_foundation::sim
