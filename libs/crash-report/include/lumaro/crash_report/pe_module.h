// Module identification of a loaded PE32+ image: its size and time stamp, its CodeView identity
// (GUID, age and PDB name of the debug directory's "RSDS" record) and its name (the export
// directory's name; the app's own executable by its file name; else the PDB name with ".dll").
//
// Pure code over the image's bytes, for the Windows writer's module pass and module_at: it
// allocates nothing, takes no lock and reads nothing outside `image`, nor past SizeOfImage.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "lumaro/crash_report/crash_record.h"

namespace lumaro::crash_report {

// The app's own executable, known before any crash: its image base and file name (64 zero
// bytes when unknown).
struct OwnExecutable {
  std::uint64_t base = 0;
  std::array<char, CRASH_NAME_BYTES> name{};
};

// The module of the image loaded at `base`, whose mapped bytes from the base on are `image`;
// nothing when the headers are not those of a PE32+ image within its first 4096 bytes.
std::optional<CrashModule> identify_pe_module(std::span<const std::uint8_t> image, std::uint64_t base,
                                              const OwnExecutable& own) noexcept;

}  // namespace lumaro::crash_report
