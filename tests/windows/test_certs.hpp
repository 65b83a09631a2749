// Certificates made in the test with OpenSSL: authorities, intermediates and
// leaves with the names and validity a case needs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace pellowbank::testing {

// Makes X.509 certificates with fresh P-256 keys in memory and hands them out as PEM or DER.
// issue() turns a CertSpec into an Issued, whose shared pointers own the key and the certificate,
// so copying an Issued copies neither. An issuer has to exist first, because its name, key
// identifier and private key go into what it signs. The result holds no link to its issuer: a
// caller that needs a chain joins the PEM texts itself, leaf first.
struct Issued {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;

  std::string pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    return drain(bio.get());
  }
  std::string keyPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return drain(bio.get());
  }
  std::vector<unsigned char> der() const {
    std::vector<unsigned char> out(static_cast<std::size_t>(i2d_X509(cert.get(), nullptr)));
    // i2d_X509 moves the pointer it is given past the bytes it writes, so it gets a copy; the
    // first call, with null, only measures.
    unsigned char* p = out.data();
    i2d_X509(cert.get(), &p);
    return out;
  }

 private:
  static std::string drain(BIO* bio) {
    char* data = nullptr;
    // BIO_get_mem_data points into the BIO's own memory, so the bytes must be copied before the
    // caller's unique_ptr frees the BIO.
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
  }
};

struct CertSpec {
  std::string commonName;
  std::string altNames;  // "DNS:localhost,IP:127.0.0.1"; empty for an authority
  bool authority = false;
  long validFromDays = -1, validToDays = 3650;  // relative to now
};

// Wine's chain check rejects an ECDSA signature whose r or s is shorter than
// 32 bytes (about one random signature in 128), which real Windows accepts.
inline bool wholeSignature(const X509* c) {
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, c);
  const unsigned char* p = sig->data;
  ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, sig->length);
  if (!s) return true;
  const bool whole = BN_num_bytes(ECDSA_SIG_get0_r(s)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(s)) == 32;
  ECDSA_SIG_free(s);
  return whole;
}

// Signed by `issuer`, or by itself without one.
inline Issued issue(const CertSpec& spec, const Issued* issuer = nullptr) {
  static long serial = 1000;
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  out.cert.reset(X509_new(), &X509_free);
  X509* c = out.cert.get();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(c, 2);
  // Raised before use, so the first certificate gets 1001 and no two from one process share a
  // serial.
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(c), spec.validFromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c), spec.validToDays * 86400);
  X509_set_pubkey(c, out.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, signer, c, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str())) {
      X509_add_ext(c, ext, -1);
      X509_EXTENSION_free(ext);
    }
  };
  // "hash" is computed from the public key and "keyid" is read from the issuer's certificate, so
  // the key must be set before this point.
  add(NID_subject_key_identifier, "hash");
  if (issuer) add(NID_authority_key_identifier, "keyid");
  if (spec.authority) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_ext_key_usage, "serverAuth");
    if (!spec.altNames.empty()) add(NID_subject_alt_name, spec.altNames);
  }
  EVP_PKEY* signingKey = issuer ? issuer->key.get() : out.key.get();
  // The signature covers the names, dates and extensions, so nothing may change after it. ECDSA
  // draws a new random number per signature, so signing again gives another r and s.
  X509_sign(c, signingKey, EVP_sha256());
  for (int tries = 0; tries < 64 && !wholeSignature(c); ++tries) X509_sign(c, signingKey, EVP_sha256());
  return out;
}

}  // namespace pellowbank::testing
