/*
 * Encrypts secret texts and maps with AES-256-GCM for storage, opens them again, and hashes and
 * verifies passwords with bcrypt. The key comes from a file named in the configuration; it is read
 * at the first sealing or opening, after checks on the file and its folder, and then shared under
 * a mutex until it is forgotten. Sealed text is a prefix followed by the base64 of nonce,
 * ciphertext and tag; an empty text stays empty and needs no key. The column codecs at the end
 * seal clear values arriving from rows, JSON or column-set updates, and show a mask in JSON in
 * place of the value. The password functions use no key.
 */
#include "pkg/model/secret.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/config/config.h"
#include "pkg/logging/logging.h"
#include "pkg/utils/json_copy.h"

namespace tunvex::model {
namespace {

constexpr size_t kKeySize = 32;
// Nonce and tag add 28 bytes before base64: a clear text of 5 bytes becomes 33 bytes, which is 44
// characters after the prefix.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Room for the 64 digits and trailing white space; reading stops at this many bytes.
constexpr size_t kKeyFileLimit = 4096;
// bcrypt uses the first 72 bytes of a password and ignores the rest.
constexpr size_t kBcryptMaxPassword = 72;
// Log2 of the rounds for new hashes: 2^10 = 1024. Changing it leaves existing verifiers usable,
// because each carries its own cost.
constexpr unsigned long kBcryptCost = 10;
// The costs (log2 of the rounds) that bcrypt takes; it refuses a verifier
// with any other.
constexpr int kBcryptMinCost = 4;
constexpr int kBcryptMaxCost = 31;

// The key, wiped when dropped.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  // A plain memset on memory about to be freed may be optimised away; OPENSSL_cleanse is not.
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::mutex keyMu;
// Shared, so a caller in the middle of a cipher operation keeps its key when this pointer is
// reset; the bytes are wiped when the last holder lets go.
std::shared_ptr<const Key> loadedKey;  // guarded by keyMu

// Wipes a buffer that held key material when it goes out of scope.
struct Wipe {
  // Borrowed: declare the Wipe after its buffer, so that it runs while the buffer still exists,
  // and do not resize the buffer in between.
  char* p;
  size_t n;
  ~Wipe() { OPENSSL_cleanse(p, n); }
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Masks off the file type bits and keeps the setuid, setgid and sticky bits: 0100640 gives "0640",
// a sticky folder "1777".
std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why a folder that holds a key or a secret is not to be trusted, or "".
std::string folderProblem(const std::filesystem::path& folder) {
  // stat follows symbolic links, so the mode judged is that of the real folder.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return fmt::Sprintf("lies in folder %s, which cannot be examined: %s", folder.string(),
                        std::string(std::strerror(errno)));
  }
  // Another account could put a file of its own in its place.
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    // Mode 0777 ends here, while 1777, as on /tmp, passes: the sticky bit keeps other accounts
    // from renaming or deleting a file that is not theirs.
    return fmt::Sprintf("lies in folder %s, which others may write (mode %s)", folder.string(), modeText(st.st_mode));
  }
  return std::string();
}

// A bare file name such as "key.hex" has an empty parent path, which stat would refuse, so the
// current folder stands for it.
std::filesystem::path folderOf(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// Errors name the configuration key and the file, never the content.
Result<std::shared_ptr<const Key>> readKeyFile(const std::string& path) {
  const std::string setting = kSecretKeyFileSetting;
  // Without blocking: a FIFO or a device would wait in open for a partner
  // or a carrier; the regular-file check below refuses them.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return logging::Errorf("%s: open secret key file %s failed: %s", setting, path, std::string(std::strerror(errno)));
  }
  // Closes the descriptor on each return below, the failures included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Taken from the open descriptor, not the path, so type, mode and owner belong to the very file
  // that is read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    return logging::Errorf("%s: stat secret key file %s failed: %s", setting, path, std::string(std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return logging::Errorf("%s: secret key file %s is not a regular file", setting, path);
  if (std::string problem = SecretFileProblem(st, path); !problem.empty()) {
    return logging::Errorf("%s: secret key file %s %s", setting, path, problem);
  }
  char buf[kKeyFileLimit];
  Wipe wipe{buf, sizeof buf};
  size_t got = 0;
  // A read may deliver less than asked for or be interrupted by a signal, so it repeats until end
  // of file or a full buffer.
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return logging::Errorf("%s: read secret key file %s failed: %s", setting, path,
                             std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Editors and echo leave a newline at the end. White space before or between the digits is not
  // removed and fails the checks below.
  while (got > 0 && (buf[got - 1] == '\n' || buf[got - 1] == '\r' || buf[got - 1] == ' ' || buf[got - 1] == '\t')) {
    --got;
  }
  if (got != 2 * kKeySize) {
    return logging::Errorf("%s: secret key file %s must hold exactly 64 hexadecimal digits", setting, path);
  }
  auto key = std::make_shared<Key>();
  // Two digits make one byte, the high half first: "a7" gives 10 * 16 + 7 = 167.
  for (size_t i = 0; i < kKeySize; ++i) {
    int hi = hexValue(buf[2 * i]);
    int lo = hexValue(buf[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return logging::Errorf("%s: secret key file %s must hold exactly 64 hexadecimal digits", setting, path);
    }
    key->bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return std::shared_ptr<const Key>(std::move(key));
}

// The key, read at the first use; a failure is not remembered, so a key
// file put in place later is found.
Result<std::shared_ptr<const Key>> currentKey() {
  // Held while the file is read, so threads that need the key at the same moment load it once.
  // Nothing called below may take keyMu again.
  std::lock_guard lock(keyMu);
  if (loadedKey) return loadedKey;
  const config::ConfigTree* cfg = config::Config();
  // Without a loaded configuration the path is empty, which gives the same error as a missing
  // setting.
  std::string path = cfg ? cfg->UString(kSecretKeyFileSetting) : std::string();
  if (path.empty()) {
    return logging::Errorf("no secret key: configuration key %s names no key file", std::string(kSecretKeyFileSetting));
  }
  Result<std::shared_ptr<const Key>> key = readKeyFile(path);
  if (key.err) return key.err;
  loadedKey = key.value;
  return key.value;
}

struct CtxFree {
  // Freeing the context also clears the key schedule it holds.
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string base64(const std::string& raw) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends; the resize drops it. For 28 bytes that is 40 + 1.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(raw), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Strict standard base64: the alphabet, padding only at the end.
std::optional<std::string> unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // The length is a multiple of 4 and not 0 here, so the last but one character exists.
  size_t pad = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
  // Checked by hand because EVP_DecodeBlock tolerates white space around the text. An '=' ahead of
  // the final padding is refused here too.
  for (size_t i = 0; i < text.size() - pad; ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(text), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" yields 3, and taking off the padding of 2
  // leaves the 1 real byte.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

Error cipherFailure(const char* what) { return logging::Errorf("secret %s failed in the cipher library", what); }

}  // namespace

// Returns the end of a sentence whose start, naming the file, the caller supplies, or an empty
// text if no rule is broken. The first problem found wins: mode, owner, then folders. Reading by
// the group is allowed, so 0640 passes while 0660 and 0644 do not. The caller must pass the stat
// of the file at path.
std::string SecretFileProblem(const struct ::stat& st, const std::string& path) {
  if ((st.st_mode & S_IRWXO) != 0) return "must not be accessible by others (mode " + modeText(st.st_mode) + ")";
  if ((st.st_mode & S_IWGRP) != 0) return "must not be writable by its group (mode " + modeText(st.st_mode) + ")";
  const uid_t self = ::geteuid();
  if (st.st_uid != self && st.st_uid != 0) {
    return fmt::Sprintf("must be owned by this process's user (uid %d) or root, not by uid %d",
                        static_cast<int64_t>(self), static_cast<int64_t>(st.st_uid));
  }
  const std::filesystem::path folder = folderOf(path);
  if (std::string problem = folderProblem(folder); !problem.empty()) return problem;
  std::error_code ec;
  // If path is a symbolic link, the folder of the real file matters as well: whoever can write
  // there can swap the file, whatever the folder of the link allows.
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (!ec) {
    const std::filesystem::path targetFolder = folderOf(target);
    std::error_code same;
    // Compares the folders themselves, not their spelling, so one folder is not examined twice. If
    // the comparison fails, the target's folder is examined anyway.
    if (!std::filesystem::equivalent(targetFolder, folder, same) || same) return folderProblem(targetFolder);
  }
  return std::string();
}

// Judges the form alone, without the key: the prefix, strict base64, and room for at least nonce
// and tag (28 bytes). A text that passes may still fail to open.
bool IsSealed(std::string_view stored) {
  if (stored.substr(0, kSealedPrefix.size()) != kSealedPrefix) return false;
  std::optional<std::string> raw = unbase64(stored.substr(kSealedPrefix.size()));
  return raw && raw->size() >= kNonceSize + kTagSize;
}

Result<std::string> SealText(std::string_view clear) {
  if (clear.empty()) return std::string();
  Result<std::shared_ptr<const Key>> key = currentKey();
  if (key.err) return key.err;
  // Layout: nonce, ciphertext, tag. GCM ciphertext is as long as the clear text, so no padding is
  // needed.
  std::string raw(kNonceSize + clear.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(raw.data());
  auto* body = nonce + kNonceSize;
  // A fresh nonce for each sealing: repeating one under the same key breaks GCM. It also makes two
  // sealings of one text differ, so stored forms cannot be compared for equality.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return cipherFailure("nonce");
  // The order of the calls below matters: the cipher is chosen first, then the nonce length, and
  // only then are key and nonce given. The update without an output buffer feeds the prefix as
  // authenticated data. The next one sets len to the length of the body, and the tag can be
  // fetched only after the final call.
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fin = 0;
  // The prefix is authenticated too, so the version cannot be swapped.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.value->bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytesOf(kSealedPrefix), static_cast<int>(kSealedPrefix.size())) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, bytesOf(clear), static_cast<int>(clear.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), body + clear.size()) != 1) {
    return cipherFailure("encryption");
  }
  return std::string(kSealedPrefix) + base64(raw);
}

Result<std::string> OpenText(std::string_view stored) {
  if (stored.empty()) return std::string();
  if (!IsSealed(stored)) return logging::Errorf("stored secret is not in the protected form");
  std::optional<std::string> raw = unbase64(stored.substr(kSealedPrefix.size()));
  // Guards the subtraction below, which would wrap around for fewer than 28 bytes.
  if (!raw || raw->size() < kNonceSize + kTagSize) return logging::Errorf("stored secret is malformed");
  Result<std::shared_ptr<const Key>> key = currentKey();
  if (key.err) return key.err;
  // What remains is the ciphertext: 33 bytes leave 33 - 12 - 16 = 5.
  size_t n = raw->size() - kNonceSize - kTagSize;
  auto* nonce = reinterpret_cast<unsigned char*>(raw->data());
  auto* body = nonce + kNonceSize;
  std::string clear(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(clear.data());
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fin = 0;
  // Mirrors the calls in SealText, with the same prefix as authenticated data. The expected tag is
  // handed over before the final call, which does the comparing.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.value->bytes.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(kSealedPrefix), static_cast<int>(kSealedPrefix.size())) !=
          1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), body + n) != 1) {
    return cipherFailure("decryption");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) != 1) {
    // The update has already written decrypted bytes, but they are unproven until the tag matches,
    // so they are wiped instead of returned.
    OPENSSL_cleanse(clear.data(), clear.size());
    return logging::Errorf("stored secret does not match the secret key (changed, or made with another key)");
  }
  return clear;
}

// The next sealing or opening reads the configuration and the key file again. If the file then
// holds another key, values sealed before no longer open.
void ForgetSecretKey() {
  std::lock_guard lock(keyMu);
  loadedKey.reset();
}

Result<Secret> Secret::Seal(std::string_view clear) {
  Secret s;
  if (Error err = s.Set(clear)) return err;
  return s;
}

// On failure the secret keeps its former value. An empty clear text empties it.
Error Secret::Set(std::string_view clear) {
  // Sealing a stored form again would make its ciphertext the clear value.
  if (IsSealed(clear)) return logging::Errorf("a protected value was given where a clear value belongs");
  Result<std::string> sealed = SealText(clear);
  if (sealed.err) return sealed.err;
  stored_ = std::move(sealed.value);
  return Error();
}

Result<std::string> Secret::Reveal() const { return OpenText(stored_); }

Result<SealedJSONMap> SealedJSONMap::Seal(const JSONMap& clear) {
  SealedJSONMap m;
  if (Error err = m.Set(clear)) return err;
  return m;
}

Error SealedJSONMap::Set(const JSONMap& clear) {
  // A nil map becomes the empty stored form, without a key; any other map, even one without
  // entries, is sealed as JSON text.
  if (clear.IsNil()) {
    sealed_.Clear();
    return Error();
  }
  db::Json j;
  db::ColumnCodec<JSONMap>::ToJson(clear, j);
  // Sealed as a JSON writer gives it, invalid UTF-8 would come back as U+FFFD.
  if (const char* why = db::internal::JsonRefusal(j)) return logging::Errorf("the map %s", std::string(why));
  std::string text = db::DumpJson(j);
  Error err = sealed_.Set(text);
  // Wiped before err is returned, so the clear JSON is gone whether or not sealing succeeded.
  OPENSSL_cleanse(text.data(), text.size());
  return err;
}

Result<JSONMap> SealedJSONMap::Reveal() const {
  JSONMap out;
  if (sealed_.Empty()) return out;
  Result<std::string> text = sealed_.Reveal();
  if (text.err) return text.err;
  Error err = internal::NilableJson<JSONMap>::Decode(out, text.value);
  OPENSSL_cleanse(text.value.data(), text.value.size());
  // A fixed message replaces the decoder's error, so no piece of the clear text can get into it.
  if (err) return logging::Errorf("stored map is not a JSON map of texts");
  return out;
}

// Refuses what bcrypt would cut silently: past 72 bytes, two passwords with the same beginning
// would share a hash, and crypt_r stops at a NUL, so "ab", NUL, "cd" would hash as "ab". The limit
// counts bytes, so 24 characters of three UTF-8 bytes each reach it.
Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kBcryptMaxPassword) return logging::Errorf("password is longer than 72 bytes");
  if (password.find('\0') != std::string_view::npos) return logging::Errorf("password holds a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Given no random bytes, the library takes the salt from the system's random source.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return logging::Errorf("bcrypt setting failed: %s", std::string(std::strerror(errno)));
  }
  // crypt_data is tens of kilobytes, hence the heap; make_unique also zeroes it, as crypt_r
  // expects before its first use.
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  Wipe wipe{phrase.data(), phrase.size()};
  const char* hashed = crypt_r(phrase.c_str(), setting, data.get());
  // Failure shows as null or as a text starting with '*'. The result points into data, so it is
  // copied before data is wiped.
  std::string out = hashed != nullptr && hashed[0] != '*' ? std::string(hashed) : std::string();
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  if (out.empty()) return logging::Errorf("bcrypt hashing failed");
  return out;
}

// Tests the form only, which is 7 + 53 = 60 characters. Variants a, b and y pass, and the two cost
// digits must lie in range: "$2b$03$" is refused, "$2b$12$" accepted.
bool IsPasswordHash(std::string_view text) {
  // "$2b$10$" then 53 characters of bcrypt's base64 alphabet.
  if (text.size() != 60 || text[0] != '$' || text[1] != '2' || text[3] != '$' || text[6] != '$') return false;
  if (text[2] != 'a' && text[2] != 'b' && text[2] != 'y') return false;
  if (text[4] < '0' || text[4] > '9' || text[5] < '0' || text[5] > '9') return false;
  const int cost = (text[4] - '0') * 10 + (text[5] - '0');
  if (cost < kBcryptMinCost || cost > kBcryptMaxCost) return false;
  for (char c : text.substr(7)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Returns false for a wrong password and also for input that cannot be checked: a malformed
// verifier, or a password that HashPassword would have refused.
bool VerifyPassword(std::string_view password, std::string_view verifier) {
  if (!IsPasswordHash(verifier) || password.size() > kBcryptMaxPassword ||
      password.find('\0') != std::string_view::npos) {
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  Wipe wipe{phrase.data(), phrase.size()};
  std::string setting(verifier);
  // The verifier serves as the setting: crypt_r takes variant, cost and salt from its start and
  // ignores the hash after them.
  const char* hashed = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  // The length test comes first, so a short failure text such as "*0" is not read past its end.
  // CRYPTO_memcmp takes the same time wherever the first difference lies. The comparison must
  // precede the wipe, as hashed points into data.
  bool same = hashed != nullptr && std::strlen(hashed) == verifier.size() &&
              CRYPTO_memcmp(hashed, verifier.data(), verifier.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return same;
}

}  // namespace tunvex::model

namespace tunvex::db {
namespace {

// Records a decoding failure of a protected value without the value: a
// type error names the field and the JSON kind only (a number's text could
// be the secret itself).
void failHidingValue(DecodeState& st, const Error& err) {
  const auto* typeErr = err.As<utils::CopyTypeError>();
  if (typeErr == nullptr) return st.Fail(err);
  const std::string& value = typeErr->value();
  // Keeps the text up to the first space: "number 12345" becomes "number". Without a space the
  // whole text stays.
  st.Fail(Error(
      std::make_shared<utils::CopyTypeError>(value.substr(0, value.find(' ')), typeErr->type(), typeErr->field())));
}

// Builds the type error in a scratch state first, so the caller's state receives just the
// shortened form.
void failHidingValue(DecodeState& st, const Json& in, std::string_view type) {
  DecodeState typeErr;
  typeErr.Fail(in, type);
  failHidingValue(st, typeErr.first());
}

}  // namespace

// An empty or sealed cell is taken as it stands, without the key. Other text counts as clear and
// is sealed in memory; the row itself is not rewritten here. Such a read fails when no key can be
// loaded.
Error ColumnCodec<model::Secret>::Read(model::Secret& v, const Cell& c) {
  if (c.data.empty() || model::IsSealed(c.data)) {
    v = model::Secret::FromStored(std::string(c.data));
    return Error();
  }
  Result<std::string> sealed = model::SealText(c.data);
  if (sealed.err) return sealed.err;
  v = model::Secret::FromStored(std::move(sealed.value));
  return Error();
}

// Follows the rules for a single secret. Clear text that is not a JSON map is sealed all the same
// and fails later, in Reveal.
Error ColumnCodec<model::SealedJSONMap>::Read(model::SealedJSONMap& v, const Cell& c) {
  model::Secret inner;
  if (Error err = ColumnCodec<model::Secret>::Read(inner, c)) return err;
  v = model::SealedJSONMap::FromStored(inner.Stored());
  return Error();
}

void ColumnCodec<model::SealedJSONMap>::ToJson(const model::SealedJSONMap& v, Json& out) {
  if (v.Empty()) {
    out = nullptr;
    return;
  }
  out = std::string(model::kSecretMask);
}

void ColumnCodec<model::SealedJSONMap>::FromJson(model::SealedJSONMap& v, const Json& in, DecodeState& st) {
  if (in.is_null()) {
    v.Clear();
    return;
  }
  // The mask that ToJson gave out means "unchanged", so a record shown and sent back keeps its
  // map. This works only if v already holds the stored value.
  if (in.is_string() && in.get_ref<const std::string&>() == model::kSecretMask) return;
  if (!in.is_object()) return failHidingValue(st, in, kTypeName);
  model::JSONMap clear;
  // Decoded into a state of its own, because an error put straight into st could carry the value.
  DecodeState inner;
  ColumnCodec<model::JSONMap>::FromJson(clear, in, inner);
  if (inner.first()) return failHidingValue(st, inner.first());
  if (Error err = v.Set(clear)) st.Fail(err);
}

Error ColumnCodec<model::Secret>::ProtectSetValue(Param& value) {
  if (value.null || value.text.empty()) return Error();
  value.masked = true;
  if (model::IsSealed(value.text)) return Error();
  Result<std::string> sealed = model::SealText(value.text);
  // Wiped before the error check, so the parameter does not keep the clear text when sealing
  // fails.
  OPENSSL_cleanse(value.text.data(), value.text.size());
  if (sealed.err) return sealed.err;
  value.SetText(sealed.value);
  // Set again after SetText, so the mark holds whatever SetText does to it.
  value.masked = true;
  return Error();
}

// Clear text is parsed and sealed again through SealedJSONMap::Set, so a column-set update stores
// the form a saved record would.
Error ColumnCodec<model::SealedJSONMap>::ProtectSetValue(Param& value) {
  if (value.null || value.text.empty()) return Error();
  value.masked = true;
  if (value.refused != nullptr || model::IsSealed(value.text)) return Error();  // a refusal is reported unsealed
  model::JSONMap clear;
  Error bad = model::internal::NilableJson<model::JSONMap>::Decode(clear, value.text);
  OPENSSL_cleanse(value.text.data(), value.text.size());
  if (bad) return logging::Errorf("the value is neither protected nor a JSON map of texts");
  model::SealedJSONMap sealed;
  if (Error err = sealed.Set(clear)) return err;
  value.SetText(sealed.Stored());
  value.masked = true;
  return Error();
}

// An empty secret shows as "", where an empty sealed map shows as null; a reader can tell that a
// value is set without seeing it.
void ColumnCodec<model::Secret>::ToJson(const model::Secret& v, Json& out) {
  out = v.Empty() ? std::string() : std::string(model::kSecretMask);
}

void ColumnCodec<model::Secret>::FromJson(model::Secret& v, const Json& in, DecodeState& st) {
  if (in.is_null()) {
    v.Clear();
    return;
  }
  if (!in.is_string()) return failHidingValue(st, in, kTypeName);
  const std::string& text = in.get_ref<const std::string&>();
  // The mask leaves the secret as it is, so the mask's own text cannot be set as a secret through
  // JSON.
  if (text == model::kSecretMask) return;
  // Set refuses text already in the sealed form, so JSON input cannot plant a stored value.
  if (Error err = v.Set(text)) st.Fail(err);
}

}  // namespace tunvex::db
