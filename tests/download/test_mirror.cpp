/*
 * Checks how upstream download URLs become relative mirror paths and how a Resolver turns such a
 * path into an ordered list of places to fetch from. mirror_path accepts only an exact http or
 * https scheme and an exact host from kRoutes, then applies that host's prefix rule; anything else
 * yields none. Resolver::candidates builds on that result: it lists a local file under the store
 * root first, then each extra base, then each mirror base, and finally the original URL.
 * placeholder_base decides whether a configured base means no mirror, and builtin_resolver drops
 * such a base.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "download/mirror.hpp"

using namespace launcher_lib::mirror;

namespace {

// One expected mapping; rel is optional so it compares directly with mirror_path's optional
// result.
struct Row {
    const char* url;
    std::optional<std::string> rel;
};

// Every service of the mapping, with the real upstream URLs the launcher meets.
const Row kCarried[] = {
    {"https://piston-meta.mojang.com/mc/game/version_manifest_v2.json", "mc/game/version_manifest_v2.json"},
    {"https://piston-data.mojang.com/v1/objects/0c3ec587/client.jar", "v1/objects/0c3ec587/client.jar"},
    {"https://launchermeta.mojang.com/v1/products/java-runtime/2ec0cc96/all.json",
     "v1/products/java-runtime/2ec0cc96/all.json"},
    {"https://launcher.mojang.com/v1/objects/3737db93/server.jar", "v1/objects/3737db93/server.jar"},
    {"https://libraries.minecraft.net/com/mojang/brigadier/1.0.18/brigadier-1.0.18.jar",
     "libraries/com/mojang/brigadier/1.0.18/brigadier-1.0.18.jar"},
    {"https://resources.download.minecraft.net/bd/bdf48ef6b5d0d23bbb02e17d04865216179f510a",
     "assets/bd/bdf48ef6b5d0d23bbb02e17d04865216179f510a"},
    {"https://meta.fabricmc.net/v2/versions/loader/1.20.1", "fabric-meta/v2/versions/loader/1.20.1"},
    {"https://maven.fabricmc.net/net/fabricmc/fabric-loader/0.15.0/fabric-loader-0.15.0.jar",
     "maven/net/fabricmc/fabric-loader/0.15.0/fabric-loader-0.15.0.jar"},
    {"https://meta.quiltmc.org/v3/versions/loader", "quilt-meta/v3/versions/loader"},
    {"https://maven.quiltmc.org/repository/release/org/quiltmc/quilt-loader/0.26.0/quilt-loader-0.26.0.jar",
     "maven/org/quiltmc/quilt-loader/0.26.0/quilt-loader-0.26.0.jar"},
    {"https://maven.minecraftforge.net/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar",
     "maven/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar"},
    {"https://files.minecraftforge.net/maven/net/minecraftforge/forge/maven-metadata.xml",
     "maven/net/minecraftforge/forge/maven-metadata.xml"},
    {"https://maven.neoforged.net/api/maven/versions/releases/net/neoforged/neoforge",
     "neoforge-api/releases/net/neoforged/neoforge"},
    {"https://maven.neoforged.net/releases/net/neoforged/neoforge/20.4.80/neoforge-20.4.80-installer.jar",
     "maven/net/neoforged/neoforge/20.4.80/neoforge-20.4.80-installer.jar"},
    {"https://api.modrinth.com/v2/search?query=sodium&limit=20", "modrinth/v2/search?query=sodium&limit=20"},
    {"https://cdn.modrinth.com/data/AANobbMI/versions/4GyXKCLd/sodium-fabric.jar",
     "modrinth-cdn/data/AANobbMI/versions/4GyXKCLd/sodium-fabric.jar"},
    {"https://api.curseforge.com/v1/mods/238222/files", "curseforge/v1/mods/238222/files"},
    {"https://edge.forgecdn.net/files/4585/249/jei.jar", "forgecdn/files/4585/249/jei.jar"},
    {"https://bmclapi2.bangbang93.com/maven/com/optifine/1.20.1/OptiFine_1.20.1_HD_U_I6.jar",
     "maven/com/optifine/1.20.1/OptiFine_1.20.1_HD_U_I6.jar"},
    {"https://bmclapi2.bangbang93.com/optifine/1.20.1/HD_U/I6", "optifine/1.20.1/HD_U/I6"},
    {"https://bmclapi2.bangbang93.com/forge/minecraft/1.20.1", "forge/minecraft/1.20.1"},
    {"https://bmclapi2.bangbang93.com/neoforge/list/1.20.4", "neoforge/list/1.20.4"},
    {"https://authlib-injector.yushi.moe/artifact/latest.json", "mirrors/authlib-injector/artifact/latest.json"},
};

// Besides checking each row, this gathers the hosts the rows use so they can be compared with the
// hosts kRoutes declares.
TEST(MirrorPath, EveryRowOfTheTable) {
    std::set<std::string> hosts;
    for (const auto& row : kCarried) {
        EXPECT_EQ(mirror_path(row.url), row.rel) << row.url;
        std::string rest = std::string(row.url).substr(8);
        hosts.insert(rest.substr(0, rest.find('/')));
    }
    // Nineteen services; a host added to the table without a row here shows up as a difference.
    std::set<std::string> table_hosts;
    for (const auto& r : kRoutes) table_hosts.insert(std::string(r.host));
    // There are 23 rows but 19 distinct hosts, because some hosts carry several path prefixes: one
    // host appears in four rows and another in two.
    EXPECT_EQ(hosts.size(), 19u);
    // Set equality fails both ways: a kRoutes host with no row here, or a row whose host kRoutes
    // lacks.
    EXPECT_EQ(hosts, table_hosts);
}

TEST(MirrorPath, HttpMapsLikeHttps) {
    for (const auto& row : kCarried) {
        // Only the scheme is swapped, so the same relative path is expected.
        std::string http = "http://" + std::string(row.url).substr(8);
        EXPECT_EQ(mirror_path(http), row.rel) << http;
    }
}

// Each entry fails exactly one condition, either the host's path rule or the exact spelling of
// scheme and host, so each expectation pins one rule.
TEST(MirrorPath, FailedPathConditionsAndForeignUrlsMapToNone) {
    const char* none[] = {
        // Quilt outside the release repository.
        "https://maven.quiltmc.org/repository/snapshot/org/quiltmc/x.jar",
        "https://maven.quiltmc.org/org/quiltmc/x.jar",
        // NeoForge outside its two trees.
        "https://maven.neoforged.net/snapshots/net/neoforged/x.jar",
        "https://maven.neoforged.net/api/maven/latest/x",
        // Forge files host outside "maven/".
        "https://files.minecraftforge.net/net/minecraftforge/forge/index_1.20.1.html",
        // Community mirror outside its four prefixes.
        "https://bmclapi2.bangbang93.com/version/1.20.1/client",
        "https://bmclapi2.bangbang93.com/maven/net/fabricmc/x.jar",
        "https://bmclapi2.bangbang93.com/optifine",
        // Spelling of scheme and host is exact.
        "HTTPS://libraries.minecraft.net/a.jar",
        "Https://libraries.minecraft.net/a.jar",
        "https://Libraries.minecraft.net/a.jar",
        "https://LIBRARIES.MINECRAFT.NET/a.jar",
        "https://libraries.minecraft.net:443/a.jar",
        "https://user@libraries.minecraft.net/a.jar",
        "ftp://libraries.minecraft.net/a.jar",
        "libraries.minecraft.net/a.jar",
        "//libraries.minecraft.net/a.jar",
        "",
        // Other hosts, including look-alikes.
        "https://example.com/a.jar",
        "https://evil.libraries.minecraft.net/a.jar",
        "https://libraries.minecraft.net.evil.com/a.jar",
        "https://libraries.minecraft.ne/a.jar",
    };
    for (const char* url : none) EXPECT_EQ(mirror_path(url), std::nullopt) << url;
}

// With nothing after the host, the result depends on the host's rule. A plain prefix yields that
// prefix plus "/", with or without a trailing slash. An empty prefix yields an empty but present
// path. Rules that require a path prefix yield none.
TEST(MirrorPath, SchemeAndHostOnly) {
    EXPECT_EQ(mirror_path("https://api.modrinth.com"), "modrinth/");
    EXPECT_EQ(mirror_path("https://api.modrinth.com/"), "modrinth/");
    EXPECT_EQ(mirror_path("https://piston-meta.mojang.com"), "");
    EXPECT_EQ(mirror_path("https://maven.quiltmc.org"), std::nullopt);
    EXPECT_EQ(mirror_path("https://files.minecraftforge.net"), std::nullopt);
    EXPECT_EQ(mirror_path("https://bmclapi2.bangbang93.com/"), std::nullopt);
}

// The path after the host is copied byte for byte: fragments, "..", doubled slashes and percent
// escapes are neither decoded nor normalised here.
TEST(MirrorPath, PathIsKeptAsGiven) {
    EXPECT_EQ(mirror_path("https://libraries.minecraft.net/a/b.jar#frag"), "libraries/a/b.jar#frag");
    EXPECT_EQ(mirror_path("https://libraries.minecraft.net/../../etc/passwd"), "libraries/../../etc/passwd");
    // This host's prefix is empty, so a path starting with a second slash keeps that slash at the
    // front of the result.
    EXPECT_EQ(mirror_path("https://piston-meta.mojang.com//etc/passwd"), "/etc/passwd");
    EXPECT_EQ(mirror_path("https://libraries.minecraft.net/a%20b/c.jar"), "libraries/a%20b/c.jar");
}

// The output puts extra bases before mirror bases, even though the constructor takes the mirror
// bases first. Any number of trailing slashes on a base collapses so that exactly one slash joins
// the base and the path.
TEST(Resolver, CandidatesInOrderWithTrailingSlashesIgnored) {
    // Aggregate order: store root, mirror bases, extra bases.
    Resolver r{
        "/data/store", {"http://127.0.0.1:9001/mirror///", "http://127.0.0.1:9002"}, {"http://127.0.0.1:9000/extra/"}};
    const std::string url = "https://libraries.minecraft.net/org/ow2/asm/asm/9.6/asm-9.6.jar";
    const std::string rel = "libraries/org/ow2/asm/asm/9.6/asm-9.6.jar";
    std::vector<Source> want{
        Source::local("/data/store/" + rel),
        Source::remote("http://127.0.0.1:9000/extra/" + rel),
        Source::remote("http://127.0.0.1:9001/mirror/" + rel),
        Source::remote("http://127.0.0.1:9002/" + rel),
        Source::remote(url),
    };
    EXPECT_EQ(r.candidates(url), want);

    // The same bases without trailing slashes must give an identical list, which shows a slash is
    // added when missing.
    Resolver plain{
        "/data/store", {"http://127.0.0.1:9001/mirror", "http://127.0.0.1:9002"}, {"http://127.0.0.1:9000/extra"}};
    EXPECT_EQ(plain.candidates(url), want);
}

// When mirror_path gives none, no local or base candidate is made. This includes a host with a
// failed path rule and an upper-case scheme.
TEST(Resolver, UncarriedUrlHasOnlyItself) {
    Resolver r{"/data/store", {"http://127.0.0.1:9001"}, {"http://127.0.0.1:9000"}};
    for (const char* url : {"https://example.com/file.jar", "https://maven.quiltmc.org/repository/snapshot/x.jar",
                            "HTTPS://libraries.minecraft.net/a.jar"}) {
        EXPECT_EQ(r.candidates(url), std::vector<Source>{Source::remote(url)}) << url;
    }
}

// The local candidate is joined as text, root + "/" + rel. So ".." survives, and a leading slash
// in rel doubles the separator instead of making an absolute path that would replace the root, as
// std::filesystem's operator/ does.
TEST(Resolver, UnfilteredLocalCandidateStaysUnderTheRootAsText) {
    Resolver r{"/data/store", {"http://127.0.0.1:9001"}, {}};
    // The store answers these as absent; the candidate itself is not filtered.
    auto dotdot = r.candidates("https://libraries.minecraft.net/../x.jar");
    // Three candidates: the local file, the single mirror, and the URL, since there are no extra
    // bases.
    ASSERT_EQ(dotdot.size(), 3u);
    EXPECT_EQ(dotdot[0], Source::local("/data/store/libraries/../x.jar"));
    EXPECT_EQ(dotdot[1], Source::remote("http://127.0.0.1:9001/libraries/../x.jar"));
    // A leading "/" in the mirror path must not replace the root.
    auto rooted = r.candidates("https://piston-meta.mojang.com//etc/passwd");
    EXPECT_EQ(rooted[0], Source::local("/data/store//etc/passwd"));
}

// A base counts as a placeholder when it is empty or its host is "invalid" or ends in ".invalid",
// the reserved top-level name. Letter case, a trailing dot, a port, user info and a missing scheme
// are tolerated. ".invalid" in the path or query, or a host that merely starts with "invalid." or
// contains "invalidated", does not count.
TEST(Resolver, PlaceholderBasesStandForNoMirror) {
    struct Case {
        const char* base;
        bool placeholder;
    } cases[] = {
        {"", true},
        {"https://mirror.nuvra.invalid", true},
        {"https://mirror.nuvra.invalid/", true},
        {"https://mirror.nuvra.INVALID:8443/base", true},
        {"https://user@mirror.invalid./m", true},
        {"https://invalid", true},
        {"mirror.nuvra.invalid", true},
        {"https://mirror.example.org", false},
        {"https://invalid.example.org/m", false},
        {"https://mirror.invalidated.org", false},
        {"https://mirror.example.org/x.invalid", false},
        {"https://mirror.example.org?x.invalid", false},
        {"http://127.0.0.1:9001", false},
        {"http://[::1]:9001", false},
    };
    for (const auto& c : cases) EXPECT_EQ(placeholder_base(c.base), c.placeholder) << c.base;
}

// The branch taken depends on the compile-time value of NUVRA_MIRROR_BASE. Either way
// builtin_resolver sets no extra bases and takes its mirror bases from builtin_bases.
TEST(Resolver, BuiltinListHoldsTheMakersMirrorUnlessItIsAPlaceholder) {
    Resolver r = builtin_resolver("/data/store");
    EXPECT_TRUE(r.extra_bases.empty());
    EXPECT_EQ(r.mirror_bases, builtin_bases());
    const std::string url = "https://libraries.minecraft.net/a.jar";
    if (placeholder_base(NUVRA_MIRROR_BASE)) {
        // Downloads go straight to their origin: no attempt on an address that cannot answer.
        EXPECT_TRUE(r.mirror_bases.empty());
        // With only the local file and the origin, there is no mirror candidate between them.
        EXPECT_EQ(r.candidates(url),
                  (std::vector<Source>{Source::local("/data/store/libraries/a.jar"), Source::remote(url)}));
    } else {
        EXPECT_EQ(r.mirror_bases, std::vector<std::string>{NUVRA_MIRROR_BASE});
        // With one real built-in base, the list is the local file, that mirror, and the origin.
        EXPECT_EQ(r.candidates(url).size(), 3u);
    }
}

}  // namespace
