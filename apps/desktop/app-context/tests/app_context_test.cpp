#include "lumaro/desktop/app_context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "lumaro/desktop/commands.h"
#include "lumaro/desktop/content_security_policy.h"

namespace lumaro::desktop {
namespace {

const AppContext& context() {
  static const AppContext c = build_app_context(command_names());
  return c;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string sha256_source(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char base64[64] = {};
  EVP_EncodeBlock(base64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'";
}

const CspDirective* directive(const CspPolicy& policy, std::string_view name) {
  for (const auto& d : policy)
    if (d.name == name) return &d;
  return nullptr;
}

// The addresses of the page's script and stylesheets, as the page writes them.
std::vector<std::string> page_references(const std::string& html) {
  std::vector<std::string> out;
  const std::regex reference(R"re((?:src|href)="([^"]+)")re");
  for (std::sregex_iterator it(html.begin(), html.end(), reference), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

TEST(AppContext, ConfigurationAndPackage) {
  const auto& c = context();
  EXPECT_EQ(c.config.product_name, "KIVO");
  EXPECT_EQ(c.config.identifier, "com.quelmark.kivo");
  EXPECT_FALSE(c.config.version);
  EXPECT_TRUE(c.config.global_api);
  EXPECT_EQ(c.config.frozen_directives, std::vector<std::string>{"style-src"});
  EXPECT_EQ(c.package.name, "KIVO");
  EXPECT_EQ(c.package.version, (SemanticVersion{0, 1, 2, "", ""}));
  EXPECT_EQ(c.package.crate_name, "desktop");
  EXPECT_EQ(c.global_api_scripts.size(), 2u);
}

TEST(AppContext, ConfiguredPolicyHasTenDirectivesInOrder) {
  const auto policy = parse_policy(CONTENT_SECURITY_POLICY);
  std::vector<std::string> names;
  for (const auto& d : policy) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "connect-src", "script-src", "style-src", "img-src",
                                             "font-src", "object-src", "base-uri", "form-action", "frame-ancestors"}));
  EXPECT_EQ(directive(policy, "connect-src")->sources,
            (std::vector<std::string>{"'self'"}));
  EXPECT_EQ(policy_text(policy), CONTENT_SECURITY_POLICY);
}

TEST(AppContext, PagePolicyAddsSourcesToScriptSrcOnly) {
  struct Case {
    std::string configured;
    std::vector<std::string> hashes, nonces, frozen;
    std::string expected;
  };
  const Case cases[] = {
      {"script-src 'self'; style-src 'self' 'unsafe-inline'", {"'sha256-A'"}, {}, {"style-src"},
       "script-src 'self' 'sha256-A'; style-src 'self' 'unsafe-inline'"},
      {"default-src 'none';  script-src https://x ;", {"'sha256-A'"}, {"7"}, {},
       "default-src 'none'; script-src https://x 'self' 'nonce-7' 'sha256-A'"},
      {"default-src 'self'", {"'sha256-A'"}, {}, {}, "default-src 'self'; script-src 'self' 'sha256-A'"},
      {"script-src 'self'", {}, {}, {}, "script-src 'self'"},
      {"script-src 'self'", {"'sha256-A'"}, {}, {"script-src"}, "script-src 'self'"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_policy(c.configured, c.hashes, c.nonces, c.frozen), c.expected) << c.configured;
}

TEST(AppContext, HtmlAnswersCarryThePagePolicy) {
  const auto& c = context();
  const auto page = c.assets.get("/index.html");
  ASSERT_TRUE(page);
  for (const std::string path : {"/", "", "/index.html", "/settings", "/index.html?x=1#top", "/devices/"}) {
    const auto answer = answer_asset_request(c.assets, c.config, path, "lumaro://app");
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_EQ(answer.asset_key, "/index.html") << path;
    EXPECT_EQ(answer.content_type, "text/html") << path;
    EXPECT_EQ(answer.body, *page) << path;
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "lumaro://app") << path;
    const auto header = answer.header("Content-Security-Policy");
    ASSERT_TRUE(header) << path;
    const auto policy = parse_policy(*header);
    const auto* script = directive(policy, "script-src");
    ASSERT_TRUE(script);
    ASSERT_EQ(script->sources.size(), 2u);
    EXPECT_EQ(script->sources[0], "'self'");
    EXPECT_TRUE(std::regex_match(script->sources[1], std::regex("'sha256-[A-Za-z0-9+/]{43}='"))) << script->sources[1];
    EXPECT_EQ(directive(policy, "style-src")->sources, (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
    EXPECT_EQ(policy.size(), 10u);
  }
}

TEST(AppContext, PageReferencesAreTableKeysAndTheBundleMatchesItsHash) {
  const auto& c = context();
  const std::string html = text(*c.assets.get("/index.html"));
  EXPECT_EQ(html.find("<script>"), std::string::npos) << "the page has an inline script";
  const auto references = page_references(html);
  ASSERT_FALSE(references.empty());
  bool script_seen = false;
  for (const auto& reference : references) {
    ASSERT_TRUE(reference.starts_with("/")) << reference;
    const std::string key = reference;
    const auto bytes = c.assets.get(key);
    ASSERT_TRUE(bytes) << key;
    const auto answer = answer_asset_request(c.assets, c.config, key, "lumaro://app");
    EXPECT_EQ(answer.asset_key, key);
    EXPECT_FALSE(answer.header("Content-Security-Policy")) << key;
    if (key.ends_with(".js")) {
      script_seen = true;
      EXPECT_EQ(answer.content_type, "text/javascript");
      EXPECT_EQ(c.assets.hash_sources("/index.html"), std::vector<std::string>{sha256_source(*bytes)});
    } else {
      EXPECT_EQ(answer.content_type, "text/css") << key;
    }
  }
  EXPECT_TRUE(script_seen);
}

TEST(AppContext, ThePageHoldsItsPartsInDocumentOrder) {
  const std::string html = text(*context().assets.get("/index.html"));
  const auto references = page_references(html);
  ASSERT_EQ(references.size(), 3u);
  const std::string& sheet = references[0];
  const std::string parts[] = {
      "<!doctype html>",
      "<html lang=\"en\">",
      "<head>",
      "<meta charset=\"utf-8\" />",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, shrink-to-fit=no\" />",
      "<title>KIVO</title>",
      "<style>html, body { height: 100%; } body { overflow: hidden; } #root { display: flex; height: 100%; flex: 1; }</style>",
      "<link rel=\"preload\" href=\"" + sheet + "\" as=\"style\" />",
      "<link rel=\"stylesheet\" href=\"" + sheet + "\" />",
      "</head>",
      "<body>",
      "<noscript>",
      "</noscript>",
      "<div id=\"root\"></div>",
      "<script src=\"" + references[2] + "\" defer></script>",
      "</body>",
      "</html>",
  };
  std::size_t at = 0;
  for (const auto& part : parts) {
    const auto found = html.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " after offset " << at << " in\n" << html;
    at = found + part.size();
  }
  EXPECT_TRUE(sheet.ends_with(".css"));
  EXPECT_TRUE(references[2].ends_with(".js"));
  EXPECT_EQ(html.find("type=\"module\""), std::string::npos);
  EXPECT_EQ(html.find("nonce"), std::string::npos);
}

TEST(AppContext, OtherAssetsAreTypedByExtensionOrContent) {
  const auto& c = context();
  std::size_t fonts = 0;
  for (const auto& entry : c.assets.entries()) {
    const auto answer = answer_asset_request(c.assets, c.config, entry.key, "lumaro://app");
    EXPECT_EQ(answer.asset_key, entry.key);
    EXPECT_EQ(answer.body, *c.assets.get(entry.key));
    if (entry.key.ends_with(".woff2")) {
      ++fonts;
      EXPECT_EQ(answer.content_type, "font/woff2");
      EXPECT_FALSE(answer.header("Content-Security-Policy"));
    }
  }
  EXPECT_EQ(fonts, 1u);
}

TEST(AppContext, BrokenStreamsFallThroughAndAMissingPageAnswers500) {
  static const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff};
  static const unsigned char empty_html[] = {0x3b};  // brotli: an empty stream
  static const EmbeddedAsset broken[] = {{"/index.html", {garbage, sizeof garbage}}};
  static const EmbeddedAsset fallback[] = {{"/index.html", {empty_html, sizeof empty_html}},
                                           {"/app.css", {garbage, sizeof garbage}}};
  const AppConfig config = context().config;

  const AssetTable none(broken, {}, {});
  EXPECT_FALSE(none.get("/index.html"));
  const auto missing = answer_asset_request(none, config, "/a%20b?q", "lumaro://app");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.content_type, "text/plain");
  EXPECT_EQ(text(missing.body), "asset not found: /a b");
  EXPECT_EQ(missing.header("Access-Control-Allow-Origin"), "lumaro://app");
  EXPECT_FALSE(missing.header("Content-Security-Policy"));

  const AssetTable some(fallback, {"'sha256-A'"}, {});
  const auto answer = answer_asset_request(some, config, "/app.css", "lumaro://app");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.asset_key, "/index.html");
  EXPECT_TRUE(answer.body.empty());
  EXPECT_NE(answer.header("Content-Security-Policy")->find("script-src 'self' 'sha256-A'"), std::string::npos);
}

TEST(AppContext, AssetKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/index.html"},        {"/", "/index.html"},       {"/a/b.js?x#y", "/a/b.js"},
      {"/a%2Fb", "/a/b"},         {"/dir/", "/dir"},          {"/bad%zz", "/bad%zz"},
      {"/x#frag?q", "/x"},        {"%", "/%"},                {"/index.html#", "/index.html"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(asset_key_of(path), key) << path;
}

TEST(AppContext, SemanticVersions) {
  EXPECT_EQ(parse_semantic_version("0.1.2"), (SemanticVersion{0, 1, 2, "", ""}));
  EXPECT_EQ(parse_semantic_version("1.20.3-rc.1+b7"), (SemanticVersion{1, 20, 3, "rc.1", "b7"}));
  for (const std::string_view bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1..3", "-1.2.3"})
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

}  // namespace
}  // namespace lumaro::desktop
