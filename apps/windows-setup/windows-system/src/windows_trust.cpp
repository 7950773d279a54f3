// WindowsTrust: catalogs, the single-use signing certificate, WinVerifyTrust, the machine stores
// and the certificate record.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "lumaro/base/unique_fd.h"
#include "record_value.h"

// POSIX leaves it to the program to declare this; verify_catalog_in_new_process copies the
// environment from it.
extern char** environ;

namespace lumaro::windows_setup {

namespace crypt = platform::crypt_trust;
using namespace detail;

namespace {

constexpr std::string_view kFriendlyName = "Lumaro single-use driver signing";

// The fields are passed by position, so their order must match that of CivilTime.
crypt::CivilTime civil(const UtcDateTime& t) { return {t.year, t.month, t.day, t.hour, t.minute, t.second}; }

// An empty result means failure, and only then is reason filled in.
std::string own_program(std::string& reason) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) reason = ec.message();
  return ec ? std::string() : self.string();
}

}  // namespace

WindowsTrust::WindowsTrust(WindowsLayers& layers) : layers_(layers) {}

std::uint64_t WindowsTrust::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0; a plain cast would turn the negative count into a huge time.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Shared by the signing, reading and verifying methods, so thumbprints from all of them can be
// compared with each other.
SetupResult<Thumbprint> WindowsTrust::thumbprint_of(const crypt::Certificate& certificate) {
  auto bytes = layers_.crypt.sha1_property(certificate);
  if (!bytes) return setup_failure(trust_error_text("cannot read the certificate's thumbprint", bytes.error()));
  // The length is checked before the copy below, which writes into the fixed array of a Thumbprint
  // with no bound of its own.
  if (bytes->size() != 20) return setup_failure(fmt::format("unexpected thumbprint length {}", bytes->size()));
  Thumbprint t;
  std::copy(bytes->begin(), bytes->end(), t.bytes.begin());
  return t;
}

// Reads who signed a catalog without judging whether that signer is trusted; verify_catalog does
// that. A catalog with no signer is a valid answer, while a signer whose certificate is not in the
// catalog is a failure.
SetupResult<CatalogSigner> WindowsTrust::catalog_signer(std::string_view catalog_path) {
  auto message = layers_.crypt.query_catalog(catalog_path);
  if (!message) {
    return setup_failure(trust_error_text(fmt::format("cannot read {} as a catalog", catalog_path), message.error()));
  }
  auto count = layers_.crypt.get_signer_count(*message);
  if (!count) return setup_failure(trust_error_text("cannot count the catalog's signers", count.error()));
  if (*count == 0) return CatalogSigner::unsigned_catalog();
  if (auto info = layers_.crypt.get_signer_cert_info(*message); !info) {
    return setup_failure(trust_error_text("cannot read the catalog's signer", info.error()));
  }
  const auto certificate = layers_.crypt.find_subject_certificate(*message);
  if (!certificate) return setup_failure(fmt::format("{}: the signer's certificate is not in the catalog", catalog_path));
  auto thumbprint = thumbprint_of(*certificate);
  if (!thumbprint) return std::unexpected(thumbprint.error());
  return CatalogSigner::signed_by(*thumbprint);
}

// Creates a fresh key and a self-signed certificate, signs the catalogs with them and returns the
// certificate's data. Every step depends on the ones before it, and the first failure ends the
// call. The key is no part of the result, so the caller gets only what is needed to install and
// later find the certificate.
SetupResult<SignedCertificate> WindowsTrust::sign_catalog(const CertificateRequest& request,
                                                          std::span<const std::string> catalog_paths) {
  auto& c = layers_.crypt;
  if (auto provider = c.open_storage_provider("Microsoft Software Key Storage Provider"); !provider) {
    return setup_failure(trust_error_text("cannot open the Microsoft Software Key Storage Provider", provider.error()));
  }
  auto key = c.create_persisted_key("RSA");
  if (!key) return setup_failure(trust_error_text("cannot create the signing key", key.error()));
  struct Setting {
    std::string_view name;
    std::uint32_t value;
    std::string_view context;
  };
  // The key doesn't exist for use until finalize_key, and its properties have to be set before
  // that, so this loop must stay ahead of it. Each entry carries its own error text.
  for (const Setting& s : {Setting{"Length", 3072, "cannot set the key's length"},
                           Setting{"Export Policy", 0, "cannot set the key's export policy"},
                           Setting{"Key Usage", 2, "cannot set the key's usage"}}) {
    if (auto set = c.set_key_property(*key, s.name, s.value); !set) {
      return setup_failure(trust_error_text(s.context, set.error()));
    }
  }
  if (auto finalized = c.finalize_key(*key); !finalized) {
    return setup_failure(trust_error_text("cannot generate the signing key", finalized.error()));
  }
  // The quotes keep a comma inside a name from being read as the start of the next name part.
  auto name = c.encode_name(fmt::format("CN=\"{}\", O=\"{}\"", request.common_name, request.organization));
  if (!name) return setup_failure(trust_error_text("cannot encode the certificate's name", name.error()));
  // 7 is the number of unused bits in the byte, which leaves just the top bit, 0x80, as the one
  // usage granted.
  auto key_usage = c.encode_key_usage(0x80, 7);
  if (!key_usage) return setup_failure(trust_error_text("cannot encode the key usage", key_usage.error()));
  auto enhanced = c.encode_enhanced_key_usage({"1.3.6.1.5.5.7.3.3"});
  if (!enhanced) return setup_failure(trust_error_text("cannot encode the extended key usage", enhanced.error()));
  auto certificate = c.create_self_sign_certificate(
      *key, *name, civil(request.not_before), civil(request.not_after),
      {{"2.5.29.15", true, *key_usage}, {"2.5.29.37", false, *enhanced}});
  if (!certificate) return setup_failure(fmt::format("cannot create the certificate (error 0x{:08X})", certificate.error()));
  // The test is turned round: finding the property is the failure, and CRYPT_E_NOT_FOUND is the
  // one good outcome. Any other error leaves the question open and also stops before anything is
  // signed.
  if (auto container = c.key_prov_info_property(*certificate); container) {
    return setup_failure("the new certificate names a key container; refusing to sign with it");
  } else if (container.error() != platform::win32::CRYPT_E_NOT_FOUND) {
    return setup_failure(
        trust_error_text("cannot check that the new certificate names no key container", container.error()));
  }
  if (auto attached = c.attach_key(*certificate, *key); !attached) {
    return setup_failure(trust_error_text("cannot attach the key to the certificate", attached.error()));
  }
  // The first path that can't be signed ends the call; catalogs before it in the list keep their
  // new signature.
  for (const auto& path : catalog_paths) {
    if (auto signed_file = c.sign_file(path, *certificate, *key); !signed_file) {
      return setup_failure(trust_error_text(fmt::format("cannot sign {}", path), signed_file.error()));
    }
  }
  auto thumbprint = thumbprint_of(*certificate);
  if (!thumbprint) return std::unexpected(thumbprint.error());
  return SignedCertificate{certificate->der, request.common_name, *thumbprint};
}

// A catalog that is not trusted is a normal result carrying the code. The call fails only when
// trust was granted but the signer can't be named, so a trusted result always comes with a
// thumbprint.
SetupResult<CatalogTrust> WindowsTrust::verify_catalog(std::string_view catalog_path) {
  const crypt::TrustState state = layers_.crypt.verify_trust(catalog_path);
  if (state.result != 0) return CatalogTrust::not_trusted(state.result);
  if (state.chain.empty() || layers_.sandbox.faults().take("WTHelperGetProvSignerFromChain")) {
    return setup_failure(fmt::format("{}: trusted, but its signer could not be read", catalog_path));
  }
  // The first certificate of the chain is the signer's own; the later ones are its issuers.
  auto thumbprint = thumbprint_of(state.chain.front());
  if (!thumbprint) return std::unexpected(thumbprint.error());
  return CatalogTrust::trusted_by(*thumbprint);
}

// Runs this program again as "verify-catalog --catalog <path>" and reads the verdict from its
// standard output. There are three outcomes: a failure if the child could not be started, an empty
// optional if it ran over 15 s or printed no verdict, and otherwise the parsed verdict. The
// child's exit status plays no part.
SetupResult<std::optional<CatalogTrust>> WindowsTrust::verify_catalog_in_new_process(std::string_view catalog_path) {
  std::string reason;
  const std::string program = layers_.self_program.empty() ? own_program(reason) : layers_.self_program;
  if (program.empty()) return setup_failure(fmt::format("cannot find this program: {}", reason));
  int pipe_fds[2];
  // O_CLOEXEC keeps the two original descriptors out of the child. The copy made on its standard
  // output by the dup2 action below doesn't inherit the flag and stays open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return setup_failure(fmt::format("cannot start {}: {}", program, std::strerror(errno)));
  }
  base::UniqueFd read_end(pipe_fds[0]);
  base::UniqueFd write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string a0 = program, a1 = "verify-catalog", a2 = "--catalog", a3(catalog_path);
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  // The child sees the same sandbox computer.
  std::vector<std::string> env_texts{"LM_SIM_ROOT=" + layers_.sandbox.root()};
  for (char** e = environ; *e; ++e) {
    // An inherited LM_SIM_ROOT is left out, so the entry put first above is the only one; 12 is
    // the length of "LM_SIM_ROOT=".
    if (std::strncmp(*e, "LM_SIM_ROOT=", 12) != 0) env_texts.emplace_back(*e);
  }
  std::vector<char*> envp;
  // The pointers refer to the strings in env_texts, so they are collected only after the last
  // string was added; a growing vector would move them.
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  int rc = layers_.sandbox.faults().take("CreateProcessW").has_value() ? ENOENT : 0;
  // posix_spawn returns the error number and need not set errno, which is why the message below
  // uses rc.
  if (rc == 0) rc = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or the pipe would never report its end and the last
  // read loop would block for good.
  write_end.reset();
  if (rc != 0) return setup_failure(fmt::format("cannot start {}: {}", program, std::strerror(rc)));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::string output;
  bool ended = false;
  while (true) {
    // Drain the pipe meanwhile, so that a talkative child never blocks on it.
    pollfd p{read_end.get(), POLLIN, 0};
    // The zero timeout takes what is there and never waits. At the end of the pipe poll keeps
    // reporting it as ready, so the break on a read of 0 is what leaves this loop.
    while (::poll(&p, 1, 0) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    // Asks without blocking, so that the deadline is still checked while the child runs.
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) {
      ended = true;
      break;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    int status = 0;
    // The wait after the kill collects the child, which would otherwise remain as a zombie; a
    // signal that interrupts it only causes another try.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return std::optional<CatalogTrust>{};
  }
  // The child may have written more between the last poll and its end. It has exited, so this loop
  // can read up to the end of the pipe.
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  std::size_t start = 0;
  while (start < output.size()) {
    const auto nl = output.find('\n', start);
    std::string line = output.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? output.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first line that parses is the verdict; other lines are ignored. A trailing carriage
    // return is removed above, so both line endings work.
    if (auto trust = CatalogTrust::parse(line)) return std::optional(*trust);
  }
  return std::optional<CatalogTrust>{};
}

// A certificate that is not in the store gives an empty optional; only a store that can't be
// opened is a failure. The facts let the caller judge the certificate by its names and by whether
// it is self-issued.
SetupResult<std::optional<CertificateFacts>> WindowsTrust::find_certificate(MachineStore store,
                                                                            const Thumbprint& thumbprint) {
  auto opened = layers_.crypt.open_store(store_name(store), true);
  if (!opened) return setup_failure(trust_error_text(fmt::format("cannot open {}", store_text(store)), opened.error()));
  const auto found = layers_.crypt.find_by_sha1(*opened, thumbprint.bytes);
  if (!found) return std::optional<CertificateFacts>{};
  CertificateFacts facts;
  facts.self_issued = layers_.crypt.subject_is_issuer(*found);
  facts.common_name = layers_.crypt.subject_attribute(*found, "2.5.4.3");
  facts.organization = layers_.crypt.subject_attribute(*found, "2.5.4.10");
  return std::optional(facts);
}

// Adds the certificate from its encoded bytes, so no private key reaches the store. The friendly
// name is only a label: failing to set it doesn't fail the call, since the certificate is already
// in place.
SetupResult<void> WindowsTrust::add_certificate(MachineStore store, const SignedCertificate& certificate) {
  auto opened = layers_.crypt.open_store(store_name(store), false);
  if (!opened) return setup_failure(trust_error_text(fmt::format("cannot open {}", store_text(store)), opened.error()));
  auto added = layers_.crypt.add_encoded_certificate(*opened, certificate.der);
  if (!added) {
    return setup_failure(
        trust_error_text(fmt::format("cannot add the certificate to {}", store_text(store)), added.error()));
  }
  (void)layers_.crypt.set_friendly_name(*opened, *added, kFriendlyName);
  return {};
}

SetupResult<void> WindowsTrust::delete_certificate(MachineStore store, const Thumbprint& thumbprint) {
  auto opened = layers_.crypt.open_store(store_name(store), false);
  if (!opened) return setup_failure(trust_error_text(fmt::format("cannot open {}", store_text(store)), opened.error()));
  const auto found = layers_.crypt.find_by_sha1(*opened, thumbprint.bytes);
  // Nothing to delete is success, so a removal that was interrupted can be run again.
  if (!found) return {};
  if (auto deleted = layers_.crypt.delete_certificate(*opened, *found); !deleted) {
    return setup_failure(trust_error_text(
        fmt::format("cannot remove {} from {}", thumbprint.text(), store_text(store)), deleted.error()));
  }
  // Looks the thumbprint up once more, because a delete that reports success doesn't prove that
  // the store no longer shows the certificate. Callers can take success here as absence.
  if (layers_.crypt.find_by_sha1(*opened, thumbprint.bytes)) {
    return setup_failure(fmt::format("{} is still in {}", thumbprint.text(), store_text(store)));
  }
  return {};
}

std::string WindowsTrust::record_location() { return std::string(certificate_record_location); }

// Uses the same value name and place as write_certificate_record; the two must change together, or
// records already written would no longer be found.
SetupResult<std::vector<std::string>> WindowsTrust::read_certificate_record() {
  return read_record_value(layers_, "DriverSigningCertificates", certificate_record_location);
}

SetupResult<void> WindowsTrust::write_certificate_record(std::span<const std::string> strings) {
  return write_record_value(layers_, "DriverSigningCertificates", certificate_record_location, strings);
}

}  // namespace lumaro::windows_setup
