/*
 * Sends each log record as a mail of its own through libcurl. Write reads the CA certificates if
 * folders are configured, builds the message and has sendMail run the whole SMTP session before it
 * returns. A session that times out starts a pause, kept in timeoutErr_, nextMail_ and backoff_
 * between calls; until it ends, Write returns the stored error at once, so a dead server does not
 * hold up each record for the full timeout.
 */
#include "pkg/logging/smtp_writer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "pkg/base/dynlib.h"
#include "pkg/base/fmt.h"

namespace tunvex::logging {
namespace {

// Goes into the path of the URL, which libcurl uses as the name it gives in EHLO or HELO.
constexpr std::string_view kHeloName = "localhost";
constexpr std::string_view kPemSuffix = ".pem";

// libcurl is loaded on the first mail, not at program start: it pulls in
// some thirty libraries (TLS, Kerberos, LDAP, IDN) that a command which
// never sends mail would otherwise map and relocate on every run.
struct curlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  // A variadic function converts nothing, so each value must be passed in the very type curl
  // reads: long as 1L, sizes as curl_off_t.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

Result<curlApi> openCurl(const char* file) {
  dynlib::Library lib("libcurl", file);
  curlApi a{};
  lib.Resolve("curl_global_init", a.global_init);
  lib.Resolve("curl_easy_init", a.easy_init);
  lib.Resolve("curl_easy_setopt", a.easy_setopt);
  lib.Resolve("curl_easy_perform", a.easy_perform);
  lib.Resolve("curl_easy_cleanup", a.easy_cleanup);
  lib.Resolve("curl_easy_strerror", a.easy_strerror);
  lib.Resolve("curl_slist_append", a.slist_append);
  lib.Resolve("curl_slist_free_all", a.slist_free_all);
  Result<curlApi> kept = lib.Keep(a);
  // Has to run before the first easy handle is made; doing it as part of loading puts it ahead of
  // sendMail's use of the functions.
  if (!kept.err) kept.value.global_init(CURL_GLOBAL_DEFAULT);
  return kept;
}

Result<const curlApi*> loadCurl() {
  // Allocated and not deleted, so it is not destroyed at exit while a late mail may still need it.
  // The initialisation of a local static is thread-safe.
  static auto* const once = new dynlib::Once<curlApi>(&openCurl, "libcurl.so.4");  // read until exit
  return once->Get();
}

// Lines end with CRLF on the wire: a bare LF becomes CRLF (curl escapes
// leading dots and ends the data).
std::string toWire(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 2);
  char prev = 0;
  for (char c : message) {
    // Looking at the byte before keeps an existing CRLF as it is: "a\nb\r\n" becomes "a\r\nb\r\n".
    if (c == '\n' && prev != '\r') out += '\r';
    out += c;
    prev = c;
  }
  return out;
}

std::string bracketed(const std::string& host) {
  // An IPv6 address such as "::1" needs brackets in a URL, or its colons would be read as the
  // start of the port. One already in brackets is left alone.
  if (host.find(':') != std::string::npos && (host.empty() || host.front() != '[')) return "[" + host + "]";
  return host;
}

// The ".pem" regular files of dir (full paths, by name).
Result<std::vector<std::string>> pemFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return tunvex::Error(std::make_shared<cannotOpenFileError>("Cannot open directory " + dir));
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // The size is tested first, since the subtraction after it would wrap around for a shorter
    // name.
    if (name.size() < kPemSuffix.size() ||
        name.compare(name.size() - kPemSuffix.size(), kPemSuffix.size(), kPemSuffix) != 0) {
      continue;
    }
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is passed over even when it leads to a
    // regular file.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(std::move(path));
  }
  ::closedir(d);
  // readdir has no fixed order; sorting makes the bundle, and the file named in an error, the same
  // on each run.
  std::sort(out.begin(), out.end());
  return out;
}

int countCertificates(const std::string& pem) {
  // The BIO reads the string in place without a copy, so pem must stay unchanged until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int n = 0;
  // Ends at the first failure, be it the end of the data or a broken block, so certificates behind
  // a broken one are not counted. The caller only asks whether there are any.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++n;
    X509_free(cert);
  }
  BIO_free(bio);
  // The read that ends the loop leaves an error in OpenSSL's queue for this thread, where a later
  // call could take it for its own.
  ERR_clear_error();
  return n;
}

// How far the message has been handed to curl. It only views the text, which must outlive the
// transfer.
struct upload {
  std::string_view data;
  size_t offset = 0;
};

// Called by curl until it returns 0, the end of the data. With 40000 bytes and a buffer of 16384
// the calls return 16384, 16384, 7232 and then 0.
size_t readUpload(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* u = static_cast<upload*>(userdata);
  size_t n = std::min(size * nitems, u->data.size() - u->offset);
  std::memcpy(buffer, u->data.data() + u->offset, n);
  u->offset += n;
  return n;
}

struct curlHandle {
  // Must stay declared before h: members are initialised in the order of declaration, and h is
  // made through api.
  const curlApi& api;
  CURL* h = api.easy_init();
  curl_slist* rcpt = nullptr;
  curl_slist* connectTo = nullptr;
  explicit curlHandle(const curlApi& a) : api(a) {}
  // A copy would free the same handle and lists twice.
  curlHandle(const curlHandle&) = delete;
  curlHandle& operator=(const curlHandle&) = delete;
  ~curlHandle() {
    // curl keeps pointers to these lists and does not copy them, so they are freed here, after the
    // transfer, and not sooner. A null list is accepted.
    api.slist_free_all(rcpt);
    api.slist_free_all(connectTo);
    if (h != nullptr) api.easy_cleanup(h);
  }
};

}  // namespace

// Decides from the text alone, without a name lookup, whether sendMail may pass credentials
// without TLS. Any other name counts as remote, even if it resolves to this machine.
bool isLoopbackHost(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (h == "localhost") return true;
  in_addr a4{};
  // The whole IPv4 block whose first byte is 127 is loopback; ntohl puts that byte on top for the
  // shift.
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// hostName and hostPort are copied, not moved, because several members are built from them.
smtpWriter::smtpWriter(std::string senderAddress, std::string senderName, std::vector<std::string> recipientAddresses,
                       std::string hostName, std::string hostPort, std::string userName, std::string password,
                       std::optional<std::vector<std::string>> caCertDirPaths, std::string subject,
                       std::vector<std::string> mailHeaders)
    : auth{"", std::move(userName), std::move(password), hostName},
      hostName(hostName),
      hostPort(hostPort),
      hostNameWithPort(hostName + ":" + hostPort),
      senderAddress(std::move(senderAddress)),
      senderName(std::move(senderName)),
      recipientAddresses(std::move(recipientAddresses)),
      caCertDirPaths(std::move(caCertDirPaths)),
      mailHeaders(std::move(mailHeaders)),
      subject(std::move(subject)) {}

std::string smtpWriter::prepareMessage(std::string_view record) const {
  std::string out = fmt::Sprintf("From: %s <%s>\nSubject: %s\n", senderName, senderAddress, subject);
  for (const std::string& h : mailHeaders) out += h + "\n";
  // The empty line ends the headers, so configured headers must come before it and the record
  // after it. Line ends are still bare LF here; toWire changes them on sending.
  out += "\n";
  out += record;
  return out;
}

// Joins the certificates of all folders into one PEM text. One unreadable file fails the whole,
// and so does a result without a certificate, so a wrong folder shows up as an error here and not
// as a failed handshake.
Result<std::string> smtpWriter::getTLSConfig() const {
  if (!caCertDirPaths || caCertDirPaths->empty()) return NewError("invalid PEM file paths");
  std::string pem;
  for (const std::string& dir : *caCertDirPaths) {
    Result<std::vector<std::string>> files = pemFiles(dir);
    if (!files.ok()) return files.err;
    for (const std::string& path : files.value) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream content;
      if (in) content << in.rdbuf();
      if (!in || in.bad()) return fmt::Errorf("cannot read file: %s: %s", path, std::strerror(errno));
      pem += content.str();
      // Without this newline the END line of one file and the BEGIN line of the next would run
      // together and neither would parse.
      if (!pem.empty() && pem.back() != '\n') pem += '\n';
    }
  }
  if (countCertificates(pem) == 0) return NewError("invalid PEM content");
  return pem;
}

tunvex::Error smtpWriter::sendMail(const std::string& message, const std::optional<std::string>& rootCAs,
                                   bool& timedOut) const {
  timedOut = false;
  Result<const curlApi*> curl = loadCurl();
  if (curl.err) return NewError("smtp " + hostNameWithPort + ": " + curl.err.Text());
  const curlApi& api = *curl.value;
  curlHandle c(api);
  if (c.h == nullptr) return NewError("smtp: cannot start a session");
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url = "smtp://" + bracketed(hostName) + ":" + hostPort + "/" + std::string(kHeloName);
  // Either one alone counts, so a password without a user name also demands TLS on a remote host.
  const bool hasCredentials = !auth.username.empty() || !auth.password.empty();
  // Credentials leave the host only inside TLS.
  const bool requireTLS = hasCredentials && !isLoopbackHost(hostName);
  const std::string from = "<" + senderAddress + ">";
  // The append copies the string, so the temporary may go, and returns the head of the list, which
  // must be stored again.
  for (const std::string& r : recipientAddresses) c.rcpt = api.slist_append(c.rcpt, ("<" + r + ">").c_str());
  const std::string wire = toWire(message);
  upload body{wire};

  api.easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(c.h, CURLOPT_URL, url.c_str());
  api.easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "smtp");
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  api.easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout_.count()));
  api.easy_setopt(c.h, CURLOPT_TIMEOUT_MS, static_cast<long>(sessionTimeout_.count()));
  // TRY carries on in plain text when the server offers no STARTTLS; ALL ends the session before
  // the login.
  api.easy_setopt(c.h, CURLOPT_USE_SSL,
                  requireTLS ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_TRY));
  api.easy_setopt(c.h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c.h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (rootCAs) {
    // With CURL_BLOB_COPY curl takes its own copy, so blob may go out of scope right after the
    // call.
    curl_blob blob{const_cast<char*>(rootCAs->data()), rootCAs->size(), CURL_BLOB_COPY};
    api.easy_setopt(c.h, CURLOPT_CAINFO_BLOB, &blob);
    // Clears the default bundle and folder, so that only the configured certificates are
    // consulted.
    api.easy_setopt(c.h, CURLOPT_CAINFO, nullptr);
    api.easy_setopt(c.h, CURLOPT_CAPATH, nullptr);
  }
  if (hasCredentials) {
    api.easy_setopt(c.h, CURLOPT_USERNAME, auth.username.c_str());
    api.easy_setopt(c.h, CURLOPT_PASSWORD, auth.password.c_str());
    api.easy_setopt(c.h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  if (!connectTo_.empty()) {
    // Empty host and port before the target match any connection. Only the place connected to
    // changes; the certificate is still checked against hostName.
    c.connectTo = api.slist_append(c.connectTo, ("::" + connectTo_).c_str());
    api.easy_setopt(c.h, CURLOPT_CONNECT_TO, c.connectTo);
  }
  api.easy_setopt(c.h, CURLOPT_MAIL_FROM, from.c_str());
  api.easy_setopt(c.h, CURLOPT_MAIL_RCPT, c.rcpt);
  api.easy_setopt(c.h, CURLOPT_UPLOAD, 1L);
  api.easy_setopt(c.h, CURLOPT_READFUNCTION, readUpload);
  api.easy_setopt(c.h, CURLOPT_READDATA, &body);
  api.easy_setopt(c.h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(wire.size()));

  CURLcode rc = api.easy_perform(c.h);
  if (rc == CURLE_OK) return {};
  // Tells Write to start or lengthen its pause; other failures come quickly enough to be tried
  // again with the next record.
  timedOut = rc == CURLE_OPERATION_TIMEDOUT;
  std::string text = "smtp " + hostNameWithPort + ": " + api.easy_strerror(rc);
  if (rc == CURLE_USE_SSL_FAILED) text += " (the server offers no STARTTLS; credentials are sent only over TLS)";
  if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
  return NewError(std::move(text));
}

Result<size_t> smtpWriter::Write(std::string_view bytes) {
  // Returns before certificates are read or a connection is made; the record is not kept for
  // later.
  if (timeoutErr_ && clock_() < nextMail_) return Result<size_t>(0, timeoutErr_);
  std::optional<std::string> rootCAs;
  if (caCertDirPaths) {
    Result<std::string> pem = getTLSConfig();
    if (!pem.ok()) return Result<size_t>(0, pem.err);
    rootCAs = std::move(pem.value);
  }
  bool timedOut = false;
  if (tunvex::Error err = sendMail(prepareMessage(bytes), rootCAs, timedOut)) {
    if (timedOut) {
      // The first timeout pauses for kSMTPBackoffMin, the next ones for 2, 4 and 8 times that, up
      // to kSMTPBackoffMax. A failure of another kind in between does not reset the doubling.
      backoff_ =
          timeoutErr_ ? std::min<std::chrono::steady_clock::duration>(2 * backoff_, kSMTPBackoffMax) : kSMTPBackoffMin;
      // The clock is read again after the session, so the pause is counted from its end and not
      // shortened by the time spent waiting.
      nextMail_ = clock_() + backoff_;
      timeoutErr_ = err;
    }
    return Result<size_t>(0, err);
  }
  // A mail that went through ends the doubling: the next timeout starts from the minimum again.
  timeoutErr_ = {};
  // Counts the bytes of the record, not of the longer message with its headers.
  return bytes.size();
}

std::string smtpWriter::String() const {
  // Leaves out the user name and password, so the description can be logged.
  return fmt::Sprintf("SMTP writer: [%s, %s, %v]", hostNameWithPort, senderAddress, recipientAddresses);
}

std::shared_ptr<smtpWriter> NewSMTPWriter(std::string senderAddress, std::string senderName,
                                          std::vector<std::string> recipientAddresses, std::string hostName,
                                          std::string hostPort, std::string userName, std::string password,
                                          std::optional<std::vector<std::string>> caCertDirPaths, std::string subject,
                                          std::vector<std::string> headers) {
  return std::make_shared<smtpWriter>(std::move(senderAddress), std::move(senderName), std::move(recipientAddresses),
                                      std::move(hostName), std::move(hostPort), std::move(userName),
                                      std::move(password), std::move(caCertDirPaths), std::move(subject),
                                      std::move(headers));
}

}  // namespace tunvex::logging
