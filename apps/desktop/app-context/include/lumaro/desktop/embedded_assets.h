// The UI's production build compiled into the program: one brotli stream per file, generated
// at build time by lm_embed_assets. Constants of the program, readable from any thread.
#pragma once

#include <span>
#include <string_view>

namespace lumaro::desktop {

struct EmbeddedAsset {
  std::string_view key;                      // "/" + the file's path in the build folder
  std::span<const unsigned char> compressed;  // the whole file as one brotli stream
};

// Every file of the build, ordered by key.
std::span<const EmbeddedAsset> embedded_assets();
// The CSP hash source of the script bundle: "'sha256-" + Base64 of its SHA-256 digest + "'".
std::string_view embedded_script_hash_source();

}  // namespace lumaro::desktop
