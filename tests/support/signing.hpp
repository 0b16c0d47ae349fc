// Test-time keys for the updater: minisign key pairs and signatures made with OpenSSL, and a
// certificate authority with a certificate for 127.0.0.1 made with the openssl tool.
#pragma once

#include <string>
#include <string_view>

#include "testutil.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace testutil {

class MinisignKey {
  public:
    // `id`: the 8 key id bytes as stored.
    explicit MinisignKey(std::string id);
    ~MinisignKey();
    MinisignKey(const MinisignKey&) = delete;

    // The public key file, base64-encoded once more (the configured form).
    std::string pubkey() const;
    // The .minisig file base64-encoded once more. prehashed: "ED" over BLAKE2b-512 (minisign -S);
    // otherwise "Ed" over the bytes (minisign -S -l).
    std::string sign(std::string_view data, bool prehashed = true,
                     std::string comment = "timestamp:1700000000\tfile:launcher") const;
    // A .minisig file from its base64 lines, encoded once more.
    static std::string file(const std::string& sig_line, const std::string& comment, const std::string& global_line);
    std::string raw_sign(std::string_view msg) const;

  private:
    std::string id_;
    EVP_PKEY* pkey_ = nullptr;
};

struct TestCa {
    TempDir dir;
    std::string ca, cert, key;  // PEM files: the authority, and the server's certificate and key
    TestCa();
};

}  // namespace testutil
