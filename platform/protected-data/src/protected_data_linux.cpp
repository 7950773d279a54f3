/*
 * Seals and opens blobs with one secret key per user, read from disk for each call and wiped
 * afterwards. Both directions find the key through user_key, but only sealing may create it,
 * because a new key could not open an existing blob. Key creation is built for races between
 * processes: a complete temporary file is linked to the final name, and the loser adopts the
 * winner's key. The header and the entropy travel as associated data, so a change to either makes
 * opening fail just as a changed ciphertext does. System call failures are turned into Win32 codes
 * on the way out.
 */
#include "lumaro/platform/protected_data.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lumaro/base/unique_fd.h"

using namespace lumaro::platform::win32;

namespace lumaro::platform::protected_data {

namespace {

// Sealed blob: "LMPD", version 1, a 24-byte nonce, then the ciphertext with its 16-byte tag.
// The first five bytes and the caller's entropy are the associated data.
constexpr std::array<std::uint8_t, 4> BLOB_MAGIC = {'L', 'M', 'P', 'D'};
constexpr std::uint8_t BLOB_VERSION = 1;
// Four magic bytes and the version byte make 5, so the nonce starts at offset 5 and the ciphertext
// at 5 + 24 = 29.
constexpr std::size_t HEADER_LEN = BLOB_MAGIC.size() + 1;
constexpr std::size_t NONCE_LEN = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t TAG_LEN = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t KEY_LEN = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::uint64_t MAX_INPUT_LEN = std::numeric_limits<std::uint32_t>::max();

using Failure = std::unexpected<ProtectedDataError>;

Failure fail(std::uint32_t code) { return Failure(ProtectedDataError{code}); }

std::uint32_t code_of_errno(int e) {
  switch (e) {
    case ENOENT: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ELOOP: return ERROR_ACCESS_DENIED;  // the key file must not be a symbolic link
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENOTDIR: return ERROR_DIRECTORY;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EIO: return ERROR_IO_DEVICE;
    default: return ERROR_INTERNAL_ERROR;
  }
}

// Reads errno, so it must run right after the failed call, before another call can change it.
Failure fail_errno() { return fail(code_of_errno(errno)); }

// The user's key, wiped when it goes out of scope.
struct UserKey {
  std::array<std::uint8_t, KEY_LEN> bytes{};
  UserKey() = default;
  // Copying is barred so that no second copy of the key escapes the wipe in the destructor;
  // functions fill a caller's UserKey by reference.
  UserKey(const UserKey&) = delete;
  UserKey& operator=(const UserKey&) = delete;
  ~UserKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

bool sodium_ready() {
  // sodium_init gives 0 at first success, 1 when already initialised and -1 on failure. The static
  // runs it once, even with several threads, and keeps the answer.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Creates `dir` and every missing ancestor with mode 0700.
std::expected<void, ProtectedDataError> make_dirs(const std::string& dir) {
  // Stops at each slash and at the end: "/a/b" creates "/a" and then "/a/b". Starting at 1 skips
  // the root slash.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    // An existing entry is fine if it is a folder. Trying mkdir first also copes with another
    // process making the same folder at that moment.
    if (errno != EEXIST) return fail_errno();
    struct stat st{};
    if (::stat(prefix.c_str(), &st) != 0) return fail_errno();
    if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
  }
  return {};
}

void sync_dir(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());  // best effort: some file systems refuse it
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, since repeating it could loop without progress.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the key file. Gives false when it does not exist. A key file that another user owns or
// that others may read is refused: the key would no longer be the user's alone.
std::expected<bool, ProtectedDataError> read_key(const std::string& path, UserKey& key) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return false;
    return fail_errno();
  }
  struct stat st{};
  // The checks look at the open descriptor and not the path, so they concern the very file that is
  // read below.
  if (::fstat(fd.get(), &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode)) return fail(ERROR_FILE_CORRUPT);
  // The mask 077 covers all group and other bits: 0600 passes, while 0640 & 077 = 040 is refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return fail(ERROR_ACCESS_DENIED);
  if (st.st_size != static_cast<off_t>(KEY_LEN)) return fail(ERROR_FILE_CORRUPT);
  std::size_t got = 0;
  while (got < KEY_LEN) {
    ssize_t n = ::read(fd.get(), key.bytes.data() + got, KEY_LEN - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno();
    // The file was cut short after fstat reported the full length; a partly filled key must not be
    // used.
    if (n == 0) return fail(ERROR_FILE_CORRUPT);
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes a fresh key to a private temporary file and links it into place, so that the key file
// appears complete or not at all. When another process wins the race, its key is used.
std::expected<void, ProtectedDataError> create_key(const std::string& dir, const std::string& path,
                                                   UserKey& key) {
  if (auto made = make_dirs(dir); !made) return made;
  std::array<std::uint8_t, 8> tag{};
  randombytes_buf(tag.data(), tag.size());
  // The process id and 16 random hex digits keep concurrent creators apart, and O_EXCL below
  // refuses a name that is taken after all.
  std::string tmp = fmt::format("{}/.{}.{}.{:02x}", dir, USER_KEY_FILE_NAME, ::getpid(), fmt::join(tag, ""));

  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail_errno();
  randombytes_buf(key.bytes.data(), key.bytes.size());
  bool written = ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), key.bytes.data(), key.bytes.size()) &&
                 ::fsync(fd.get()) == 0;
  int err = errno;
  written = fd.close() && written;
  if (!written) {
    ::unlink(tmp.c_str());
    return fail(code_of_errno(err));
  }
  // link fails with EEXIST when the key file is there, where rename would replace it and make
  // blobs sealed under the other key unreadable.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    if (err != EEXIST) return fail(code_of_errno(err));
    // Overwrites the key generated above with the one on disk, under the same owner, mode and size
    // checks as any other read.
    auto found = read_key(path, key);
    if (!found) return std::unexpected(found.error());
    if (!*found) return fail(ERROR_FILE_CORRUPT);
    return {};
  }
  ::unlink(tmp.c_str());
  // Syncing the folder helps the new name survive a crash; blobs sealed with this key depend on
  // it.
  sync_dir(dir);
  return {};
}

// Loads the user's key; without `create`, a missing key gives false.
std::expected<bool, ProtectedDataError> user_key(UserKey& key, bool create) {
  std::string dir = user_key_dir();
  if (dir.empty()) return fail(ERROR_PATH_NOT_FOUND);
  std::string path = fmt::format("{}/{}", dir, USER_KEY_FILE_NAME);
  auto found = read_key(path, key);
  // A read error is returned as it is, even with create set: a damaged or refused key file is not
  // replaced, because blobs may still depend on it. Creation follows only when the file does not
  // exist.
  if (!found || *found || !create) return found;
  if (auto made = create_key(dir, path, key); !made) return std::unexpected(made.error());
  return true;
}

std::vector<std::uint8_t> associated_data(base::ByteView header, base::ByteView entropy) {
  // The header has a fixed length of 5, so the point where the entropy begins is unambiguous
  // without a length field.
  std::vector<std::uint8_t> ad(header.begin(), header.end());
  ad.insert(ad.end(), entropy.begin(), entropy.end());
  return ad;
}

}  // namespace

std::string ProtectedDataError::text() const { return win32_error_text(code); }

std::string user_key_dir() {
  // The first variable is taken as given, even when relative; XDG_CONFIG_HOME and HOME count only
  // as absolute paths and are otherwise passed over.
  if (std::string dir = env(USER_KEY_DIR_ENV.data()); !dir.empty()) return dir;
  if (std::string config = env("XDG_CONFIG_HOME"); config.starts_with('/')) return config + "/lumaro";
  std::string home = env("HOME");
  if (!home.starts_with('/')) {
    home.clear();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may answer -1 for no fixed limit, in which case 16384 bytes are used.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw{};
    struct passwd* result = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, and then leaves result null, so both
    // are tested.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
      home = result->pw_dir;
    if (!home.starts_with('/')) return {};
  }
  return home + "/.config/lumaro";
}

std::expected<base::Bytes, ProtectedDataError> protect_data(base::ByteView plain, base::ByteView entropy) {
  if (plain.size() > MAX_INPUT_LEN || entropy.size() > MAX_INPUT_LEN) return fail(ERROR_INVALID_PARAMETER);
  if (!sodium_ready()) return fail(ERROR_INTERNAL_ERROR);
  UserKey key;
  if (auto found = user_key(key, true); !found) return std::unexpected(found.error());

  // Sized exactly, with the ciphertext as long as the input: 10 plain bytes give 5 + 24 + 10 + 16
  // = 55.
  base::Bytes out(HEADER_LEN + NONCE_LEN + plain.size() + TAG_LEN);
  std::copy(BLOB_MAGIC.begin(), BLOB_MAGIC.end(), out.begin());
  out[BLOB_MAGIC.size()] = BLOB_VERSION;
  std::uint8_t* nonce = out.data() + HEADER_LEN;
  // A fresh random nonce per call gives different blobs for equal inputs; at 24 bytes, chance
  // repeats under one key are negligible.
  randombytes_buf(nonce, NONCE_LEN);
  // The header must be filled in before this, since its bytes are copied into the associated data.
  auto ad = associated_data(base::ByteView(out.data(), HEADER_LEN), entropy);
  unsigned long long sealed_len = 0;
  // An empty view may carry a null pointer, so the cipher gets a valid address along with length
  // 0.
  static const std::uint8_t empty = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + HEADER_LEN + NONCE_LEN, &sealed_len,
                                             plain.empty() ? &empty : plain.data(), plain.size(), ad.data(),
                                             ad.size(), nullptr, nonce, key.bytes.data());
  return out;
}

std::expected<base::SecretBytes, ProtectedDataError> unprotect_data(base::ByteView blob, base::ByteView entropy) {
  if (blob.size() > MAX_INPUT_LEN || entropy.size() > MAX_INPUT_LEN) return fail(ERROR_INVALID_PARAMETER);
  // The shortest valid blob, an empty input sealed, has 5 + 24 + 16 = 45 bytes. Testing the length
  // first keeps the header reads here and the subtraction of TAG_LEN below in range.
  if (blob.size() < HEADER_LEN + NONCE_LEN + TAG_LEN ||
      !std::equal(BLOB_MAGIC.begin(), BLOB_MAGIC.end(), blob.begin()) || blob[BLOB_MAGIC.size()] != BLOB_VERSION)
    return fail(ERROR_INVALID_DATA);
  if (!sodium_ready()) return fail(ERROR_INTERNAL_ERROR);
  UserKey key;
  auto found = user_key(key, false);
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail(ERROR_INVALID_DATA);  // sealed under a key this user does not have

  const std::uint8_t* nonce = blob.data() + HEADER_LEN;
  base::ByteView sealed = blob.subspan(HEADER_LEN + NONCE_LEN);
  // A 55-byte blob leaves 26 bytes after header and nonce, and 26 - 16 = 10 plain bytes.
  base::SecretBytes plain(sealed.size() - TAG_LEN);
  std::uint8_t scratch = 0;
  auto ad = associated_data(blob.first(HEADER_LEN), entropy);
  unsigned long long plain_len = 0;
  // The tag is checked over ciphertext, header and entropy together, so a wrong key, a wrong
  // entropy and a damaged blob all give the same error.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.empty() ? &scratch : plain.data(), &plain_len, nullptr,
                                                 sealed.data(), sealed.size(), ad.data(), ad.size(), nonce,
                                                 key.bytes.data()) != 0) {
    return fail(ERROR_INVALID_DATA);  // `plain` is wiped as it goes
  }
  return plain;
}

}  // namespace lumaro::platform::protected_data
