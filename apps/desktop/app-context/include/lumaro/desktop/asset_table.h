// The embedded web assets and the answers of the app's asset scheme.
// An AssetTable only views constant data; it is read-only and may be used from any thread.
// Nothing is cached: each get() decompresses its entry into a buffer of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumaro/desktop/embedded_assets.h"

namespace lumaro::desktop {

class AssetTable {
 public:
  AssetTable(std::span<const EmbeddedAsset> entries, std::vector<std::string> global_hash_sources,
             std::map<std::string, std::vector<std::string>, std::less<>> page_hash_sources);
  // The table compiled into the program: the global hash source is the script bundle's, and
  // "/index.html" has an empty list of its own.
  static AssetTable embedded();

  // The decompressed bytes of `key`, or nothing when the key is absent or its stream does not
  // decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  // Every (key, compressed bytes) pair.
  std::span<const EmbeddedAsset> entries() const { return entries_; }
  // The global hash sources followed by the page's own (none for a key without a list).
  std::vector<std::string> hash_sources(std::string_view html_key) const;

 private:
  std::span<const EmbeddedAsset> entries_;
  std::vector<std::string> global_hash_sources_;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hash_sources_;
};

struct AssetAnswer {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::vector<std::uint8_t> body;
  std::string asset_key;  // the key that answered; empty for the error answer

  // The value of header `name` (exact spelling), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct AppConfig;

// Answers a request of the app's origin for `path` (the address's path with any query and
// fragment): the asset by key with the index-page fallbacks, the page's content-security
// policy on HTML answers, and Access-Control-Allow-Origin set to `origin` on every answer.
AssetAnswer answer_asset_request(const AssetTable& table, const AppConfig& config, std::string_view path,
                                 std::string_view origin);

// The asset key for a request path: query and fragment dropped, one trailing "/" dropped,
// percent escapes decoded, an empty path read as "index.html".
std::string asset_key_of(std::string_view path);

}  // namespace lumaro::desktop
