// LocalHttpServer: an HTTP/1.1 server for tests on 127.0.0.1 and an ephemeral port, over TLS by
// default (OpenSSL) or plain. At start it makes its own certificate authority and a server
// certificate signed by it (subject alternative name IP:127.0.0.1 unless told otherwise) and
// writes the authority's PEM to ca_file(), which a client trusts in place of the system's
// authorities; verification is never turned off.
//
// Every request is recorded (method, target, headers in order with their names as sent, body).
// Its reply is, in this order: the next reply scripted for its path (the target without its
// query), the next reply scripted for any path, the handler's reply, or 200 with an empty body.
// A reply may wait before its headers, stall in the middle of its body, or close the connection
// without a reply. Each connection carries one request and is closed after the reply.
//
// One thread accepts, one thread serves each connection; the destructor stops waits and joins
// them all. Scripting and reading the record are safe from any thread. Failures to start throw
// std::runtime_error. Broken client connections are not errors (the client may give up).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lumaro/test_support/temp_folder.h"

namespace lumaro::test_support {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  std::uint16_t status = 200;
  std::string reason;  // empty: a standard phrase for the status
  HttpFields headers;  // sent before Content-Length and "Connection: close"
  std::string body;
  std::chrono::milliseconds delay_before_headers{0};
  std::chrono::milliseconds delay_in_body{0};  // after the first half of the body
  bool close_without_reply = false;

  static HttpReply text(std::uint16_t status, std::string body) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static HttpReply redirect(std::string location, std::uint16_t status = 302) {
    HttpReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    r.body = "moved";
    return r;
  }
  static HttpReply no_reply() {
    HttpReply r;
    r.close_without_reply = true;
    return r;
  }
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string version;
  HttpFields headers;
  std::string body;

  std::string path() const { return target.substr(0, target.find('?')); }
  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

struct LocalServerOptions {
  bool tls = true;
  std::string subject_alt_name = "IP:127.0.0.1";
};

namespace detail {

inline void openssl_check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test server: ") + what);
}

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CtxFree { void operator()(SSL_CTX* c) const { SSL_CTX_free(c); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

inline KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  openssl_check(key != nullptr, "key");
  return key;
}

// A certificate for `key`, signed by `issuer_key` (itself when `issuer` is null).
inline X509Ptr make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                                const std::vector<std::pair<int, std::string>>& extensions, long serial) {
  X509Ptr cert(X509_new());
  openssl_check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    openssl_check(ext != nullptr, "extension");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  openssl_check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

inline std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Parses the head of a request ("METHOD target version" CRLF fields CRLF CRLF).
inline bool parse_head(std::string_view head, RecordedRequest& out) {
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  out.version = line.substr(sp2 + 1);
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view field = head.substr(pos, end - pos);
    pos = end + 2;
    if (field.empty()) break;
    auto colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
  }
  return true;
}

}  // namespace detail

class LocalHttpServer {
 public:
  using Handler = std::function<HttpReply(const RecordedRequest&)>;

  explicit LocalHttpServer(LocalServerOptions options = {}) : options_(std::move(options)) {
    // A client that gives up mid-reply must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    if (options_.tls) make_tls();
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("test server: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(listener_);
      throw std::runtime_error("test server: listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LocalHttpServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    ::close(listener_);
  }

  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return (options_.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
  std::string url(std::string_view target = "/") const { return base_url() + std::string(target); }
  // The PEM file of the authority that signed the server's certificate (TLS only).
  std::string ca_file() const { return ca_file_.string(); }

  void script(std::string path, HttpReply reply) {
    std::lock_guard lock(mutex_);
    by_path_[std::move(path)].push_back(std::move(reply));
  }
  void script(HttpReply reply) {
    std::lock_guard lock(mutex_);
    any_path_.push_back(std::move(reply));
  }
  void set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  // One accepted connection, plain or TLS.
  struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    ~Connection() {
      if (ssl != nullptr) SSL_free(ssl);
      if (fd >= 0) ::close(fd);
    }
  };

  void make_tls() {
    using namespace detail;
    KeyPtr ca_key = make_key();
    X509Ptr ca = make_certificate(ca_key.get(), "Lumaro test authority", nullptr, ca_key.get(),
                                  {{NID_basic_constraints, "critical,CA:TRUE"},
                                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   {NID_subject_key_identifier, "hash"}},
                                  1);
    KeyPtr key = make_key();
    X509Ptr cert = make_certificate(key.get(), "127.0.0.1", ca.get(), ca_key.get(),
                                    {{NID_basic_constraints, "critical,CA:FALSE"},
                                     {NID_key_usage, "critical,digitalSignature"},
                                     {NID_ext_key_usage, "serverAuth"},
                                     {NID_subject_alt_name, options_.subject_alt_name}},
                                    2);
    ca_file_ = folder_ / "test-ca.pem";
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    openssl_check(f != nullptr, "authority file");
    bool written = PEM_write_X509(f, ca.get()) == 1;
    std::fclose(f);
    openssl_check(written, "authority file");
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    openssl_check(ctx_ != nullptr, "context");
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    openssl_check(SSL_CTX_use_certificate(ctx_.get(), cert.get()) == 1 && SSL_CTX_use_PrivateKey(ctx_.get(), key.get()) == 1,
                  "server certificate");
  }

  bool stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // Waits `d`; false when the server stops first.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, d, [&] { return stopping_; });
  }

  void accept_loop() {
    while (!stopping()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Waits until the socket can be read (or written); false when the server stops.
  bool wait_io(int fd, bool write) {
    while (!stopping()) {
      pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
      int n = ::poll(&p, 1, 50);
      if (n > 0) return true;
      if (n < 0) return false;
    }
    return false;
  }

  // Reads some bytes; 0 at the end or on failure.
  std::size_t read_some(Connection& c, char* buf, std::size_t size) {
    for (;;) {
      if (c.ssl == nullptr || SSL_pending(c.ssl) == 0) {
        if (!wait_io(c.fd, false)) return 0;
      }
      if (c.ssl == nullptr) {
        ssize_t n = ::recv(c.fd, buf, size, 0);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
      }
      int n = SSL_read(c.ssl, buf, static_cast<int>(size));
      if (n > 0) return static_cast<std::size_t>(n);
      int err = SSL_get_error(c.ssl, n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return 0;
    }
  }

  bool write_all(Connection& c, std::string_view data) {
    while (!data.empty()) {
      if (!wait_io(c.fd, true)) return false;
      if (c.ssl == nullptr) {
        ssize_t n = ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      int n = SSL_write(c.ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 16)));
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      int err = SSL_get_error(c.ssl, n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
    }
    return true;
  }

  bool handshake(Connection& c) {
    c.ssl = SSL_new(ctx_.get());
    if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1) return false;
    for (;;) {
      int n = SSL_accept(c.ssl);
      if (n == 1) return true;
      int err = SSL_get_error(c.ssl, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (!wait_io(c.fd, err == SSL_ERROR_WANT_WRITE)) return false;
        continue;
      }
      return false;
    }
  }

  std::optional<RecordedRequest> read_request(Connection& c) {
    std::string data;
    char buf[16384];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > (1u << 16)) return std::nullopt;
      std::size_t n = read_some(c, buf, sizeof buf);
      if (n == 0) return std::nullopt;
      data.append(buf, n);
    }
    RecordedRequest request;
    if (!detail::parse_head(std::string_view(data).substr(0, head_end + 2), request)) return std::nullopt;
    std::size_t length = 0;
    if (auto cl = request.header("Content-Length")) {
      const auto [end, error] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
      if (error != std::errc() || end != cl->data() + cl->size() || length > (1u << 26)) return std::nullopt;
    }
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
      std::size_t n = read_some(c, buf, std::min(sizeof buf, length - request.body.size()));
      if (n == 0) return std::nullopt;
      request.body.append(buf, n);
    }
    request.body.resize(length);
    return request;
  }

  HttpReply reply_for(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      auto it = by_path_.find(request.path());
      if (it != by_path_.end() && !it->second.empty()) {
        HttpReply r = std::move(it->second.front());
        it->second.pop_front();
        changed_.notify_all();
        return r;
      }
      if (!any_path_.empty()) {
        HttpReply r = std::move(any_path_.front());
        any_path_.pop_front();
        changed_.notify_all();
        return r;
      }
      handler = handler_;
    }
    changed_.notify_all();
    return handler ? handler(request) : HttpReply{};
  }

  void serve(int fd) {
    Connection c;
    c.fd = fd;
    if (options_.tls && !handshake(c)) return;
    auto request = read_request(c);
    if (!request) return;
    HttpReply reply = reply_for(*request);
    if (reply.delay_before_headers.count() > 0 && !pause(reply.delay_before_headers)) return;
    if (!reply.close_without_reply) {
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                         (reply.reason.empty() ? std::string(detail::reason_phrase(reply.status)) : reply.reason) + "\r\n";
      for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
      std::string_view body = reply.body;
      std::size_t half = reply.delay_in_body.count() > 0 ? body.size() / 2 : body.size();
      if (!write_all(c, head) || !write_all(c, body.substr(0, half))) return;
      if (half < body.size() && (!pause(reply.delay_in_body) || !write_all(c, body.substr(half)))) return;
    }
    if (c.ssl != nullptr) SSL_shutdown(c.ssl);
    ::shutdown(c.fd, SHUT_WR);
    // Let the client read to the end before the socket goes.
    char drain[512];
    while (read_some(c, drain, sizeof drain) > 0) {
    }
  }

  LocalServerOptions options_;
  TempFolder folder_{"lm-http-server"};
  std::filesystem::path ca_file_;
  detail::CtxPtr ctx_;
  int listener_ = -1;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, std::deque<HttpReply>> by_path_;
  std::deque<HttpReply> any_path_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace lumaro::test_support
