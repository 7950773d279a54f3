#include "lumaro/desktop/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "lumaro/desktop/app_context.h"
#include "lumaro/desktop/content_security_policy.h"

namespace lumaro::desktop {
namespace {

constexpr std::size_t BUFFER = 4096;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string_view extension_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".json")) return "application/json";
  if (path.ends_with(".js")) return "text/javascript";
  return {};
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) {
  if (bytes.size() < at + prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::string_view sniffed_type(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return "image/webp";
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with(bytes, "wOF2")) return "font/woff2";
  if (starts_with(bytes, "wOFF")) return "font/woff";
  if (starts_with(bytes, std::string_view("\0\1\0\0", 4)) || starts_with(bytes, "true")) return "font/ttf";
  if (starts_with(bytes, "OTTO")) return "font/otf";
  std::string head;
  for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 16); ++i)
    head.push_back(static_cast<char>(std::tolower(bytes[i])));
  if (head.starts_with("<!doctype html") || head.starts_with("<html")) return "text/html";
  return "application/octet-stream";
}

}  // namespace

AssetTable::AssetTable(std::span<const EmbeddedAsset> entries, std::vector<std::string> global_hash_sources,
                       std::map<std::string, std::vector<std::string>, std::less<>> page_hash_sources)
    : entries_(entries),
      global_hash_sources_(std::move(global_hash_sources)),
      page_hash_sources_(std::move(page_hash_sources)) {}

AssetTable AssetTable::embedded() {
  return AssetTable(embedded_assets(), {std::string(embedded_script_hash_source())}, {{"/index.html", {}}});
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  const auto it = std::ranges::find(entries_, key, &EmbeddedAsset::key);
  if (it == entries_.end()) return std::nullopt;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(it->compressed.size());
  std::uint8_t buffer[BUFFER];
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    const std::size_t chunk = std::min(BUFFER, it->compressed.size() - offset);
    std::size_t available_in = chunk;
    const std::uint8_t* next_in = it->compressed.data() + offset;
    do {
      std::size_t available_out = BUFFER;
      std::uint8_t* next_out = buffer;
      result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out,
                                             nullptr);
      out.insert(out.end(), buffer, next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += chunk - available_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return offset == it->compressed.size() ? std::optional(out) : std::nullopt;
    if (result == BROTLI_DECODER_RESULT_ERROR || offset == it->compressed.size()) return std::nullopt;
  }
}

std::vector<std::string> AssetTable::hash_sources(std::string_view html_key) const {
  std::vector<std::string> out = global_hash_sources_;
  if (const auto it = page_hash_sources_.find(html_key); it != page_hash_sources_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::optional<std::string_view> AssetAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

std::string asset_key_of(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decoded(path);
  if (decoded.empty()) return "/index.html";
  if (decoded.starts_with('/')) decoded.erase(0, 1);
  return "/" + decoded;
}

AssetAnswer answer_asset_request(const AssetTable& table, const AppConfig& config, std::string_view path,
                                 std::string_view origin) {
  const std::string key = asset_key_of(path);
  AssetAnswer answer;
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto bytes = table.get(candidate)) {
      answer.body = std::move(*bytes);
      answer.asset_key = candidate;
      break;
    }
  }
  const std::string_view request_path = path.substr(0, path.find_first_of("?#"));
  if (answer.asset_key.empty()) {
    answer.status = 500;
    answer.content_type = "text/plain";
    const std::string text = "asset not found: " + percent_decoded(request_path);
    answer.body.assign(text.begin(), text.end());
  } else {
    if (answer.asset_key.ends_with(".html")) {
      const auto hashes = table.hash_sources(answer.asset_key);
      answer.headers.emplace_back("Content-Security-Policy",
                                  page_policy(config.content_security_policy, hashes, {}, config.frozen_directives));
    }
    const auto by_extension = extension_type(request_path);
    answer.content_type = std::string(by_extension.empty() ? sniffed_type(answer.body) : by_extension);
  }
  answer.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  return answer;
}

}  // namespace lumaro::desktop
