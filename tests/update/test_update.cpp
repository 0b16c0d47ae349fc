/*
 * Tests the updater's version rules, release record reading and minisign verification. Keys come
 * both from an in-process key and from the minisign tool itself. The check and
 * download-and-install flow is then driven against a local HTTPS fake server. A Site pairs a
 * signing key with a server certified by a shared test authority and builds a Config for both.
 * offer serves a package and a record and calls check for a handle, which download_and_install
 * then takes. Each install case uses a fresh Target executable and checks that a failure leaves
 * its bytes, mode and folder as they were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "fake_server.hpp"
#include "signing.hpp"
#include "testutil.hpp"
#include "update/update.hpp"

namespace lu = launcher_lib::update;
using launcher_lib::Error;
namespace digest = launcher_lib::digest;
using testutil::MinisignKey;

namespace {

// Unlike testutil's error_of, this one answers an empty string when nothing is thrown, so tests
// compare with "" for success.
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
    // Every version is judged against a running 0.4.4, and a thrown Error counts as reject. Build
    // metadata is ignored, so 0.4.4+b7 is not newer. A pre-release sorts below its release, so
    // 0.4.4-rc.1 is older.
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
    // Each adjacent pair must be strictly ascending both ways. beta.2 precedes beta.11 because
    // numeric identifiers compare as numbers. alpha.1 precedes alpha.beta because a numeric
    // identifier ranks below an alphanumeric one.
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
    // Feb 30 and month 13 must fail as calendar dates, not just by format; a fractional second
    // with an offset is accepted.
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
    // No pub_date in this record, so no date.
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
    // Pins the compiled-in key: it must still decode, and its id and encoded length are fixed so
    // that an accidental edit shows.
    auto key = lu::decode_public_key(kDefaultKey);
    EXPECT_EQ(key.id_hex(), "9C9EE7868841E0AF");
    EXPECT_EQ(std::strlen(kDefaultKey), 152u);
}

TEST(UpdateSignature, MinisignSignaturesVerifyAndForgeriesFail) {
    MinisignKey signer("\x01\x02\x03\x04\x05\x06\x07\x08");
    // other has the same id but a fresh key pair, so only the signature check itself can reject
    // what it signs.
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
    // An equal-length edit changes only the trusted comment, which the global signature covers.
    // cut drops the last 20 bytes, which lie inside the global signature line.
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
    // Every forgery must fail. A good signature over a changed package must fail with exactly
    // kBadSignature, which sets a wrong signature apart from a malformed file.
    for (const auto& c : bad) EXPECT_NE(error_of([&] { lu::verify(c.data, c.signature, key); }), "") << c.name;
    EXPECT_EQ(error_of([&] { lu::verify(flipped, good, key); }), lu::kBadSignature);
}

// Keys and signatures of the minisign tool itself (Debian's minisign; the test fails without it).
TEST(UpdateSignature, MinisignToolSignaturesVerify) {
    testutil::TempDir dir;
    std::string d = dir.path().string();
    // stdin comes from /dev/null so that a prompting minisign fails instead of waiting; -W makes
    // keys without a password.
    auto sh = [&](const std::string& cmd) {
        return std::system(("(cd '" + d + "' && " + cmd + ") </dev/null >/dev/null 2>&1").c_str());
    };
    ASSERT_EQ(sh("minisign -G -W -p k.pub -s k.sec && minisign -G -W -p o.pub -s o.sec"), 0)
        << "minisign is needed (scripts/deps.sh test)";
    const std::string package = testutil::read_file("/bin/true");
    testutil::write_file(dir / "pkg", package);
    // pkg.sig is the default prehashed form, pkg.lsig the legacy -l form, and pkg.osig comes from
    // the other key.
    ASSERT_EQ(sh("minisign -S -s k.sec -m pkg -x pkg.sig && minisign -S -l -s k.sec -m pkg -x pkg.lsig"
                 " && minisign -S -s o.sec -m pkg -x pkg.osig"),
              0);
    auto read64 = [&](const char* name) { return digest::base64_encode(testutil::read_file(dir / name)); };
    auto key = lu::decode_public_key(read64("k.pub"));
    std::string pub = testutil::read_file(dir / "k.pub");
    // The tool's comment drops leading zeros of the id.
    std::string id = key.id_hex();
    // Example: an id whose hex starts 0A1B appears in the comment as A1B, so leading zeros are
    // stripped before searching.
    id.erase(0, id.find_first_not_of('0'));
    EXPECT_NE(pub.find("public key " + id + "\n"), std::string::npos) << pub;

    EXPECT_EQ(error_of([&] { lu::verify(package, read64("pkg.sig"), key); }), "");
    EXPECT_EQ(error_of([&] { lu::verify(package, read64("pkg.lsig"), key); }), "");
    std::string flipped = package;
    flipped[flipped.size() / 2] ^= 1;
    EXPECT_EQ(error_of([&] { lu::verify(flipped, read64("pkg.sig"), key); }), lu::kBadSignature);
    EXPECT_NE(error_of([&] { lu::verify(package, read64("pkg.osig"), key); }), "");
    // A release signature: the version in the trusted comment (minisign -t).
    ASSERT_EQ(sh("minisign -S -s k.sec -m pkg -x pkg.vsig -t 'timestamp:1700000000 file:pkg version:0.5.0'"), 0);
    EXPECT_EQ(error_of([&] { lu::verify(package, read64("pkg.vsig"), key); }), "");
    // signed_version reads version: from the trusted comment. The plain signature's comment has
    // none, so the answer is nullopt.
    EXPECT_EQ(lu::signed_version(lu::read_signature(read64("pkg.vsig"), key).trusted_comment), "0.5.0");
    EXPECT_EQ(lu::signed_version(lu::read_signature(read64("pkg.sig"), key).trusted_comment), std::nullopt);
    std::string edited = testutil::read_file(dir / "pkg.sig");
    // A one-byte edit of the trusted comment, which the global signature must catch.
    edited.replace(edited.find("file:pkg"), 8, "file:pkh");
    EXPECT_NE(error_of([&] { lu::verify(package, digest::base64_encode(edited), key); }), "");
}

namespace {

namespace fs = std::filesystem;
using launcher_lib::json::Value;
using testutil::FakeRoute;
using testutil::FakeServer;
using testutil::TestCa;

// Each authority is made once per process by the openssl tool and shared by every test. other_ca
// is a separate one, so trusting it alone must reject the server.
TestCa& shared_ca() {
    static TestCa ca;
    return ca;
}
TestCa& other_ca() {
    static TestCa ca;
    return ca;
}

constexpr const char* kRecordPath = "/launcher/updates/latest.json";

struct Site {
    MinisignKey signer{"\xaf\xe0\x41\x88\x86\xe7\x9e\x9c"};
    FakeServer server{FakeServer::Tls{shared_ca().cert, shared_ca().key}};
    lu::Config config(const fs::path& target = {}) {
        lu::Config c;
        c.endpoint = server.base() + kRecordPath;
        c.pubkey = signer.pubkey();
        c.ca_file = shared_ca().ca;
        c.target = target;
        // Room for a busy machine; the held and stalled answers are cut by the check's limit and the
        // idle window, which those tests run into.
        c.check_timeout = std::chrono::seconds(30);
        c.connect_timeout = std::chrono::seconds(30);
        // This 2-second idle window is what ends stalled downloads in the install tests; a test
        // needing otherwise overrides it.
        c.idle_timeout = std::chrono::seconds(2);
        return c;
    }
};

// Turns an unexpected offer into text as well, so a case that fails to reject prints what check
// answered.
std::string reject_text(lu::Updater& u) {
    try {
        Value v = u.check();
        return "answered " + v.dump();
    } catch (const Error& e) {
        return e.text();
    }
}

}  // namespace

TEST(UpdateCheck, OffersOverHttpsAndRejectsWhatCannotBeTrusted) {
    Site site;
    const std::string platform =
        R"({"version":"0.5.0","notes":"Fixes","pub_date":"2025-01-31T12:00:00Z","platforms":{"linux-x86_64":{"url":"https://127.0.0.1/p","signature":"sig"}}})";
    const std::string top = R"({"version":"0.5.0","url":"https://127.0.0.1/p","signature":"sig"})";
    {
        site.server.serve(kRecordPath, platform);
        lu::Updater u(site.config());
        Value offer = u.check();
        EXPECT_EQ(offer["version"], "0.5.0");
        EXPECT_EQ(offer["currentVersion"], "0.4.4");
        EXPECT_EQ(offer["date"], "2025-01-31T12:00:00Z");
        EXPECT_EQ(offer["body"], "Fixes");
        // rawJson is the whole record as served, platforms included, not only the chosen entry.
        EXPECT_EQ(offer["rawJson"], Value::parse(platform));
        EXPECT_TRUE(offer["handle"].is_number_integer());
    }
    {
        site.server.serve(kRecordPath, top);
        lu::Updater u(site.config());
        Value offer = u.check();
        EXPECT_EQ(offer["rawJson"], Value::parse(top));
        // The top-level form carries no notes or pub_date, so date and body are null.
        EXPECT_TRUE(offer["date"].is_null());
        EXPECT_TRUE(offer["body"].is_null());
    }
    {
        site.server.serve(kRecordPath, R"({"version":"0.4.4","url":"https://127.0.0.1/p","signature":"s"})");
        lu::Updater u(site.config());
        // A record equal to the running 0.4.4 is not newer, so check answers null.
        EXPECT_TRUE(u.check().is_null());
    }

    struct Case {
        const char* name;
        std::function<void(lu::Config&)> setup;
        const char* expect;  // a part of the error text
    } cases[] = {
        {"only another platform",
         [&](lu::Config&) {
             site.server.serve(
                 kRecordPath,
                 R"({"version":"0.5.0","platforms":{"darwin-aarch64":{"url":"https://x/p","signature":"s"}}})");
         },
         "no package for linux-x86_64"},
        {"bad pub_date",
         [&](lu::Config&) {
             site.server.serve(kRecordPath,
                               R"({"version":"0.5.0","pub_date":"yesterday","url":"https://x/p","signature":"s"})");
         },
         "pub_date"},
        {"404",
         [&](lu::Config&) {
             site.server.route(kRecordPath, FakeRoute{.mode = FakeRoute::Mode::status, .status = 404});
         },
         "404 Not Found"},
        {"certificate of another CA",
         [&](lu::Config& c) {
             site.server.serve(kRecordPath, top);
             // The server keeps the shared authority's certificate, but only the other authority
             // is trusted.
             c.ca_file = other_ca().ca;
         },
         "certificate"},
        {"http endpoint",
         [&](lu::Config& c) {
             site.server.serve(kRecordPath, top);
             // Same host and port, with the http scheme: the expected text names the scheme rather
             // than a TLS failure.
             c.endpoint = "http://127.0.0.1:" + std::to_string(site.server.port()) + kRecordPath;
         },
         "is not https"},
    };
    // Each case gets a fresh Config and Updater. The setup may change both the shared server and
    // the Config. reject_text runs a second time only for the failure message.
    for (auto& c : cases) {
        lu::Config config = site.config();
        c.setup(config);
        lu::Updater u(config);
        EXPECT_NE(reject_text(u).find(c.expect), std::string::npos) << c.name << ": " << reject_text(u);
    }
}

TEST(UpdateCheck, HeldAnswerIsRejectedAtTheLimit) {
    Site site;
    site.server.route(kRecordPath,
                      FakeRoute{.mode = FakeRoute::Mode::stall, .body = std::string(100, ' '), .stall_after = 10});
    lu::Config config = site.config();
    config.check_timeout = std::chrono::milliseconds(1500);
    config.idle_timeout = std::chrono::seconds(60);  // the check's own limit is what cuts it
    lu::Updater u(config);
    auto start = std::chrono::steady_clock::now();
    std::string text = reject_text(u);
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    // 15 seconds leaves room for a busy machine yet sits far below the 60-second idle window, so
    // passing shows the check limit did the cutting.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

namespace {

// A small executable in a temporary directory, and a signed package for it.
struct Target {
    testutil::TempDir dir;
    fs::path path = dir / "launcher";
    std::string before = testutil::read_file("/bin/true");
    Target() {
        testutil::write_file(path, before);
        ::chmod(path.c_str(), 0750);
    }
    // Every other name in the folder, such as download files left behind; tests expect none, or
    // only the ones they planted.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path() != path) out.push_back(e.path().filename().string());
        return out;
    }
    mode_t mode() const {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }
};

// A signature as the release is made: its trusted comment names the version it is for.
std::string release_sig(const MinisignKey& key, std::string_view package, const std::string& version = "0.5.0",
                        bool prehashed = true) {
    // Tabs separate the comment's fields; the version field is what the install compares with the
    // offered version.
    return key.sign(package, prehashed, "timestamp:1700000000\tfile:launcher\tversion:" + version);
}

// Serves the record and package; answers the offer's handle.
int64_t offer(Site& site, lu::Updater& u, const std::string& package, const std::string& signature,
              std::optional<std::string> url = {}, const std::string& version = "0.5.0") {
    site.server.serve("/pkg/launcher", package);
    // A record with only the top-level url and signature; by default the url points at the package
    // on the same HTTPS server.
    std::string record = Value{
        {"version", version},
        {"url", url.value_or(site.server.base() + "/pkg/launcher")},
        {"signature",
         signature}}.dump();
    site.server.serve(kRecordPath, record);
    return u.check()["handle"].get<int64_t>();
}

std::string install_error(lu::Updater& u, int64_t handle, std::vector<Value>* events = nullptr) {
    try {
        u.download_and_install(handle, [&](const Value& e) {
            if (events) events->push_back(e);
        });
    } catch (const Error& e) {
        return e.text();
    }
    return "";
}

}  // namespace

TEST(UpdateInstall, StreamsVerifiesAndReplacesTheExecutable) {
    Site site;
    Target target;
    lu::Updater u(site.config(target.path));
    // 70000 extra bytes make the body large; the Progress chunk lengths must still add up to
    // exactly its size.
    std::string package = testutil::read_file("/bin/true") + std::string(70000, 'x');
    int64_t handle = offer(site, u, package, release_sig(site.signer, package));

    std::vector<Value> events;
    ASSERT_EQ(install_error(u, handle, &events), "");
    ASSERT_GE(events.size(), 3u);
    // The first event must be Started with the full length, the last Finished, and every event
    // between them Progress.
    EXPECT_EQ(events.front(), (Value{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
    EXPECT_EQ(events.back()["event"], "Finished");
    size_t sum = 0;
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["event"], "Progress");
        sum += events[i]["data"]["chunkLength"].get<size_t>();
    }
    EXPECT_EQ(sum, package.size());
    EXPECT_EQ(testutil::read_file(target.path), package);
    // The replaced executable keeps the target's 0750 mode, and no download file stays beside it.
    EXPECT_EQ(target.mode(), 0750u);
    EXPECT_TRUE(target.leftovers().empty());
}

TEST(UpdateInstall, FailuresLeaveTheExecutableAlone) {
    Site site;
    std::string package = testutil::read_file("/bin/true") + "!";
    std::string script = "#!/bin/sh\necho not an ELF file\n";
    struct Case {
        const char* name;
        std::string served, signed_bytes;
        std::function<void(Site&)> after;  // changes to the site once the offer stands
        bool http_url = false;
        const char* expect;
    } cases[] = {
        {"tampered byte", package, package,
         [&](Site& s) {
             std::string t = package;
             t[100] ^= 1;
             // The record and signature stand for the original package; only the served bytes
             // change, by one bit at byte 100.
             s.server.serve("/pkg/launcher", t);
         },
         false, lu::kBadSignature.data()},
        {"http package URL", package, package, nullptr, true, "is not https"},
        {"404", package, package,
         [](Site& s) { s.server.route("/pkg/launcher", FakeRoute{.mode = FakeRoute::Mode::status, .status = 404}); },
         false, "Download request failed with status: 404 Not Found"},
        // Error answers whose bodies never end: the install stops at their heads.
        {"404 with an endless body", package, package,
         [](Site& s) { s.server.route("/pkg/launcher", FakeRoute{.mode = FakeRoute::Mode::endless, .status = 404}); },
         false, "Download request failed with status: 404 Not Found"},
        {"503 with an endless body", package, package,
         [](Site& s) { s.server.route("/pkg/launcher", FakeRoute{.mode = FakeRoute::Mode::endless, .status = 503}); },
         false, "Download request failed with status: 503 Service Unavailable"},
        {"signed non-ELF file", script, script, nullptr, false, "invalid updater binary format"},
        {"stall", package, package,
         [&](Site& s) {
             s.server.route("/pkg/launcher",
                            FakeRoute{.mode = FakeRoute::Mode::stall, .body = package, .stall_after = 100});
         },
         false, "Operation too slow"},
        // Scripted answers stand before every route: this case comes last.
        {"404 whose body never comes", package, package,
         [](Site& s) {
             s.server.script("/pkg/launcher", {testutil::FakeAnswer{.status = 404, .body = "gone", .stall_after = 0}});
         },
         false, "Download request failed with status: 404 Not Found"},
    };
    for (auto& c : cases) {
        Target target;
        lu::Updater u(site.config(target.path));
        std::optional<std::string> url;
        // An http URL for the package on the HTTPS server's port; the install must refuse the
        // scheme.
        if (c.http_url) url = "http://127.0.0.1:" + std::to_string(site.server.port()) + "/pkg/launcher";
        // The signature always matches signed_bytes, so every case but the tampered one fails for
        // a reason other than the signature.
        int64_t handle = offer(site, u, c.served, release_sig(site.signer, c.signed_bytes), url);
        if (c.after) c.after(site);
        std::string err = install_error(u, handle);
        EXPECT_NE(err.find(c.expect), std::string::npos) << c.name << ": " << err;
        // After any failure the original bytes, the 0750 mode and an empty folder must remain.
        EXPECT_EQ(testutil::read_file(target.path), target.before) << c.name;
        EXPECT_EQ(target.mode(), 0750u) << c.name;
        EXPECT_TRUE(target.leftovers().empty()) << c.name;
    }
}

TEST(UpdateInstall, DownloadsLeftByKilledUpdatesAreRemoved) {
    Site site;
    Target target;
    lu::Updater u(site.config(target.path));
    const std::string prefix = ".launcher.update-";
    // stale names a process that has ended and must be removed; live names this running process
    // and must be kept.
    const std::string stale = prefix + std::to_string(testutil::ended_process_id()) + "-Ab12Cd";
    const std::string live = prefix + std::to_string(::getpid()) + "-Ef34Gh";
    const std::string unnamed = prefix + "Ij56Kl";  // no process id: nobody's to judge
    for (const auto& name : {stale, live, unnamed}) testutil::write_file(target.dir / name, "partial");

    // A download under way names this process, so a killed one leaves a name the next one knows.
    std::string package = testutil::read_file("/bin/true");
    int64_t handle = offer(site, u, package, release_sig(site.signer, package));
    // Stalling the package keeps the install's own download file on disk long enough to be seen.
    site.server.route("/pkg/launcher", FakeRoute{.mode = FakeRoute::Mode::stall, .body = package, .stall_after = 100});
    std::string err;
    std::thread installing([&] { err = install_error(u, handle); });
    const std::string own = prefix + std::to_string(::getpid()) + "-";
    bool seen = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !seen && std::chrono::steady_clock::now() < deadline;) {
        // A name with this process's id, other than the planted live one, is the running install's
        // download.
        for (const auto& name : target.leftovers()) seen = seen || (name.starts_with(own) && name != live);
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    installing.join();
    EXPECT_TRUE(seen);
    EXPECT_NE(err.find("Operation too slow"), std::string::npos) << err;
    auto left = target.leftovers();
    std::sort(left.begin(), left.end());
    // The stale file and the install's own download are gone after the stall; the live and unnamed
    // files are kept.
    EXPECT_EQ(left, (std::vector<std::string>{live, unnamed}));

    // A later update goes through and leaves nothing of its own.
    testutil::write_file(target.dir / stale, "partial");
    handle = offer(site, u, package + "!", release_sig(site.signer, package + "!"));
    EXPECT_EQ(install_error(u, handle), "");
    EXPECT_EQ(testutil::read_file(target.path), package + "!");
    left = target.leftovers();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{live, unnamed}));
}

TEST(UpdateInstall, OneInstallAtATimeAndOnlyKnownHandles) {
    Site site;
    Target target;
    lu::Updater u(site.config(target.path));
    std::string package = testutil::read_file("/bin/true");
    int64_t handle = offer(site, u, package, release_sig(site.signer, package));
    // A handle that check never answered is refused.
    EXPECT_NE(install_error(u, handle + 100).find("no pending update"), std::string::npos);

    // 2048-byte chunks 100 ms apart keep the first install busy long enough for the second
    // attempt.
    site.server.route("/pkg/launcher", FakeRoute{.mode = FakeRoute::Mode::slow,
                                                 .body = package,
                                                 .chunk = 2048,
                                                 .chunk_delay = std::chrono::milliseconds(100)});
    std::atomic<bool> running{false};
    std::string first;
    std::thread t([&] {
        try {
            // running turns true at the first event, so the second attempt below comes after the
            // first install has begun.
            u.download_and_install(handle, [&](const Value&) { running = true; });
        } catch (const Error& e) {
            first = e.text();
        }
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!running && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(running) << "the first install never started";
    // The first install streams for about two seconds: the second asks well inside that.
    if (running) EXPECT_NE(install_error(u, handle).find("already being installed"), std::string::npos);
    t.join();
    EXPECT_EQ(first, "");
    // The refused second attempt does not disturb the first, which installs the package.
    EXPECT_EQ(testutil::read_file(target.path), package);
}

TEST(UpdateInstall, TheSignatureMustNameTheOfferedVersion) {
    Site site;
    const std::string package = testutil::read_file("/bin/true");
    const std::string ts = "timestamp:1700000000\tfile:launcher";
    struct Case {
        const char* name;
        std::string comment;
        bool prehashed;
        const char* offered;
        const char* expect;  // empty: installed; else a part of the error
    } cases[] = {
        {"matching", ts + "\tversion:0.5.0", true, "0.5.0", ""},
        {"matching, legacy signature", ts + "\tversion:0.5.0", false, "0.5.0", ""},
        {"matching, fields apart by spaces", "version:1.0.0-beta+1 timestamp:1", true, "1.0.0-beta+1", ""},
        {"an older package offered as newer", ts + "\tversion:0.4.3", true, "0.5.0",
         "the update's signature is for version 0.4.3, not for the offered 0.5.0"},
        {"the build of another release", ts + "\tversion:0.5.0+b2", true, "0.5.0", "is for version 0.5.0+b2"},
        {"no version in the comment", ts, true, "0.5.0", "does not name its version"},
        {"version only in the file name", "timestamp:1\tfile:launcher-0.5.0", true, "0.5.0",
         "does not name its version"},
        {"two versions", ts + "\tversion:0.5.0\tversion:0.4.3", true, "0.5.0", "more than one version"},
    };
    for (const auto& c : cases) {
        Target target;
        // Cleared so that hits below count only this case's package fetches.
        site.server.clear_log();
        lu::Updater u(site.config(target.path));
        // Signed with the case's own comment rather than release_sig, so the version field can be
        // missing, repeated or mismatched.
        int64_t handle = offer(site, u, package, site.signer.sign(package, c.prehashed, c.comment), {}, c.offered);
        std::string err = install_error(u, handle);
        if (*c.expect == '\0') {
            EXPECT_EQ(err, "") << c.name;
            EXPECT_EQ(testutil::read_file(target.path), package) << c.name;
            continue;
        }
        EXPECT_NE(err.find(c.expect), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(testutil::read_file(target.path), target.before) << c.name;
        EXPECT_TRUE(target.leftovers().empty()) << c.name;
        // Refused before the package is fetched at all.
        EXPECT_EQ(site.server.hits("/pkg/launcher"), 0u) << c.name;
    }
}

TEST(UpdateInstall, PackagesAboveTheSizeLimitAreRefused) {
    Site site;
    const uint64_t limit = 64 * 1024;
    std::string exact = testutil::read_file("/bin/true");
    ASSERT_LT(exact.size(), limit);
    // exact is the binary padded with x to exactly 65536 bytes; over is one byte more.
    exact.resize(limit, 'x');
    const std::string over = exact + "x";
    const std::string too_large = "the update package is larger than the limit of 65536 bytes";
    struct Case {
        const char* name;
        std::string package;
        std::function<void(Site&)> after;
        std::string expect;
    } cases[] = {
        {"at the limit", exact, nullptr, ""},
        {"one byte over, announced", over, nullptr, too_large},
        {"one byte over, sent slowly", over,
         [&](Site& s) {
             // 16384-byte chunks mean the limit is crossed while bytes arrive, not judged from an
             // announced length alone.
             s.server.route("/pkg/launcher", FakeRoute{.mode = FakeRoute::Mode::slow,
                                                       .body = over,
                                                       .chunk = 16384,
                                                       .chunk_delay = std::chrono::milliseconds(1)});
         },
         too_large},
        {"without end, unannounced", over,
         [](Site& s) { s.server.route("/pkg/launcher", FakeRoute{.mode = FakeRoute::Mode::endless, .chunk = 8192}); },
         too_large},
        // Counted after decoding: a small compressed answer that runs on past the limit.
        {"a gzip run-on", over,
         [](Site& s) {
             s.server.route("/pkg/launcher",
                            FakeRoute{.mode = FakeRoute::Mode::gzip, .body = std::string(size_t(16) << 20, 'x')});
         },
         too_large},
    };
    // Every case sets a 64 KiB limit. The error must match exactly, and the target changes only
    // when the package fits.
    for (auto& c : cases) {
        Target target;
        lu::Config config = site.config(target.path);
        config.max_package_size = limit;
        lu::Updater u(config);
        int64_t handle = offer(site, u, c.package, release_sig(site.signer, c.package));
        if (c.after) c.after(site);
        std::string err = install_error(u, handle);
        EXPECT_EQ(err, c.expect) << c.name;
        EXPECT_EQ(testutil::read_file(target.path), c.expect.empty() ? c.package : target.before) << c.name;
        EXPECT_TRUE(target.leftovers().empty()) << c.name;
    }
}

namespace {

// The process's peak resident size in KiB (VmHWM), and its reset to the present size.
long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    // Answers -1 when no VmHWM line is found.
    return -1;
}
bool reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    // Flushing makes a refused write show in the stream state, which the test asserts.
    return bool(out);
}

}  // namespace

TEST(UpdateInstall, APackageStreamsToItsFileNotIntoMemory) {
    Site site;
    Target target;
    // 48 << 20 is 48 MiB, or 50331648 bytes, the figure in the expected error text.
    const uint64_t limit = 48ull << 20;
    lu::Config config = site.config(target.path);
    config.max_package_size = limit;
    lu::Updater u(config);
    const std::string package = testutil::read_file("/bin/true");
    int64_t handle = offer(site, u, package, release_sig(site.signer, package));
    // With an endless body, only the size limit ends the download, so nearly 48 MiB must pass
    // through.
    site.server.route("/pkg/launcher", FakeRoute{.mode = FakeRoute::Mode::endless, .chunk = 65536});

    // Resetting first makes the peak reflect only this download, not earlier tests in the same
    // process.
    ASSERT_TRUE(reset_peak_rss());
    const long start = peak_rss_kib();
    uint64_t received = 0;
    std::string err;
    try {
        u.download_and_install(handle, [&](const Value& e) {
            if (e["event"] == "Progress") received += e["data"]["chunkLength"].get<uint64_t>();
        });
    } catch (const Error& e) {
        err = e.text();
    }
    const long peak = peak_rss_kib();
    EXPECT_EQ(err, "the update package is larger than the limit of 50331648 bytes");
    // 48 MiB minus 1 MiB is 49283072 bytes; getting past that shows the body really streamed.
    EXPECT_GT(received, limit - (1u << 20));  // the body did stream up to the limit
    // 48 MiB went through; the process grew by far less than that.
    EXPECT_LT(peak - start, 16 * 1024) << "peak " << peak << " KiB, from " << start << " KiB";
    EXPECT_EQ(testutil::read_file(target.path), target.before);
    EXPECT_TRUE(target.leftovers().empty());
}
