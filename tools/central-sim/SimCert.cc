/*
 * Creates TLS credentials for the central simulator with OpenSSL. A self-signed authority is
 * reused from the state folder when both its certificate and key are there, and is otherwise
 * generated and saved. Every call then makes a fresh server key and certificate signed by that
 * authority. The authority must be ready first, because the server certificate takes its issuer
 * name and authority key identifier from it. Helpers report failure by throwing std::runtime_error
 * through Fail, and the OpenSSL objects and FILEs are held by unique_ptrs with the shared Deleter
 * so an early throw frees them.
 */
#include "SimCert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace velm::sim {
namespace {

// One functor, overloaded per type, lets each unique_ptr call the matching OpenSSL free function
// or fclose.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(FILE* p) const { fclose(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;
using FilePtr = std::unique_ptr<FILE, Deleter>;

[[noreturn]] void Fail(const std::string& what) {
  std::string reason;
  // Takes the earliest queued OpenSSL error for the message, then clears the queue so later
  // failures do not report stale entries.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reason = std::string(": ") + text;
  }
  ERR_clear_error();
  throw std::runtime_error("certificate: " + what + reason);
}

FilePtr OpenFile(const std::string& path, const char* mode, bool secret) {
  // Private keys are opened through open with mode 0600, so a newly created key file is readable
  // by the owner only.
  if (secret && mode[0] == 'w') {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Fail("cannot write " + path);
    FILE* f = fdopen(fd, mode);
    // When fdopen fails, no FILE owns the descriptor, so it is closed by hand before throwing.
    if (!f) {
      ::close(fd);
      Fail("cannot write " + path);
    }
    return FilePtr(f);
  }
  FILE* f = fopen(path.c_str(), mode);
  if (!f) Fail(std::string("cannot ") + (mode[0] == 'w' ? "write " : "read ") + path);
  return FilePtr(f);
}

KeyPtr NewKey() {
  // Generates an elliptic-curve key on the P-256 curve.
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Fail("key generation failed");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // With issuer and subject in the context, values such as "hash" and "keyid" can be computed from
  // their keys. No config database is set, and -1 appends the extension after any others.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Deleter> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) Fail("extension " + value);
}

CertPtr NewCertificate(const std::string& common_name, EVP_PKEY* key, long valid_days) {
  CertPtr cert(X509_new());
  if (!cert) Fail("X509_new");
  // A version field of 2 means X.509 v3, which is needed for extensions.
  X509_set_version(cert.get(), 2);
  std::unique_ptr<BIGNUM, Deleter> serial(BN_new());
  // 63 random bits keep the serial non-negative and within eight bytes.
  if (!serial || !BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    Fail("serial number");
  // Valid from one day back, so a peer whose clock lags by up to a day still sees the certificate
  // as valid; the end is valid_days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_days * 24L * 3600);
  X509_set_pubkey(cert.get(), key);
  // The subject is O=central-sim plus the given CN; the issuer is left for the caller to set.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("central-sim"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

void Sign(X509* cert, EVP_PKEY* key) {
  if (!X509_sign(cert, key, EVP_sha256())) Fail("signing");
}

// When also is given, a second certificate follows in the same PEM file.
void WriteCert(const std::string& path, X509* cert, X509* also = nullptr) {
  FilePtr f = OpenFile(path, "w", false);
  if (!PEM_write_X509(f.get(), cert)) Fail("writing " + path);
  if (also && !PEM_write_X509(f.get(), also)) Fail("writing " + path);
  // Flushing here turns a failed write into an exception before the file is closed.
  if (fflush(f.get()) != 0) Fail("writing " + path);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  FilePtr f = OpenFile(path, "w", true);
  // The key is written unencrypted, with no passphrase.
  if (!PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
    Fail("writing " + path);
  if (fflush(f.get()) != 0) Fail("writing " + path);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsIpAddress(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms tried.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

ServerCredentials MakeServerCredentials(const std::string& state_folder,
                                        const std::vector<std::string>& hosts) {
  if (hosts.empty()) throw std::runtime_error("certificate: no host name given");
  ServerCredentials out;
  // The folder is joined by plain concatenation, so it must end with a separator.
  out.ca_cert_file = state_folder + "ca.pem";
  out.server_cert_file = state_folder + "server.pem";
  out.server_key_file = state_folder + "server.key";
  const std::string ca_key_file = state_folder + "ca.key";

  KeyPtr ca_key;
  CertPtr ca_cert;
  // If only one of the two authority files exists, a new authority is generated and both files are
  // overwritten.
  if (Exists(out.ca_cert_file) && Exists(ca_key_file)) {
    FilePtr kf = OpenFile(ca_key_file, "r", false);
    ca_key.reset(PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr));
    FilePtr cf = OpenFile(out.ca_cert_file, "r", false);
    ca_cert.reset(PEM_read_X509(cf.get(), nullptr, nullptr, nullptr));
    if (!ca_key || !ca_cert) Fail("reading the authority in " + state_folder);
  } else {
    ca_key = NewKey();
    ca_cert = NewCertificate("central-sim throwaway CA", ca_key.get(), 3650);
    // The authority is self-signed, with issuer equal to subject, and valid for 3650 days. It is
    // marked as a CA that can sign certificates and revocation lists.
    X509_set_issuer_name(ca_cert.get(), X509_get_subject_name(ca_cert.get()));
    AddExtension(ca_cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(ca_cert.get(), ca_cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(ca_cert.get(), ca_cert.get(), NID_subject_key_identifier, "hash");
    Sign(ca_cert.get(), ca_key.get());
    WriteKey(ca_key_file, ca_key.get());
    WriteCert(out.ca_cert_file, ca_cert.get());
  }

  KeyPtr key = NewKey();
  // The first host becomes the CN, and the certificate is valid for 30 days.
  CertPtr cert = NewCertificate(hosts.front(), key.get(), 30);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  std::string san;
  for (const std::string& host : hosts) {
    if (!san.empty()) san += ",";
    san += (IsIpAddress(host) ? "IP:" : "DNS:") + host;
  }
  AddExtension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), ca_cert.get(), NID_subject_alt_name, san);
  AddExtension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid");
  Sign(cert.get(), ca_key.get());
  WriteKey(out.server_key_file, key.get());
  // The server file holds the server certificate followed by the authority's, forming the chain.
  WriteCert(out.server_cert_file, cert.get(), ca_cert.get());
  return out;
}

}  // namespace velm::sim
