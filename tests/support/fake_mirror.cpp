/*
 * Writes a made-up game version to disk in the mirror's layout, so a FakeServer serving that
 * directory behaves as the mirror. write_fake_version draws every content byte from a Mersenne
 * Twister seeded by the shape, so one shape always gives the same files and hashes. It writes, in
 * order, the asset objects, the asset index, the libraries (the first with a natives zip from
 * stored_zip), the client jar, the version JSON and the manifest. Each document is hashed after
 * any edit hook has run, and each URL it records in FakeVersion maps to a file through
 * FakeVersion::file_of. TestApp builds an App whose fetcher reaches only the fake server and reads
 * the time from a shared counter.
 */
#include "fake_mirror.hpp"

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <random>

#include "base/digest.hpp"
#include "download/mirror.hpp"
#include "install/pipeline.hpp"
#include "install/resolve.hpp"

namespace testutil {

namespace fs = std::filesystem;
using launcher_lib::json::Value;
namespace digest = launcher_lib::digest;

namespace {

// Creates missing parent directories and overwrites any existing file. It throws if the stream
// failed at any point.
void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("writing " + p.string());
}

// ZIP fields are little-endian, so the low byte comes first: 0x1234 is written as 0x34 then 0x12.
void le16(std::string& s, uint16_t v) {
    s.push_back(char(v & 0xff));
    s.push_back(char(v >> 8));
}
void le32(std::string& s, uint32_t v) {
    le16(s, uint16_t(v & 0xffff));
    le16(s, uint16_t(v >> 16));
}

// Deterministic bytes: the same seed gives the same sequence of make and between results, provided
// the calls come in the same order.
class Bytes {
  public:
    explicit Bytes(uint64_t seed) : rng_(seed) {}
    std::string make(size_t n) {
        std::string s(n, '\0');
        size_t i = 0;
        // Each draw fills eight bytes, copied in host byte order; any remainder takes one draw per
        // byte. For n = 13 that is one eight-byte draw plus five single-byte draws.
        for (; i + 8 <= n; i += 8) {
            uint64_t v = rng_();
            std::memcpy(s.data() + i, &v, 8);
        }
        for (; i < n; ++i) s[i] = char(rng_());
        return s;
    }
    // Both bounds are inclusive.
    size_t between(size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng_); }

  private:
    std::mt19937_64 rng_;
};

// Asset objects sit under a directory named after the first two characters of their hash, for
// example "<base>/ab/ab12…".
std::string object_url(const std::string& hash) {
    return fmt::format("{}/{}/{}", launcher_lib::install::kAssetBase, hash.substr(0, 2), hash);
}

}  // namespace

// Each entry gets a local header followed by its raw data (method 0, no compression) and a
// matching central-directory record that holds the same CRC and sizes and the offset of that local
// header. After the last entry the central directory is appended, then the end record. Sizes and
// offsets are 32-bit and counts 16-bit, with no ZIP64 records.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out, central;
    for (const auto& [name, data] : entries) {
        uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
        // The offset is taken before the local header is written, so the central record points at
        // the header's start.
        uint32_t offset = uint32_t(out.size());
        le32(out, 0x04034b50);
        le16(out, 10);
        le16(out, 0);
        le16(out, 0);  // stored
        le32(out, 0);  // time, date
        le32(out, crc);
        le32(out, uint32_t(data.size()));
        le32(out, uint32_t(data.size()));
        le16(out, uint16_t(name.size()));
        le16(out, 0);
        out += name;
        out += data;
        le32(central, 0x02014b50);
        le16(central, 20);
        le16(central, 10);
        le16(central, 0);
        le16(central, 0);
        le32(central, 0);
        le32(central, crc);
        le32(central, uint32_t(data.size()));
        le32(central, uint32_t(data.size()));
        le16(central, uint16_t(name.size()));
        le16(central, 0);
        le16(central, 0);
        le16(central, 0);
        le16(central, 0);
        le32(central, 0);
        le32(central, offset);
        central += name;
    }
    // The central directory starts right after the last entry's data; the end record gives this
    // offset, the directory's size and the entry count twice (for this disk and in total).
    uint32_t cd_offset = uint32_t(out.size());
    out += central;
    le32(out, 0x06054b50);
    le16(out, 0);
    le16(out, 0);
    le16(out, uint16_t(entries.size()));
    le16(out, uint16_t(entries.size()));
    le32(out, uint32_t(central.size()));
    le32(out, cd_offset);
    le16(out, 0);
    return out;
}

// App::create sets the server's base (plus mirror_path) as the only mirror. The fetcher is then
// rebuilt with test options while keeping the resolver and store root of the one App::create made.
TestApp::TestApp(const FakeServer& server, const fs::path& root, const std::string& mirror_path) {
    using namespace launcher_lib;
    using namespace std::chrono_literals;
    app = App::create(root, {server.base() + mirror_path});
    fetch::Options o;
    o.connect_to = {server.connect_to_all()};
    o.trusted_http_origins = {server.base()};
    o.low_speed_window = 2s;
    o.query_timeout = 2000ms;
    // The lambda holds its own copy of the shared_ptr, so the counter outlives TestApp while the
    // fetcher uses it, and advance() is seen at once.
    auto clock = now;
    o.clock = [clock] { return clock->load(); };
    app->fetcher = fetch::Fetcher::create(app->fetcher.resolver, app->fetcher.store.root, 16, std::move(o));
}

// Order: library URLs (natives archive first), then the client, then the distinct objects. The
// asset index is not included.
std::vector<std::string> FakeVersion::batch_urls() const {
    std::vector<std::string> all = library_urls;
    all.push_back(client_url);
    all.insert(all.end(), object_urls.begin(), object_urls.end());
    return all;
}

// Throws for any URL whose host mirror_path does not map.
fs::path FakeVersion::file_of(const fs::path& mirror_dir, const std::string& url) {
    auto rel = launcher_lib::mirror::mirror_path(url);
    if (!rel) throw std::runtime_error("not on a mirrored host: " + url);
    return mirror_dir / *rel;
}

FakeVersion write_fake_version(const fs::path& mirror_dir, const FakeVersionShape& shape) {
    using namespace launcher_lib;
    Bytes gen(shape.seed);
    FakeVersion fv;
    fv.id = shape.id;
    const std::string meta = fmt::format("https://{}", mirror::hosts::version_meta);
    const std::string data = fmt::format("https://{}", mirror::hosts::game_data);
    const std::string libs = fmt::format("https://{}", mirror::hosts::libraries);
    auto place = [&](const std::string& url, const std::string& bytes) {
        put(FakeVersion::file_of(mirror_dir, url), bytes);
    };

    // Asset objects: random contents, the last name a second copy of the one before it.
    Value objects = Value::object();
    // The previous object's hash and size, reused by the last name.
    std::string last_hash;
    uint64_t last_size = 0;
    for (size_t i = 0; i < shape.objects; ++i) {
        std::string name = fmt::format("minecraft/sounds/s{:05}.ogg", i);
        // With two or more objects, the last name reuses the previous object's hash and size and
        // no new bytes are written. For objects = 20, names s00000 to s00018 get 19 files and
        // s00019 shares the file of s00018. With a single object, that object gets its own bytes.
        if (i + 1 == shape.objects && shape.objects >= 2) {
            objects[name] = {{"hash", last_hash}, {"size", last_size}};
            break;
        }
        std::string bytes = gen.make(gen.between(shape.object_min, shape.object_max));
        last_hash = digest::sha1_hex(bytes);
        last_size = bytes.size();
        place(object_url(last_hash), bytes);
        // Only bytes actually written are counted, so the shared object counts once.
        fv.bytes += bytes.size();
        objects[name] = {{"hash", last_hash}, {"size", last_size}};
    }
    // The names were made in ascending order, so this is the batch's order too.
    for (auto it = objects.begin(); it != objects.end(); ++it) {
        std::string url = object_url((*it)["hash"].get<std::string>());
        // The two names that share a hash are adjacent, so comparing with the previous URL is
        // enough to keep each URL once.
        if (fv.object_urls.empty() || fv.object_urls.back() != url) fv.object_urls.push_back(url);
    }
    Value index = {{"objects", objects}};
    // The hook runs before hashing, so the index's SHA-1 and URL describe the edited bytes.
    if (shape.edit_index) shape.edit_index(index);
    std::string index_bytes = launcher_lib::json::dump(index);
    std::string index_sha = digest::sha1_hex(index_bytes);
    // The URL carries the index's own SHA-1, and its file name "8" matches the assetIndex id and
    // the "assets" value below.
    fv.index_url = fmt::format("{}/v1/packages/{}/{}.json", meta, index_sha, "8");
    place(fv.index_url, index_bytes);

    // Libraries; the first carries a natives archive as well.
    Value libraries = Value::array();
    for (size_t i = 0; i < shape.libraries; ++i) {
        std::string group = "org/nuvra/fake", artifact = fmt::format("lib{}", i), ver = "1.0";
        std::string base = fmt::format("{}/{}/{}/{}", group, artifact, ver, artifact);
        std::string bytes = gen.make(gen.between(shape.library_min, shape.library_max));
        std::string url = fmt::format("{}/{}-{}.jar", libs, base, ver);
        Value lib = {{"name", fmt::format("org.nuvra.fake:{}:{}", artifact, ver)},
                     {"downloads",
                      {{"artifact",
                        {{"path", base + "-" + ver + ".jar"},
                         {"sha1", digest::sha1_hex(bytes)},
                         {"size", bytes.size()},
                         {"url", url}}}}}};
        // The natives URL is pushed before the library's own jar, which keeps the natives archive
        // first in library_urls and in batch_urls.
        if (i == 0) {
            std::string zip = stored_zip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                                          {"linux/x64/libfake.so", gen.make(512)},
                                          {"libfake-extra.so", gen.make(256)}});
            std::string nurl = fmt::format("{}/{}-{}-natives-linux.jar", libs, base, ver);
            lib["natives"] = {{"linux", "natives-linux"}};
            lib["downloads"]["classifiers"] = {
                {"natives-linux", {{"sha1", digest::sha1_hex(zip)}, {"size", zip.size()}, {"url", nurl}}}};
            place(nurl, zip);
            fv.library_urls.push_back(nurl);
            // The two .so entries by file name, in name order; the manifest entry is not among
            // them.
            fv.native_files = {"libfake-extra.so", "libfake.so"};
            fv.bytes += zip.size();
        }
        place(url, bytes);
        fv.library_urls.push_back(url);
        fv.bytes += bytes.size();
        libraries.push_back(lib);
    }

    std::string client = shape.client.empty() ? gen.make(shape.client_size) : shape.client;
    std::string client_sha = digest::sha1_hex(client);
    fv.client_url = fmt::format("{}/v1/objects/{}/client.jar", data, client_sha);
    place(fv.client_url, client);
    fv.bytes += client.size();

    Value version = {
        {"id", shape.id},
        {"type", "release"},
        {"mainClass", "net.minecraft.client.main.Main"},
        {"assets", "8"},
        {"assetIndex", {{"id", "8"}, {"sha1", index_sha}, {"size", index_bytes.size()}, {"url", fv.index_url}}},
        {"downloads", {{"client", {{"sha1", client_sha}, {"size", client.size()}, {"url", fv.client_url}}}}},
        {"libraries", libraries}};
    // As with the index, the edit comes before hashing, so the manifest's sha1 matches the written
    // file.
    if (shape.edit_version) shape.edit_version(version);
    std::string version_bytes = launcher_lib::json::dump(version);
    std::string version_sha = digest::sha1_hex(version_bytes);
    // The publisher's manifest writes a space in an id as "%20"; the file keeps the id as it is.
    std::string url_id;
    // Only spaces are encoded; "a b" becomes "a%20b".
    for (char c : shape.id) url_id += c == ' ' ? std::string("%20") : std::string(1, c);
    fv.version_url = fmt::format("{}/v1/packages/{}/{}.json", meta, version_sha, url_id);
    // The file is written at the path the unencoded id gives, while the manifest lists the encoded
    // URL.
    place(fmt::format("{}/v1/packages/{}/{}.json", meta, version_sha, shape.id), version_bytes);

    // "latest" points to this version for both release and snapshot. The second entry has no sha1,
    // and no file is written for it.
    Value manifest = {{"latest", {{"release", shape.id}, {"snapshot", shape.id}}},
                      {"versions",
                       {{{"id", shape.id},
                         {"type", "release"},
                         {"url", fv.version_url},
                         {"time", "2023-06-12T13:25:51+00:00"},
                         {"releaseTime", "2023-06-12T13:25:51+00:00"},
                         {"sha1", version_sha}},
                        {{"id", "1.19.4"},
                         {"type", "release"},
                         {"url", fmt::format("{}/v1/packages/{}/1.19.4.json", meta, std::string(40, '0'))},
                         {"releaseTime", "2023-03-14T12:56:18+00:00"}}}}};
    // The manifest goes to the mirror path of install::kManifestUrl, so a fetch of that URL
    // through the mirror finds it.
    place(install::kManifestUrl, launcher_lib::json::dump(manifest));
    return fv;
}

}  // namespace testutil
