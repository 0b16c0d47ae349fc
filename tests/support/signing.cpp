#include "signing.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <stdexcept>

#include "base/digest.hpp"

namespace testutil {

namespace digest = launcher_lib::digest;

MinisignKey::MinisignKey(std::string id) : id_(std::move(id)) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &pkey_);
    EVP_PKEY_CTX_free(ctx);
    if (!pkey_) throw std::runtime_error("cannot make an Ed25519 key");
}

MinisignKey::~MinisignKey() { EVP_PKEY_free(pkey_); }

std::string MinisignKey::pubkey() const {
    unsigned char pk[32];
    size_t len = sizeof pk;
    EVP_PKEY_get_raw_public_key(pkey_, pk, &len);
    // The key line holds the tag "Ed", the 8 id bytes and the 32 public key bytes, 42 bytes before
    // base64.
    std::string raw = "Ed" + id_ + std::string(reinterpret_cast<char*>(pk), 32);
    return digest::base64_encode("untrusted comment: minisign public key\n" + digest::base64_encode(raw) + "\n");
}

std::string MinisignKey::sign(std::string_view data, bool prehashed, std::string comment) const {
    std::string msg(data);
    if (prehashed) {
        unsigned char h[64];
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), h, &n, EVP_blake2b512(), nullptr);
        msg.assign(reinterpret_cast<char*>(h), n);
    }
    std::string sig = raw_sign(msg);
    // The tag says how the message was signed: ED for the BLAKE2b-512 prehash, Ed for the raw
    // bytes. The global signature then covers the 64-byte signature plus the trusted comment, so
    // editing the comment breaks it.
    std::string line = (prehashed ? "ED" : "Ed") + id_ + sig;
    std::string global = raw_sign(sig + comment);
    return file(digest::base64_encode(line), comment, digest::base64_encode(global));
}

std::string MinisignKey::file(const std::string& sig_line, const std::string& comment, const std::string& global_line) {
    return digest::base64_encode("untrusted comment: signature from minisign secret key\n" + sig_line +
                                 "\ntrusted comment: " + comment + "\n" + global_line + "\n");
}

std::string MinisignKey::raw_sign(std::string_view msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no digest, so the digest type is null and EVP_DigestSign signs the whole
    // message in one call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey_);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
}

TestCa::TestCa() {
    ca = (dir / "ca.pem").string();
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    std::string cmd = "(cd '" + dir.path().string() +
                      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
                      " -out ca.pem -days 2 -subj /CN=test-ca"
                      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem"
                      " -out cert.csr -subj /CN=127.0.0.1"
                      " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
                      " && openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem"
                      " -days 2 -extfile ext.cnf) >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificates");
}

}  // namespace testutil
