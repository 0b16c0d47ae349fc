#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "update/update.hpp"

namespace lu = launcher_lib::update;
using launcher_lib::Error;
namespace digest = launcher_lib::digest;

namespace {

// A minisign key pair made with OpenSSL: the public key in the configured form, and signatures in
// the form the release record carries.
class MinisignKey {
  public:
    explicit MinisignKey(std::string id) : id_(std::move(id)) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &pkey_);
        EVP_PKEY_CTX_free(ctx);
    }
    ~MinisignKey() { EVP_PKEY_free(pkey_); }

    std::string pubkey() const {
        unsigned char pk[32];
        size_t len = sizeof pk;
        EVP_PKEY_get_raw_public_key(pkey_, pk, &len);
        std::string raw = "Ed" + id_ + std::string(reinterpret_cast<char*>(pk), 32);
        return digest::base64_encode("untrusted comment: minisign public key\n" + digest::base64_encode(raw) + "\n");
    }

    // prehashed: "ED" over BLAKE2b-512 (minisign -S); otherwise "Ed" over the bytes (-S -l).
    std::string sign(std::string_view data, bool prehashed = true,
                     std::string comment = "timestamp:1700000000\tfile:launcher") const {
        std::string msg(data);
        if (prehashed) {
            unsigned char h[64];
            unsigned int n = 0;
            EVP_Digest(data.data(), data.size(), h, &n, EVP_blake2b512(), nullptr);
            msg.assign(reinterpret_cast<char*>(h), n);
        }
        std::string sig = raw_sign(msg);
        std::string line = (prehashed ? "ED" : "Ed") + id_ + sig;
        std::string global = raw_sign(sig + comment);
        return file(digest::base64_encode(line), comment, digest::base64_encode(global));
    }

    static std::string file(const std::string& sig_line, const std::string& comment, const std::string& global_line) {
        return digest::base64_encode("untrusted comment: signature from minisign secret key\n" + sig_line +
                                     "\ntrusted comment: " + comment + "\n" + global_line + "\n");
    }

    std::string raw_sign(std::string_view msg) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey_);
        unsigned char sig[64];
        size_t len = sizeof sig;
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
        EVP_MD_CTX_free(ctx);
        return std::string(reinterpret_cast<char*>(sig), len);
    }

  private:
    std::string id_;
    EVP_PKEY* pkey_ = nullptr;
};

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.text();
    }
    return "";
}

// The key compiled into the program.
constexpr const char* kDefaultKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOUM5RUU3ODY4ODQxRTBBRgpSV1N2NEVHSWh1ZWVuS2NSUGNGNHNvU2pj"
    "MFBTamk1VU1EVWhabmlDYll5ODhEUUYrR0NENWppTAo=";

}  // namespace

TEST(UpdateVersions, OfferOnlyWhenNewerThanTheRunningVersion) {
    // none: not newer; offer: newer; reject: not a SemVer 2.0 version.
    struct Case {
        const char* version;
        const char* want;
    } cases[] = {
        {"0.4.4", "none"},       {"0.4.4+b7", "none"}, {"0.4.3", "none"},         {"0.4.4-rc.1", "none"},
        {"0.4.5-rc.1", "offer"}, {"0.5.0", "offer"},   {"1.0.0-beta+1", "offer"}, {"1.0", "reject"},
        {"v0.5.0", "reject"},    {"01.2.3", "reject"}, {"1.0.0-01", "reject"},    {"1.0.0-", "reject"},
        {"1.0.0+", "reject"},
    };
    for (const auto& c : cases) {
        std::string record = std::string(R"({"version":")") + c.version + R"(","url":"https://h/p","signature":"s"})";
        std::string got;
        try {
            got = lu::read_release(record, "0.4.4") ? "offer" : "none";
        } catch (const Error&) {
            got = "reject";
        }
        EXPECT_EQ(got, c.want) << c.version;
    }
}

TEST(UpdateVersions, PrecedenceOfPreReleases) {
    const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
    for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = lu::parse_semver(ordered[i]), b = lu::parse_semver(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i];
        EXPECT_LT(lu::compare(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(lu::compare(*b, *a), 0);
    }
}

TEST(UpdateRecord, PublicationDateAndPlatformEntry) {
    struct Case {
        const char* extra;
        bool ok;
    } dates[] = {
        {R"("pub_date":"2025-01-31T12:00:00Z")", true},
        {R"("pub_date":"2025-01-31T12:00:00.5+03:30")", true},
        {R"("pub_date":"2025-13-01T00:00:00Z")", false},
        {R"("pub_date":"2025-02-30T00:00:00Z")", false},
        {R"("pub_date":"yesterday")", false},
        {R"("pub_date":5)", false},
    };
    for (const auto& c : dates) {
        std::string record = std::string(R"({"version":"0.5.0","url":"https://h/p","signature":"s",)") + c.extra + "}";
        EXPECT_EQ(error_of([&] { lu::read_release(record, "0.4.4"); }).empty(), c.ok) << c.extra;
    }

    // The platform's entry wins over the top-level pair; another platform alone is no package.
    auto r = lu::read_release(
        R"({"version":"0.5.0","notes":"n","url":"https://h/top","signature":"t",
            "platforms":{"linux-x86_64":{"url":"https://h/linux","signature":"l"}}})",
        "0.4.4");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url, "https://h/linux");
    EXPECT_EQ(r->signature, "l");
    EXPECT_EQ(r->body, "n");
    EXPECT_FALSE(r->date);
    EXPECT_NE(error_of([] {
                  lu::read_release(
                      R"({"version":"0.5.0","platforms":{"windows-x86_64":{"url":"https://h/w","signature":"w"}}})",
                      "0.4.4");
              }),
              "");
    // An older record needs no package at all.
    EXPECT_FALSE(lu::read_release(R"({"version":"0.4.0"})", "0.4.4"));
    EXPECT_NE(error_of([] { lu::read_release("not json", "0.4.4"); }), "");
}

TEST(UpdateSignature, DefaultKeyDecodes) {
    auto key = lu::decode_public_key(kDefaultKey);
    EXPECT_EQ(key.id_hex(), "9C9EE7868841E0AF");
    EXPECT_EQ(std::strlen(kDefaultKey), 152u);
}

TEST(UpdateSignature, MinisignSignaturesVerifyAndForgeriesFail) {
    MinisignKey signer("\x01\x02\x03\x04\x05\x06\x07\x08");
    MinisignKey other("\x01\x02\x03\x04\x05\x06\x07\x08");  // same id, other key
    MinisignKey stranger("\x11\x12\x13\x14\x15\x16\x17\x18");
    auto key = lu::decode_public_key(signer.pubkey());
    const std::string package =
        "\x7f"
        "ELF package bytes";

    EXPECT_EQ(error_of([&] { lu::verify(package, signer.sign(package, true), key); }), "");
    EXPECT_EQ(error_of([&] { lu::verify(package, signer.sign(package, false), key); }), "");

    std::string flipped = package;
    flipped[5] ^= 1;
    std::string good = signer.sign(package);
    std::string decoded = digest::base64_decode(good);
    std::string edited = decoded;
    edited.replace(edited.find("timestamp:"), 10, "timestamp!");
    std::string cut = decoded.substr(0, decoded.size() - 20);

    struct Case {
        const char* name;
        std::string data, signature;
    } bad[] = {
        {"flipped package byte", flipped, good},
        {"flipped byte, legacy", flipped, signer.sign(package, false)},
        {"another key, same id", package, other.sign(package)},
        {"another key id", package, stranger.sign(package)},
        {"edited trusted comment", package, digest::base64_encode(edited)},
        {"cut signature", package, digest::base64_encode(cut)},
        {"bad base64", package, "!!!not base64!!!"},
        {"bad inner base64", package, MinisignKey::file("@@@", "c", "@@@")},
    };
    for (const auto& c : bad) EXPECT_NE(error_of([&] { lu::verify(c.data, c.signature, key); }), "") << c.name;
    EXPECT_EQ(error_of([&] { lu::verify(flipped, good, key); }), lu::kBadSignature);
}
