// Feeds the identity backend (FirebaseBackend) the identity service's HTTP answers: every
// operation of its two tables runs against a client that answers from the input.
//   piece 0: the operations to run, one byte each (op % 14; the first 24);
//   pieces 1..: the answers, in order: a u16 status and the body; a piece shorter than two
//   bytes is a failed post, and once they are used up every post fails.
// A success must come from a 2xx answer and carry what the operation promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "fuzz_input.h"
#include "lumaro/account/firebase_backend.h"

namespace {

using namespace lumaro;
using fuzz::require;

struct Answers {
  std::deque<base::ByteView> pieces;
  std::uint16_t last_status = 0;
};

class ScriptedClient final : public web_request::HttpClient {
 public:
  explicit ScriptedClient(std::shared_ptr<Answers> answers) : answers_(std::move(answers)) {}
  web_request::HttpResult post(const web_request::HttpRequest& request) const override {
    require(!request.url.empty() && request.content_type.size() > 0);
    answers_->last_status = 0;
    if (answers_->pieces.empty()) return std::unexpected(base::TextError{"connect: refused"});
    const base::ByteView piece = answers_->pieces.front();
    answers_->pieces.pop_front();
    if (piece.size() < 2) return std::unexpected(base::TextError{"connect: refused"});
    web_request::HttpResponse response;
    response.status = static_cast<std::uint16_t>((piece[0] << 8) | piece[1]);
    response.body.assign(piece.begin() + 2, piece.end());
    answers_->last_status = response.status;
    return response;
  }

 private:
  std::shared_ptr<Answers> answers_;
};

bool two_hundred(const Answers& a) { return a.last_status >= 200 && a.last_status <= 299; }

void check_session(const std::expected<account::StoredSession, account::AuthError>& s, const Answers& a) {
  if (!s) return;
  require(two_hundred(a));
  require(!s->uid.empty() && !s->email.empty() && !s->refresh_token.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = fuzz::split_pieces(base::ByteView(data, size));
  if (pieces.empty()) return 0;
  auto answers = std::make_shared<Answers>();
  for (std::size_t i = 1; i < pieces.size(); ++i) answers->pieces.push_back(pieces[i]);
  account::FirebaseConfig config{"key", "project", "region", "https://example.invalid/signin", std::nullopt};
  if (size % 2) config.emulator = account::EmulatorPorts{};
  const account::FirebaseBackend backend(config, std::make_unique<ScriptedClient>(answers));
  const account::LinkId id{"AAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
  const std::array<std::uint8_t, 32> host_key{};

  for (const std::uint8_t op : pieces[0].first(std::min<std::size_t>(pieces[0].size(), 24))) {
    const Answers& a = *answers;
    switch (op % 14) {
      case 0:
        if (backend.send_sign_in_link("a@b.example", "state", 4000)) require(two_hundred(a));
        break;
      case 1:
        check_session(backend.sign_in_with_email_link("a@b.example", "code"), a);
        break;
      case 2:
        check_session(backend.sign_in_with_password("a@b.example", "pw"), a);
        break;
      case 3:
        (void)backend.send_password_reset("a@b.example");
        break;
      case 4:
        check_session(backend.sign_in_with_custom_token("token"), a);
        break;
      case 5:
        if (auto t = backend.refresh({"uid", "a@b.example", "refresh"})) require(two_hundred(a) && !t->empty());
        break;
      case 6:
        if (auto s = backend.start_link(op & 16 ? account::LinkKind::device : account::LinkKind::computer)) {
          require(two_hundred(a) && s->code.size() == 6);
          require(account::parse_link_id(s->id.text()).has_value());
        }
        break;
      case 7:
        if (backend.poll_link(id)) require(two_hundred(a));
        break;
      case 8:
        if (auto t = backend.take_link(id)) require(two_hundred(a) && !t->empty());
        break;
      case 9:
        if (backend.cancel_link(id)) require(two_hundred(a));
        break;
      case 10:
        if (backend.approve_link("id-token", account::ApprovalInput{std::string("123456")})) require(two_hundred(a));
        break;
      case 11:
        if (backend.approve_link("id-token", account::ApprovalInput{id})) require(two_hundred(a));
        break;
      case 12:
        if (auto t = backend.sign_out_other_devices("id-token", host_key)) require(two_hundred(a) && !t->empty());
        break;
      case 13:
        (void)account::rest_error_kind(account::IdentityRefusal{"x", "y", a.last_status});
        break;
    }
  }
  return 0;
}
