// The shell's parts that need no display: the embedded file table and its request paths, the
// compiled-in configuration, the access rules, the main-thread queue, the file drops and the open
// dialog's options and answers.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/error.hpp"
#include "launch/game.hpp"
#include "shell/access.hpp"
#include "shell/assets.hpp"
#include "shell/backlog.hpp"
#include "shell/context.hpp"
#include "shell/dialog.hpp"
#include "shell/drop.hpp"
#include "shell/webshell.hpp"

namespace launcher_lib::shell {
// The fixture table the tests below read: the first test expects exactly eight entries in it, and
// the digest test expects exactly one inline script digest.
const AssetTable& fixture_assets();
}

using namespace launcher_lib;
using namespace launcher_lib::shell;

namespace {

// Reads a fixture file whole, in binary, from the fixture root with the table path appended; table
// paths begin with "/". A file that cannot be opened gives an empty string, which then fails the
// size comparison in the caller.
std::string read_fixture(const std::string& rel) {
    std::ifstream in(std::string(NUVRA_FIXTURE_UI) + rel, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Standard base64 with padding; the buffer holds the encoded text plus the terminating NUL that
// EVP_EncodeBlock writes. For 5 input bytes that is 4*((5+2)/3)+1 = 9 bytes, and the call returns
// 8, so the NUL is cut off by the resize.
std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n);
    return out;
}

// Decoded data is never longer than its base64 text, so a buffer of the text's length is enough.
// Any decoding error gives an empty string, so a caller's later prefix or size checks fail instead
// of reading garbage.
std::string base64_decode(const std::string& text) {
    std::string out(text.size(), '\0');
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    EVP_DecodeInit(ctx);
    int n = 0, tail = 0;
    // EVP_DecodeUpdate reports an error as -1, and EVP_DecodeFinal returns 1 on success; the bytes
    // of both calls are written one after the other, so the length is n + tail.
    bool ok =
        EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) >= 0 &&
        EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
    // The context is freed before the early return so that failure does not leak it.
    EVP_ENCODE_CTX_free(ctx);
    if (!ok) return "";
    out.resize(n + tail);
    return out;
}

TEST(EmbeddedFiles, EveryEntryDecodesToTheFileItCameFrom) {
    const AssetTable& t = fixture_assets();
    Assets assets(t);
    // Pinning the count keeps an empty or truncated table from passing the loop vacuously.
    ASSERT_EQ(t.count, 8u);
    for (size_t i = 0; i < t.count; ++i) {
        SCOPED_TRACE(t.files[i].path);
        std::string on_disk = read_fixture(t.files[i].path);
        EXPECT_EQ(t.files[i].raw_size, on_disk.size());
        // The decoded content must match the file on disk byte for byte, not just in length.
        EXPECT_EQ(*assets.content(t.files[i]), on_disk);
    }
    // The product's own table decodes as well.
    Assets product(embedded_assets());
    // The product's table must hold the entry page, since every miss is served from it.
    ASSERT_NE(product.find("/index.html"), nullptr);
    for (size_t i = 0; i < embedded_assets().count; ++i) {
        // Only sizes are checked for the product: its files are not available as fixtures, but
        // each entry must still decompress to its recorded raw size.
        EXPECT_EQ(product.content(embedded_assets().files[i])->size(), embedded_assets().files[i].raw_size);
    }
}

// The MIME type is chosen by file extension; scripts get "text/javascript" and fonts a "font/"
// type.
TEST(EmbeddedFiles, ContentTypesFollowTheFileKind) {
    Assets assets(fixture_assets());
    struct Case {
        const char* path;
        const char* mime;
    } cases[] = {
        {"/index.html", "text/html"},   {"/assets/app-x.js", "text/javascript"}, {"/assets/style.css", "text/css"},
        {"/logo.svg", "image/svg+xml"}, {"/assets/pic.png", "image/png"},        {"/assets/font.woff2", "font/woff2"},
    };
    for (const auto& c : cases) {
        const EmbeddedFile* f = assets.find(c.path);
        ASSERT_NE(f, nullptr) << c.path;
        EXPECT_STREQ(f->mime, c.mime) << c.path;
    }
}

TEST(EmbeddedFiles, RequestPathsFindTheirFile) {
    Assets assets(fixture_assets());
    struct Case {
        const char* request;
        const char* served;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},         // through "{p}.html"
        {"/about", "/about.html"},         // through "{p}.html"
        {"/guide", "/guide/index.html"},   // through "{p}/index.html"
        {"/guide/", "/guide/index.html"},  // one trailing "/" dropped first
        {"/assets/app%2Dx.js", "/assets/app-x.js"},
        {"/assets/app%2dx.js", "/assets/app-x.js"},
        {"/nothing.js", "/index.html"},  // a miss gets the entry page, not an error
        {"/assets/", "/index.html"},
        {"/assets/app-x.js/", "/assets/app-x.js"},
        {"//assets/app-x.js", "/index.html"},  // only one leading "/" is dropped
    };
    // Each request must resolve to some file; the cases show the lookup order: exact path, then
    // "{p}.html", then "{p}/index.html", then the entry page.
    for (const auto& c : cases) {
        auto s = assets.serve(c.request);
        ASSERT_TRUE(s) << c.request;
        EXPECT_STREQ(s->file->path, c.served) << c.request;
    }
    EXPECT_EQ(assets.serve("/")->bytes, assets.serve("/index.html")->bytes);  // cached, one copy
}

// request_key decodes percent escapes before it drops the leading "/", as the last case shows, and
// turns any byte sequence that is not valid UTF-8 into U+FFFD.
TEST(EmbeddedFiles, RequestKeyDecodesPercentAsUtf8) {
    struct Case {
        const char* in;
        std::string key;
    } cases[] = {
        {"/a%20b", "a b"},
        {"/%D8%B3", "\xD8\xB3"},       // Arabic letter seen, valid UTF-8
        {"/x%FFy", "x\xEF\xBF\xBDy"},  // invalid byte -> U+FFFD
        {"/%C3", "\xEF\xBF\xBD"},      // cut sequence
        {"/%zz%4", "%zz%4"},           // not escapes: kept as they are
        {"/a%2Fb", "a/b"},
        {"%2F", ""},  // decodes to "/", then the leading "/" goes
    };
    for (const auto& c : cases) EXPECT_EQ(request_key(c.in), c.key) << c.in;
}

// The build tool's directory walk: every file under the root, dot files left out, and a failure when
// the page or a style sheet names, or a script imports, a file that is not there.
TEST(EmbeddedFiles, DirectoryWalkChecksWhatPagesStyleSheetsAndScriptsName) {
    namespace fs = std::filesystem;
    // A process-specific name keeps concurrent test runs from walking each other's trees.
    fs::path root = fs::temp_directory_path() / ("nuvra-embed-" + std::to_string(getpid()));
    // Parent directories are created first so that nested paths such as "assets/app.js" can be
    // written into an empty root.
    auto write = [&](const std::string& rel, const std::string& text) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << text;
    };
    // The page mixes references that must be checked with ones that must not: the src inside the
    // inline script string, the external https link and the "#top" fragment are skipped, and the
    // single-quoted href loses its "?v=1" query before it is looked up.
    const std::string page =
        "<!doctype html><html><head><link rel=\"icon\" href=\"/favicon.svg\">"
        "<script>var s = 'src=\"/not-a-file.js\"';</script>"
        "<script type=\"module\" src=\"/assets/app.js\"></script>"
        "<link rel=\"stylesheet\" href='/assets/style.css?v=1'><a href=\"https://example.org/x\">x</a>"
        "<a href=\"#top\">t</a></head><body></body></html>";
    // The first url() is absolute and followed by format(); "pic.png#frag" resolves against the
    // sheet's own directory to /assets/pic.png with the fragment dropped; the data: URL is not
    // looked up.
    const std::string css =
        "@font-face{src:url(/assets/font.woff2) format(\"woff2\")}"
        ".a{background:url('pic.png#frag')}.b{background:url(data:image/png;base64,AAAA)}";
    // A split bundle: a chunk shared at start, one fetched on demand, a package name left alone.
    const std::string app =
        "import{a as b}from\"./shared.js\";import\"react\";"
        "const later=()=>import(`./later.js`);const s='from \"x\"';";
    // Each case is a full tree written from scratch; "missing" is a substring expected in the
    // tool's error output.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string missing;  // empty: the walk succeeds
    } cases[] = {
        {"everything there",
         {{"index.html", page},
          {"favicon.svg", "<svg/>"},
          {"assets/app.js", app},
          {"assets/shared.js", "export const a=1"},
          {"assets/later.js", "1"},
          {"assets/style.css", css},
          {"assets/font.woff2", "wOF2"},
          {"assets/pic.png", "p"},
          {".hidden", "x"}},
         ""},
        {"module script missing",
         {{"index.html", page},
          {"favicon.svg", "<svg/>"},
          {"assets/style.css", css},
          {"assets/font.woff2", "wOF2"},
          {"assets/pic.png", "p"}},
         "/index.html names /assets/app.js"},
        {"font of the style sheet missing",
         {{"index.html", page},
          {"favicon.svg", "<svg/>"},
          {"assets/app.js", app},
          {"assets/shared.js", "export const a=1"},
          {"assets/later.js", "1"},
          {"assets/style.css", css},
          {"assets/pic.png", "p"}},
         "/assets/style.css names /assets/font.woff2"},
        {"picture named relative to the style sheet missing",
         {{"index.html", page},
          {"favicon.svg", "<svg/>"},
          {"assets/app.js", app},
          {"assets/shared.js", "export const a=1"},
          {"assets/later.js", "1"},
          {"assets/style.css", css},
          {"assets/font.woff2", "wOF2"},
          {"pic.png", "at the root, not beside the sheet"}},
         "/assets/style.css names /assets/pic.png"},
        {"chunk imported at start missing",
         {{"index.html", page},
          {"favicon.svg", "<svg/>"},
          {"assets/app.js", app},
          {"assets/later.js", "1"},
          {"assets/style.css", css},
          {"assets/font.woff2", "wOF2"},
          {"assets/pic.png", "p"}},
         "/assets/app.js names /assets/shared.js"},
        {"chunk imported on demand missing",
         {{"index.html", page},
          {"favicon.svg", "<svg/>"},
          {"assets/app.js", app},
          {"assets/shared.js", "export const a=1"},
          {"assets/style.css", css},
          {"assets/font.woff2", "wOF2"},
          {"assets/pic.png", "p"}},
         "/assets/app.js names /assets/later.js"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tree is wiped before each case so that files from an earlier case cannot satisfy a
        // later one.
        fs::remove_all(root);
        for (const auto& [rel, text] : c.files) write(rel, text);
        // The output and error files sit beside the root, not inside it, so the walk never picks
        // them up.
        fs::path out = root.string() + ".cpp", err = root.string() + ".err";
        // Arguments are the output source, the table name and the root; stderr goes to a file so
        // the failure message can be checked.
        std::string cmd = std::string(NUVRA_EMBED_ASSETS) + " " + out.string() + " probe_table " + root.string() +
                          " 2>" + err.string();
        int status = std::system(cmd.c_str());
        std::ifstream e(err);
        std::string err_text((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
        if (c.missing.empty()) {
            ASSERT_EQ(status, 0) << err_text;
            std::ifstream g(out);
            std::string generated((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
            // The generated table pairs each path with its MIME type, leaves out dot files and
            // carries a sha256 digest for the page's inline script.
            EXPECT_NE(generated.find("\"/assets/font.woff2\", \"font/woff2\""), std::string::npos);
            EXPECT_EQ(generated.find(".hidden"), std::string::npos);
            EXPECT_NE(generated.find("'sha256-"), std::string::npos);
        } else {
            // A missing reference must make the tool exit with a failure and name both the
            // referring file and the missing path.
            EXPECT_NE(status, 0);
            EXPECT_NE(err_text.find(c.missing), std::string::npos) << err_text;
        }
        // The output and error files are removed per case, so a stale output cannot pass the next
        // one.
        fs::remove(out);
        fs::remove(err);
    }
    fs::remove_all(root);
}

// A stream that decodes to more or fewer bytes than expected, or that is cut short, must throw
// rather than return partial data.
TEST(EmbeddedFiles, CorruptStreamIsAnError) {
    const EmbeddedFile& f = fixture_assets().files[0];
    // With a raw size one larger than the data yields, the stream ends before the buffer is full.
    EXPECT_THROW(brotli_decode(f.data, f.size, f.raw_size + 1), Error);
    EXPECT_THROW(brotli_decode(f.data, f.size - 1, f.raw_size), Error);
    // The guard is needed because raw_size is unsigned: for an empty file, raw_size - 1 would wrap
    // to the largest value.
    if (f.raw_size > 0) {
        EXPECT_THROW(brotli_decode(f.data, f.size, f.raw_size - 1), Error);
    }
}

TEST(EmbeddedFiles, InlineScriptsAreHashedIntoThePolicy) {
    const AssetTable& t = fixture_assets();
    // This text must equal byte for byte the inline script in the fixture page, since any
    // difference changes the hash.
    std::string script = R"(document.documentElement.classList.toggle("dark", true);)";
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(script.data(), script.size(), md, &len, EVP_sha256(), nullptr);
    // The 32-byte SHA-256 digest encodes to 44 base64 characters, wrapped as 'sha256-…' in the
    // form a policy source takes.
    std::string digest = "'sha256-" + base64(std::string(reinterpret_cast<char*>(md), len)) + "'";
    ASSERT_EQ(t.digest_count, 1u);
    EXPECT_EQ(t.script_digests[0], digest);

    // content_policy joins directives with "; " and appends each script digest to script-src. When
    // script-src is absent, as in the second call, it is added as "'self'" followed by the
    // digests.
    EXPECT_EQ(content_policy({{"default-src", "'self'"}, {"script-src", "'self'"}}, t),
              "default-src 'self'; script-src 'self' " + digest);
    EXPECT_EQ(content_policy({{"default-src", "'self'"}}, t), "default-src 'self'; script-src 'self' " + digest);
}

TEST(Configuration, TheBuildsContextHoldsTheWindowAndIdentity) {
    // The context is built from the configuration and file table compiled into the program, so
    // these values pin what ships.
    Context ctx = build_context();
    const AppConfig& c = ctx.config;
    EXPECT_EQ(c.product_name, "Nuvra Launcher");
    EXPECT_EQ(c.version, "0.4.4");
    EXPECT_EQ(c.identifier, "app.nuvra.launcher");
    ASSERT_EQ(c.app.windows.size(), 1u);
    const WindowConfig* w = ctx.window("main");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title, "Nuvra Launcher");
    EXPECT_EQ(w->url, "index.html");
    EXPECT_EQ(w->width, 1100);
    EXPECT_EQ(w->height, 760);
    EXPECT_EQ(w->min_width, 900);
    EXPECT_EQ(w->min_height, 640);
    // max_width is optional and unset, so the window can grow without limit.
    EXPECT_FALSE(w->max_width);
    EXPECT_FALSE(w->decorations);
    EXPECT_TRUE(w->resizable);
    EXPECT_EQ(w->background_color, (std::vector<uint32_t>{10, 10, 10, 255}));
    EXPECT_NE(ctx.csp.find("default-src 'self'"), std::string::npos);

    // The updater's settings: one https endpoint and a minisign public key, base64 of the key file.
    json::Value up = ctx.plugin_settings("updater");
    // Exactly one endpoint, and it must use https.
    ASSERT_TRUE(up["endpoints"].is_array());
    ASSERT_EQ(up["endpoints"].size(), 1u);
    std::string endpoint = up["endpoints"][0];
    EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
    EXPECT_NE(endpoint.find("/launcher/updates/latest.json"), std::string::npos);
    std::string pubkey = up["pubkey"];
    // The key is checked in layers: base64 of a two-line key file, a fixed comment prefix with 16
    // characters after it, then a second base64 line that decodes to 42 bytes beginning with "Ed".
    EXPECT_EQ(pubkey.size(), 152u);
    std::string file = base64_decode(pubkey);
    const std::string comment = "untrusted comment: minisign public key ";
    ASSERT_EQ(file.rfind(comment, 0), 0u) << file;
    size_t nl = file.find('\n');
    // nl minus the prefix length is the number of characters that follow the prefix on the first
    // line.
    EXPECT_EQ(nl - comment.size(), 16u);
    // The second line runs from just after the first newline to the next newline.
    std::string key = base64_decode(file.substr(nl + 1, file.find('\n', nl + 1) - nl - 1));
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
    EXPECT_EQ(up["windows"]["installMode"], "passive");

    // The count of keys the grants allow is pinned, so any change to the capability set has to
    // show up here.
    EXPECT_EQ(ctx.access.allowed_keys(), 104u);
    auto dir = app_data_dir(c);
    ASSERT_TRUE(dir);
    // The data directory's last component is the application identifier.
    EXPECT_EQ(dir->filename(), "app.nuvra.launcher");
}

TEST(Configuration, BrokenConfigurationFailsToBuild) {
    const AssetTable& t = fixture_assets();
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {"{", "reading the application configuration: "},
        {R"({"productName":"x","version":"1","identifier":"a.b"})",
         "reading the application configuration: missing field `app`"},
        {R"({"productName":"x","version":"1","identifier":"a.b","app":{"windows":[{"label":"main"},{"label":"main"}]}})",
         "window label `main` is not unique"},
        {R"({"productName":"x","version":"1","identifier":"../x","app":{"windows":[]}})",
         "`../x` is not an application identifier"},
        {R"({"productName":"x","version":"1","identifier":"a.b","app":{"windows":[{"label":"m","backgroundColor":[1,2,3]}]}})",
         "backgroundColor needs red, green, blue and alpha"},
    };
    for (const auto& c : cases) {
        try {
            // This overload takes the configuration text and the tables directly, so malformed
            // input can be tried without rebuilding.
            build_context(c.json, t, t);
            // Reaching this line means the broken configuration was accepted.
            ADD_FAILURE() << "built from " << c.json;
        } catch (const Error& e) {
            // rfind with position 0 matches only at the start, so this is a prefix test; parser
            // details may follow the fixed message.
            EXPECT_EQ(e.text().rfind(c.message, 0), 0u) << e.text();
        }
    }
}

TEST(Access, GrantsDecideWhatThePageMayInvoke) {
    Context ctx = build_context();
    const AccessRules& rules = ctx.access;
    // A caller is a window label and whether its page is local; the same label from a remote page
    // is refused.
    Caller main{"main", true};
    Caller other{"other", true};
    Caller remote{"main", false};
    struct Case {
        const char* key;
        Caller caller;
        bool allowed;
    } cases[] = {
        {"app_version", main, true},      // own commands need no grant
        {"no_such_command", main, true},  // ... and a miss is the dispatcher's to answer
        {"app_version", other, false},
        {"app_version", remote, false},
        {"plugin:process|restart", main, true},
        {"plugin:process|exit", main, false},  // in the plug-in's defaults, but not granted
        {"plugin:dialog|open", main, true},
        {"plugin:dialog|message", main, false},
        {"plugin:dialog|save", main, false},
        {"plugin:dialog|open", other, false},
        {"plugin:dialog|open", remote, false},
        {"plugin:window|is_maximized", main, true},
        {"plugin:window|start_dragging", main, true},
        {"plugin:window|set_title", main, false},
        {"plugin:event|listen", main, true},
        {"plugin:updater|download_and_install", main, true},
        {"plugin:opener|open_url", main, true},
        {"plugin:opener|open_path", main, false},
        {"plugin:window", main, false},
        {"plugin:", main, false},
    };
    for (const auto& c : cases) {
        // check returns the refusal text, or nothing when the command is allowed.
        auto refused = rules.check(c.key, c.caller);
        EXPECT_EQ(!refused, c.allowed) << c.key << " from " << c.caller.window << (c.caller.local ? "" : " (remote)");
        if (refused) {
            // Every refusal uses one message form that names the command key.
            EXPECT_EQ(*refused, std::string("Command ") + c.key + " not allowed by ACL");
        }
    }
}

TEST(Access, OpenerScopeAllowsOnlyItsUrlPatterns) {
    Context ctx = build_context();
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://modrinth.com/mod/x", true},
        {"http://example.com", true},
        {"mailto:a@b.c", true},
        {"tel:123", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"HTTPS://x", false},
        {"", false},
        {"/tmp/x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ctx.access.url_allowed("opener", c.url), c.allowed) << c.url;
    // A plug-in with no URL scope allows no URL at all.
    EXPECT_FALSE(ctx.access.url_allowed("dialog", "https://x"));
}

// Patterns match the whole text; "*" matches any run of characters, including none, and every
// other character matches only itself. "*.x*" matches "a.b.xy" through the second dot.
TEST(Access, GlobMatch) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"main", "main", true}, {"main", "main2", false}, {"*", "", true},          {"a*c", "abbbc", true},
        {"a*c", "abbb", false}, {"*b*", "abc", true},     {"a**", "a", true},       {"https://*", "https://", true},
        {"", "", true},         {"", "x", false},         {"*.x*", "a.b.xy", true},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

// A default build shows the embedded interface only: its window opens on the program's own scheme,
// and a page from the development server's origin is neither followed nor counted as the interface.
TEST(Shell, DefaultBuildNeverTurnsToTheDevelopmentServer) {
    // kDevServer is fixed at build time, so exactly one of this test and the next runs.
    if (kDevServer) GTEST_SKIP() << "a development build (NUVRA_DEV_SERVER)";
    Context ctx = build_context();
    const WindowConfig* main = ctx.window("main");
    ASSERT_NE(main, nullptr);
    // The start URI is the window's url under the program's own scheme and host.
    EXPECT_EQ(start_uri(*main), "nuvra://localhost/index.html");
    EXPECT_STREQ(page_origin(), "nuvra://localhost");
    EXPECT_FALSE(is_own_uri("http://127.0.0.1:1420"));
    EXPECT_FALSE(is_own_uri("http://127.0.0.1:1420/index.html"));
}

// A development build opens the development server and counts its pages as the interface; the
// program's own scheme stays the interface too.
TEST(Shell, DevelopmentBuildOpensTheDevelopmentServer) {
    if (!kDevServer) GTEST_SKIP() << "not a development build";
    Context ctx = build_context();
    EXPECT_EQ(start_uri(*ctx.window("main")), "http://127.0.0.1:1420/index.html");
    EXPECT_TRUE(is_own_uri("http://127.0.0.1:1420/src/main.tsx"));
    // The port must match exactly; 14200 shares the prefix "1420" and is still refused.
    EXPECT_FALSE(is_own_uri("http://127.0.0.1:14200/"));
    EXPECT_TRUE(is_own_uri("nuvra://localhost/index.html"));
}

// Scheme and host must be exactly ours; "localhost.evil.com" shows the host is not matched as a
// prefix.
TEST(Shell, OwnUriIsOurSchemeAndHostOnly) {
    EXPECT_TRUE(is_own_uri("nuvra://localhost"));
    EXPECT_TRUE(is_own_uri("nuvra://localhost/"));
    EXPECT_TRUE(is_own_uri("nuvra://localhost/index.html?x#y"));
    EXPECT_FALSE(is_own_uri("nuvra://localhost.evil.com/"));
    EXPECT_FALSE(is_own_uri("nuvra://other/"));
    EXPECT_FALSE(is_own_uri("https://localhost/"));
    EXPECT_FALSE(is_own_uri(""));
}

// Work posted from other threads runs on the thread that owns the shell, inside its loop; work posted
// from that thread is queued too (never run inside the caller).
TEST(Shell, MainThreadQueueRunsWorkOnTheLoopThread) {
    Shell shell;
    auto main = shell.main_thread();
    // The thread that constructs the shell is the one that counts as the main thread.
    EXPECT_TRUE(main->is_current());
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::atomic<int> ran{0};
    std::thread::id loop_thread = std::this_thread::get_id();
    bool queued = true;
    main->post([&] { ++ran; });
    // ran is still 0 right after post, so work posted from the main thread is queued, not run
    // inline.
    queued = ran == 0;
    std::vector<std::thread> workers;
    // Eight workers plus the earlier post make nine runs; whichever run is ninth quits the loop,
    // whatever the order.
    for (int i = 0; i < 8; ++i) {
        workers.emplace_back([&] {
            EXPECT_FALSE(main->is_current());
            main->post([&] {
                EXPECT_EQ(std::this_thread::get_id(), loop_thread);
                if (++ran == 9) g_main_loop_quit(loop);
            });
        });
    }
    for (auto& w : workers) w.join();
    // Events before any window exist are dropped without harm.
    shell.events()->emit("install:progress", "{}");
    // A 60-second timeout quits the loop if the queued work never runs, so the test fails instead
    // of hanging.
    guint guard = g_timeout_add_seconds(
        60,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    // The guard is removed before the loop is freed, so it cannot fire later with a dangling
    // pointer.
    g_source_remove(guard);
    g_main_loop_unref(loop);
    EXPECT_TRUE(queued);
    EXPECT_EQ(ran, 9);
}

// Senders on other threads never put more events, or more bytes, before the page than the bound,
// however fast they send; an event larger than the whole byte bound goes in alone; the main thread
// is never held; a page that takes nothing for the stall limit no longer holds anybody, until it
// takes an event again.
TEST(EventBacklog, HoldsSendersToItsBoundInEventsAndBytes) {
    // peak and peak_bytes are the upper limits expected for what is held at once. With a 1000-byte
    // bound and 300-byte events, three fit (900) and a fourth would make 1200; a 5000-byte event
    // exceeds the bound and so is held alone.
    struct Case {
        const char* name;
        BacklogLimits limits;
        size_t bytes;  // of each event
        size_t peak, peak_bytes;
    } cases[] = {
        {"events", {8, 1 << 20, std::chrono::minutes(1)}, 100, 8, 800},
        {"bytes", {1024, 1000, std::chrono::minutes(1)}, 300, 3, 900},
        {"each larger than the byte bound", {1024, 1000, std::chrono::minutes(1)}, 5000, 1, 5000},
    };
    for (const auto& c : cases) {
        EventBacklog backlog(c.limits);
        std::atomic<size_t> taken{0};
        // Four senders of 2000 events give 8000 events for the page thread to take.
        constexpr size_t kPerSender = 2000;
        std::vector<std::thread> senders;
        for (int i = 0; i < 4; ++i) {
            senders.emplace_back([&] {
                for (size_t n = 0; n < kPerSender; ++n) EXPECT_TRUE(backlog.enter(c.bytes, true));
            });
        }
        std::thread page([&] {
            while (taken < 4 * kPerSender) {
                // The page thread takes only when something is held, so its counts never go below
                // zero.
                if (backlog.held() > 0) {
                    backlog.leave(c.bytes);
                    ++taken;
                } else {
                    std::this_thread::yield();
                }
            }
        });
        for (auto& s : senders) s.join();
        page.join();
        EXPECT_EQ(backlog.held(), 0u) << c.name;
        EXPECT_EQ(backlog.held_bytes(), 0u) << c.name;
        EXPECT_LE(backlog.peak(), c.peak) << c.name;
        EXPECT_LE(backlog.peak_bytes(), c.peak_bytes) << c.name;
        // The page kept taking throughout, so the stall limit never came into play.
        EXPECT_FALSE(backlog.stalled()) << c.name;
    }
    {
        // A limit of two events and a 50 ms stall limit make the stall reachable quickly.
        EventBacklog backlog({2, 1 << 20, std::chrono::milliseconds(50)});
        // The second argument says whether the sender may be made to wait; false is the main
        // thread, which is counted but never waits.
        EXPECT_TRUE(backlog.enter(1, false));
        EXPECT_TRUE(backlog.enter(1, false));
        EXPECT_TRUE(backlog.enter(1, false));  // the main thread: counted, never held
        EXPECT_EQ(backlog.held(), 3u);
        // A failed enter still counts the event: 3 + 1 + 1 entries, minus the one leave below,
        // leaves 4 held.
        EXPECT_FALSE(backlog.enter(1, true));  // nothing taken within the limit
        EXPECT_TRUE(backlog.stalled());
        EXPECT_TRUE(backlog.enter(1, true));  // stalled: no more waiting
        backlog.leave(1);
        EXPECT_FALSE(backlog.stalled());
        EXPECT_EQ(backlog.held(), 4u);
        // Taking one event clears the stall, so the next sender waits the full limit again and
        // fails.
        EXPECT_FALSE(backlog.enter(1, true));  // full again, and held again
    }
}

// A game printing lines of 1 MiB, through the stream reader, the forwarder and the window's own event
// sink: while the main loop takes nothing the forwarder comes to wait at the backlog with no more
// than its byte bound in flight, each line cut to what the interface shows; once the loop runs,
// every line goes out and nothing is left held.
TEST(EventBacklog, TheWindowsSinkHoldsAGamesHugeLinesToTheByteBound) {
    // The byte bound is 256 KiB, and the 1024-event limit is high enough that only bytes govern
    // this test.
    constexpr size_t kBound = size_t(256) << 10;
    Shell shell(BacklogLimits{1024, kBound, std::chrono::minutes(1)});
    auto backlog = shell.backlog();
    int fds[2];
    // The pipe stands in for the game's output; the write end is closed when the game finishes, so
    // the reader sees end of file.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    launch::LineChannel channel(1);
    std::thread reader([&] { launch::read_lines(fds[0], channel); });
    constexpr int kLines = 40;
    // The game writes 40 lines of 1 MiB each; the inner loop resumes after partial writes, and
    // stops on an error.
    std::thread game([fd = fds[1]] {
        const std::string line = std::string(size_t(1) << 20, 'x') + "\n";
        for (int i = 0; i < kLines; ++i) {
            for (size_t at = 0; at < line.size();) {
                ssize_t n = ::write(fd, line.data() + at, line.size() - at);
                if (n <= 0) break;
                at += size_t(n);
            }
        }
        ::close(fd);
    });
    std::atomic<bool> forwarded{false};
    auto events = shell.events();
    std::thread forwarder([&] {
        launch::forward_lines(channel, events.get());
        forwarded = true;
    });
    // Steps until done or until two minutes pass, then returns the final state, so a hang shows as
    // a failed expectation.
    auto wait_until = [](const std::function<bool()>& done, const std::function<void()>& step) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!done() && std::chrono::steady_clock::now() < deadline) step();
        return done();
    };
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    // Nothing iterates the main context yet, so events pile up until the forwarder has to wait.
    EXPECT_TRUE(wait_until([&] { return backlog->waiting() > 0 || forwarded; }, pause));
    // Exactly one thread, the forwarder, must be waiting, and it must not have finished.
    EXPECT_EQ(backlog->waiting(), 1u) << "the forwarder never waited for the page";
    EXPECT_FALSE(forwarded);
    EXPECT_LE(backlog->held_bytes(), kBound);
    // Lines larger than the bound would be held one at a time, so two or more held means each line
    // was cut well below the bound.
    EXPECT_GE(backlog->held(), 2u);

    // Iterating the default main context without blocking delivers the queued events and releases
    // the forwarder.
    EXPECT_TRUE(wait_until([&] { return forwarded && backlog->held() == 0; },
                           [] { g_main_context_iteration(nullptr, FALSE); }));
    forwarder.join();
    game.join();
    reader.join();
    // Sources still pending after the threads join are drained, so the final counts see every
    // event delivered.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(backlog->held_bytes(), 0u);
    EXPECT_LE(backlog->peak_bytes(), kBound);
    EXPECT_EQ(channel.held(), 0u);
}

}  // namespace

namespace {

// file_paths keeps only file URIs whose host is empty or "localhost", percent-decodes them, skips
// "#" comment lines and other schemes, and accepts CRLF, bare LF and a last line without a
// newline.
TEST(Drops, UriListGivesTheLocalFilesDecoded) {
    struct Case {
        const char* list;
        std::vector<std::string> paths;
    } cases[] = {
        {"file:///tmp/a%20b.zip\r\nhttps://x/y\r\n", {"/tmp/a b.zip"}},
        {"# a comment\r\nfile:///w/%D8%AF%D9%86%DB%8C%D8%A7.ZIP\nfile://localhost/w/c.zip",
         {"/w/دنیا.ZIP", "/w/c.zip"}},
        {"file://elsewhere/w/d.zip\r\nsmb://server/share/e.zip\r\nnot a uri\r\n\r\n", {}},
        {"file:///w/last.zip", {"/w/last.zip"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(file_paths(c.list), c.paths);
    }
}

// enter returns whether the list held any local file; events are reported to the callback as JSON
// payloads.
TEST(Drops, OneDragIsEnterOverAndDropOrLeave) {
    std::vector<json::Value> events;
    DropEvents d([&](const std::string& payload) { events.push_back(json::parse(payload)); });

    ASSERT_TRUE(d.enter("file:///tmp/a%20b.zip\r\nhttps://x/y\r\n"));
    d.over();
    d.drop();
    d.over();  // after the drop the drag is over: nothing more goes out
    EXPECT_EQ(events, (std::vector<json::Value>{json::parse(R"({"type":"enter","paths":["/tmp/a b.zip"]})"),
                                                json::parse(R"({"type":"over"})"),
                                                json::parse(R"({"type":"drop","paths":["/tmp/a b.zip"]})")}));

    events.clear();
    ASSERT_TRUE(d.enter("file:///w/x.zip"));
    d.leave();
    // A drop after leave sends nothing, because leave already ended the drag.
    d.drop();
    EXPECT_EQ(events, (std::vector<json::Value>{json::parse(R"({"type":"enter","paths":["/w/x.zip"]})"),
                                                json::parse(R"({"type":"leave"})")}));

    // A drag of links only is not the page's drop: nothing goes out at all.
    events.clear();
    // enter returns false when the list holds no local file, and every later call of that drag is
    // ignored.
    EXPECT_FALSE(d.enter("https://example.org/pack.zip\r\n"));
    d.over();
    d.drop();
    d.leave();
    EXPECT_TRUE(events.empty());
}

TEST(OpenDialog, OptionsAnswersAndExtensionGlobs) {
    // Without arguments the dialog opens single, for files, with no filters.
    OpenOptions o = open_options(nullptr);
    EXPECT_FALSE(o.multiple);
    EXPECT_FALSE(o.directory);
    EXPECT_TRUE(o.filters.empty());

    json::Value args = json::Value::parse(R"({"options":{"multiple":true,"directory":false,"title":"Import ZIP",)"
                                          R"("filters":[{"name":"Minecraft datapacks","extensions":["zip"]}]}})");
    o = open_options(&args);
    EXPECT_TRUE(o.multiple);
    EXPECT_FALSE(o.directory);
    EXPECT_EQ(o.title, "Import ZIP");
    ASSERT_EQ(o.filters.size(), 1u);
    EXPECT_EQ(o.filters[0].name, "Minecraft datapacks");
    EXPECT_EQ(o.filters[0].extensions, std::vector<std::string>{"zip"});

    // A wrong type anywhere in the options, or a filter without extensions, throws instead of
    // being ignored.
    for (const char* bad : {R"({"options":5})", R"({"options":{"multiple":"yes"}})",
                            R"({"options":{"filters":[{"name":"x"}]}})", R"({"options":{"title":3}})"}) {
        SCOPED_TRACE(bad);
        json::Value broken = json::Value::parse(bad);
        EXPECT_THROW(open_options(&broken), Error);
    }

    // Each letter becomes a bracket with both cases, while digits and dots stay as they are, so
    // "7z" gives "*.7[zZ]".
    EXPECT_EQ(extension_glob("zip"), "*.[zZ][iI][pP]");
    EXPECT_EQ(extension_glob("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
    EXPECT_EQ(extension_glob("7z"), "*.7[zZ]");

    // An empty answer is null whatever the mode; otherwise multiple mode answers a JSON array and
    // single mode a JSON string.
    EXPECT_EQ(open_answer({}, true), "null");
    EXPECT_EQ(open_answer({}, false), "null");
    EXPECT_EQ(open_answer({"/w/a b.zip", "/w/c.zip"}, true), R"(["/w/a b.zip","/w/c.zip"])");
    EXPECT_EQ(open_answer({"/w/a.zip"}, false), R"("/w/a.zip")");
}

}  // namespace
