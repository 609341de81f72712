// Protected secret columns: values of outside services that the manager must
// use (passwords of backup servers, SNMP credentials, access secrets) are
// kept encrypted in the database, and passwords that the manager only
// verifies are kept as a one-way hash.
//
//   struct SysBackupServer : ModelBase {
//     model::Secret PassWord;                 // descriptor: .Type = "varchar(512)"
//   };
//   if (Error err = rec.PassWord.Set(clear)) return err;     // encrypted at once
//   ...
//   Result<std::string> pw = rec.PassWord.Reveal();          // only where it is used
//
//   Result<std::string> verifier = model::HashPassword(clear);   // bcrypt
//   bool ok = model::VerifyPassword(candidate, verifier.value);
//
// A Secret never holds its clear value: Set encrypts it (AES-256-GCM with a
// fresh random nonce per value) and keeps only the stored form, so the bound
// statement value and any copy of the record carry ciphertext, and the SQL
// trace shows kSecretMask in its place. Its JSON form is kSecretMask (or ""
// when no secret is set).
//
// The stored form is versioned: kSealedPrefix, then the base64 of nonce,
// ciphertext and tag. A value of n bytes takes 10 + 4*ceil((n+28)/3)
// characters, so protected columns are wider than the clear value needs.
//
// The key is read at the first use from the file named by the configuration
// key kSecretKeyFileSetting (64 hexadecimal digits; SecretFileProblem
// tells what the file, its owner and its folder must be). There is no built-in key and no clear-text
// fallback: without a usable key, Set and Reveal fail with an error that
// says why.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/db/column.h"
#include "pkg/model/encodings.h"

namespace tunvex::model {

// The configuration key that names the key file.
inline constexpr const char* kSecretKeyFileSetting = "security.secret_key_file";
// The start of every stored (encrypted) value: scheme and version.
inline constexpr std::string_view kSealedPrefix = "aesgcm:v1:";
// What the JSON form shows for a secret that is set (the SQL trace shows
// the same in place of a protected value).
inline constexpr std::string_view kSecretMask = db::kMaskedValue;

// Whether a stored text is in the encrypted form.
bool IsSealed(std::string_view stored);

// Encrypts a clear value into its stored form. The empty value stays empty.
Result<std::string> SealText(std::string_view clear);
// Decrypts a stored value; fails for a value that is not in the encrypted
// form, was changed, or was made with another key. The empty value stays
// empty.
Result<std::string> OpenText(std::string_view stored);

// Why a file that holds a key or a secret (fstat of the open file in st,
// opened by path) is not to be trusted, or "" when it is: others may not
// access it, its group may not write it, it is owned by this process's
// user or by root, and the folder that holds it (and, for a path through a
// link, the folder of the file it leads to) is one that others may not
// write, unless it has the sticky bit. The reason names the mode, the
// owner or the folder, never the content.
std::string SecretFileProblem(const struct ::stat& st, const std::string& path);

// Drops the loaded key; the next use reads the configuration and the key
// file again (after the key file was replaced, and in tests).
void ForgetSecretKey();

// One protected value of a record.
class Secret {
 public:
  Secret() = default;

  // A secret holding the encryption of clear.
  static Result<Secret> Seal(std::string_view clear);
  // A secret in its stored form, as a column holds it.
  static Secret FromStored(std::string stored) {
    Secret s;
    s.stored_ = std::move(stored);
    return s;
  }

  // Replaces the value by the encryption of clear; on failure the secret
  // is unchanged. The empty value needs no key. A text in the stored form
  // (IsSealed) is refused: it is no clear value.
  Error Set(std::string_view clear);
  // The clear value.
  Result<std::string> Reveal() const;

  bool Empty() const { return stored_.empty(); }
  void Clear() { stored_.clear(); }
  // The stored form (ciphertext), never the clear value.
  const std::string& Stored() const { return stored_; }

  friend bool operator==(const Secret&, const Secret&) = default;

 private:
  std::string stored_;
};

// A map of texts protected whole (the access credentials of a platform):
// the column holds the sealed JSON text of the map, the JSON form of the
// record shows kSecretMask (null when no map is set), and the map comes
// back only from Reveal.
//
//   if (Error err = rec.AccessInfo.Set(model::JSONMap{{"user", "u"}, {"key", k}})) return err;
//   Result<model::JSONMap> info = rec.AccessInfo.Reveal();    // only where it is used
//
// A JSON object given to the record's JSON decoding (a request, a seed row)
// is sealed at once; the mask given back leaves the value unchanged.
class SealedJSONMap {
 public:
  SealedJSONMap() = default;

  static Result<SealedJSONMap> Seal(const JSONMap& clear);
  static SealedJSONMap FromStored(std::string stored) {
    SealedJSONMap m;
    m.sealed_ = Secret::FromStored(std::move(stored));
    return m;
  }

  // Replaces the value by the encryption of the map's JSON text; on
  // failure the value is unchanged. A nil map clears the value; an empty
  // (present) map is kept as such. A map holding invalid UTF-8 is refused
  // (its JSON text would carry U+FFFD instead).
  Error Set(const JSONMap& clear);
  // The map; nil when no value is set.
  Result<JSONMap> Reveal() const;

  bool Empty() const { return sealed_.Empty(); }
  void Clear() { sealed_.Clear(); }
  // The stored form (ciphertext), never the clear value.
  const std::string& Stored() const { return sealed_.Stored(); }

  friend bool operator==(const SealedJSONMap&, const SealedJSONMap&) = default;

 private:
  Secret sealed_;
};

// A bcrypt verifier ("$2b$", cost 10) of a password that the manager only
// verifies. Fails for passwords longer than bcrypt's 72 bytes or holding a
// NUL byte, which bcrypt would silently cut.
Result<std::string> HashPassword(std::string_view password);
// Whether password matches a verifier made by HashPassword (or any bcrypt
// verifier); false for a malformed verifier.
bool VerifyPassword(std::string_view password, std::string_view verifier);
// Whether a text has the form of a bcrypt verifier: "$2a$", "$2b$" or
// "$2y$", a cost of 04 to 31 (the costs bcrypt takes), "$" and 53
// characters of bcrypt's base64 alphabet.
bool IsPasswordHash(std::string_view text);

}  // namespace tunvex::model

namespace tunvex::db {

// A Secret column binds and reads its stored form only; the SQL trace shows
// the mask in place of a bound value (Param::masked).
template <>
struct ColumnCodec<model::Secret> {
  static constexpr std::string_view kTypeName = "model.Secret";
  static constexpr bool kProtected = true;
  static std::string SqlType() { return "text"; }
  static void Write(const model::Secret& v, Param& out) {
    out.SetText(v.Stored());
    out.masked = !v.Empty();
  }
  // Takes the stored form. A clear value left by an earlier version is
  // encrypted as it is read, so it never travels on in clear; without a
  // usable key that read fails.
  static Error Read(model::Secret& v, const Cell& c);
  static bool IsZero(const model::Secret& v) { return v.Empty(); }
  // kSecretMask, or "" when empty.
  static void ToJson(const model::Secret& v, Json& out);
  // A text is a clear value and is encrypted (a failure, or a text in the
  // stored form, is recorded and the secret kept); kSecretMask leaves the
  // secret unchanged; "" and null clear it. Any other JSON value is a type
  // error that names the JSON kind only, never the value.
  static void FromJson(model::Secret& v, const Json& in, DecodeState& st);
  // A value bound by a column-set update: a clear text is encrypted before
  // it is bound (db::Set("password", clear)); a stored form is kept. Either
  // is masked in the SQL trace.
  static Error ProtectSetValue(Param& value);
};

// A SealedJSONMap column: text holding the stored form, like a Secret.
template <>
struct ColumnCodec<model::SealedJSONMap> {
  static constexpr std::string_view kTypeName = "model.SealedJSONMap";
  static constexpr bool kProtected = true;
  static std::string SqlType() { return "text"; }
  static void Write(const model::SealedJSONMap& v, Param& out) {
    out.SetText(v.Stored());
    out.masked = !v.Empty();
  }
  // Takes the stored form; a clear JSON text left by an earlier version is
  // encrypted as it is read (without a usable key that read fails).
  static Error Read(model::SealedJSONMap& v, const Cell& c);
  static bool IsZero(const model::SealedJSONMap& v) { return v.Empty(); }
  // kSecretMask, or null when empty.
  static void ToJson(const model::SealedJSONMap& v, Json& out);
  // An object is a clear map and is encrypted (a failure is recorded and
  // the value kept); kSecretMask leaves the value unchanged; null clears
  // it; anything else is a type error. Type errors (of the map's members
  // too) name the JSON kind only, never the value.
  static void FromJson(model::SealedJSONMap& v, const Json& in, DecodeState& st);
  // A value bound by a column-set update: a clear JSON map text is
  // encrypted before it is bound; a stored form is kept; any other text is
  // refused. Masked in the SQL trace.
  static Error ProtectSetValue(Param& value);
};

}  // namespace tunvex::db
