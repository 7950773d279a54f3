// IdentityStandIn: the identity service for tests, a plain-HTTP LocalHttpServer on 127.0.0.1 at
// an ephemeral port that answers the paths the identity backend posts to in emulator mode: the
// accounts methods ("/identitytoolkit.googleapis.com/v1/accounts:<method>"), the secure token
// ("/securetoken.googleapis.com/v1/token") and the callable functions
// ("/<project>/<region>/<name>"). Answers are scripted per path (JSON replies, refusals in the
// service's error form, delays, a close without a reply); an unscripted path answers 404.
// Every request is recorded as a Call (path, the query's key, body, Authorization).
//
// Point a FirebaseConfig at it with emulator_ports(): the accounts, token and function calls
// all go to this one port. Threads: as LocalHttpServer (scripting and reading are safe from any
// thread; the destructor joins the server's threads).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/account/firebase_config.h"
#include "lumaro/base/json.h"
#include "lumaro/test_support/local_http_server.h"

namespace lumaro::test_support {

class IdentityStandIn {
 public:
  struct Call {
    std::string path;                          // the target without its query
    std::optional<std::string> key;            // the query's "key" value, as sent
    std::string content_type;
    std::string body;
    std::optional<std::string> authorization;  // the Authorization header
  };

  IdentityStandIn() : server_(LocalServerOptions{.tls = false}) {
    server_.set_handler([](const RecordedRequest&) {
      return json(404, R"({"error":{"code":404,"message":"NOT_SCRIPTED","status":"NOT_FOUND"}})");
    });
  }

  std::uint16_t port() const { return server_.port(); }
  account::EmulatorPorts emulator_ports() const { return {port(), port()}; }
  LocalHttpServer& server() { return server_; }

  static std::string accounts_path(std::string_view method) {
    return "/" + std::string(account::kAccountsHost) + "/v1/accounts:" + std::string(method);
  }
  static std::string token_path() { return "/" + std::string(account::kSecureTokenHost) + "/v1/token"; }
  static std::string function_path(std::string_view project, std::string_view region, std::string_view name) {
    return "/" + std::string(project) + "/" + std::string(region) + "/" + std::string(name);
  }

  // A reply with a JSON content type (the body need not be JSON).
  static HttpReply json(std::uint16_t status, std::string body) {
    HttpReply reply = HttpReply::text(status, std::move(body));
    reply.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    return reply;
  }
  // The service's refusal form: {"error":{"code":..,"message":..,"status":..}}; an empty
  // status is left out.
  static HttpReply refusal(std::uint16_t status, std::string_view message, std::string_view status_text = {}) {
    base::JsonValue::Object error{{"code", status}, {"message", message}};
    if (!status_text.empty()) error.push_back({"status", status_text});
    return json(status, base::JsonValue::object({{"error", base::JsonValue(std::move(error))}}).compact());
  }

  // The next answer on `path`.
  void answer(std::string path, HttpReply reply) { server_.script(std::move(path), std::move(reply)); }
  void answer_accounts(std::string_view method, HttpReply reply) { answer(accounts_path(method), std::move(reply)); }
  void answer_token(HttpReply reply) { answer(token_path(), std::move(reply)); }

  std::vector<Call> calls() const {
    std::vector<Call> out;
    for (const RecordedRequest& r : server_.requests()) {
      Call call{r.path(), std::nullopt, r.header("Content-Type").value_or(""), r.body, r.header("Authorization")};
      if (auto q = r.target.find('?'); q != std::string::npos) {
        std::string_view query = std::string_view(r.target).substr(q + 1);
        for (std::size_t start = 0; start <= query.size();) {
          std::size_t amp = std::min(query.find('&', start), query.size());
          std::string_view part = query.substr(start, amp - start);
          if (part.starts_with("key=")) {
            call.key = std::string(part.substr(4));
            break;
          }
          start = amp + 1;
        }
      }
      out.push_back(std::move(call));
    }
    return out;
  }

 private:
  LocalHttpServer server_;
};

}  // namespace lumaro::test_support
