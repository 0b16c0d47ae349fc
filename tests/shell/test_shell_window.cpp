// The launcher binary under a private X server: start-up, the window, the page's invokes and events,
// and the close. The probe variant is the same program with a test page that reports what it got
// through save_settings.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "download/store.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/db.hpp"
#include "core/instances.hpp"
#include "fake_game.hpp"
#include "install/core.hpp"
#include "fake_server.hpp"
#include "signing.hpp"
#include "testutil.hpp"
#include "xsession.hpp"

using namespace std::chrono_literals;
using launcher_lib::json::Value;
using testutil::TempDir;
using xsession::Process;

namespace {

// Every wait's deadline: a passing test never waits it out, and on a busy machine the web view's first
// paint alone has taken over a minute.
constexpr auto kLimit = 180s;
const char* kTitle = "Nuvra Launcher";
constexpr uint32_t kReloadAmber = 0xF0B100;
constexpr uint32_t kBlockTop = 0x5FA83A;  // the grass of the block mark before a game version

class WindowTest : public ::testing::Test {
  protected:
    TempDir tmp;
    xsession::Xvfb x;

    // The launcher's environment: the private display and its own XDG directories.
    Process::Options launcher(const char* binary) {
        Process::Options o;
        o.argv = {binary};
        o.cwd = tmp.path();
        o.out = tmp / "stdout.txt";
        o.err = tmp / "stderr.txt";
        std::filesystem::create_directories(tmp / "run");
        std::filesystem::permissions(tmp / "run", std::filesystem::perms::owner_all);
        o.env = {{"DISPLAY", x.display_name()},
                 {"GDK_BACKEND", "x11"},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"NO_AT_BRIDGE", "1"},
                 {"XDG_DATA_HOME", (tmp / "xdg-data").string()},
                 {"XDG_CACHE_HOME", (tmp / "xdg-cache").string()},
                 {"XDG_CONFIG_HOME", (tmp / "xdg-config").string()},
                 {"XDG_RUNTIME_DIR", (tmp / "run").string()},
                 {"NUVRA_ROOT", (tmp / "data").string()},
                 // Nothing leaves the machine: outside addresses go to a closed local port, the
                 // fakes on 127.0.0.1 are reached directly.
                 {"http_proxy", "http://127.0.0.1:9"},
                 {"https_proxy", "http://127.0.0.1:9"},
                 {"no_proxy", "127.0.0.1,localhost"}};
        return o;
    }

    // NUVRA_SHELL_SHOTS=DIR keeps the last screenshot of each test there, to look at.
    std::filesystem::path shot_path() {
        const char* dir = std::getenv("NUVRA_SHELL_SHOTS");
        if (!dir || !*dir) return {};
        auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::filesystem::path(dir) / (std::string(info->name()) + ".ppm");
    }

    std::string stderr_text() { return testutil::read_file(tmp / "stderr.txt"); }

    Window wait_window(Process& p) {
        std::optional<Window> w;
        bool seen = xsession::wait_until(
            [&] {
                w = xsession::find_window(x.display(), kTitle);
                return w || !p.running();
            },
            kLimit);
        if (!seen || !w) ADD_FAILURE() << "no window; stderr:\n" << stderr_text();
        return w.value_or(0);
    }

    // Waits until the page has painted more than the background, and checks the background colour.
    void expect_painted(Window w) {
        std::optional<xsession::Shot> shot;
        bool painted = xsession::wait_until(
            [&] {
                shot = xsession::screenshot(x.display(), w, shot_path());
                return shot && shot->colours > 2 && shot->other_fraction > 0.002;
            },
            kLimit);
        ASSERT_TRUE(shot) << "no screenshot";
        EXPECT_TRUE(painted) << "blank window: " << shot->colours << " colours, " << shot->other_fraction
                             << " not the dominant colour";
        EXPECT_EQ(shot->dominant, 0x0A0A0Au) << std::hex << shot->dominant;
    }

    // Runs a tool on the private display and gives its output.
    std::string tool(std::vector<std::string> argv) {
        Process::Options o;
        o.argv = std::move(argv);
        o.cwd = tmp.path();
        o.out = tmp / "tool-out.txt";
        o.err = tmp / "tool-err.txt";
        o.env = {{"DISPLAY", x.display_name()}};
        Process p(o);
        auto status = p.wait_exit(kLimit);
        EXPECT_TRUE(status && *status == 0) << o.argv[0] << ": " << testutil::read_file(o.err);
        return testutil::read_file(o.out);
    }
    std::string id(Window w) { return std::to_string(w); }

    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    Geometry geometry(Window w) {
        Geometry g;
        std::istringstream in(tool({"xdotool", "getwindowgeometry", "--shell", id(w)}));
        for (std::string line; std::getline(in, line);) {
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            int v = std::atoi(line.c_str() + eq + 1);
            std::string k = line.substr(0, eq);
            if (k == "X") g.x = v;
            if (k == "Y") g.y = v;
            if (k == "WIDTH") g.width = v;
            if (k == "HEIGHT") g.height = v;
        }
        return g;
    }
    bool maximised(Window w) {
        return tool({"xprop", "-id", id(w), "_NET_WM_STATE"}).find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
    }
    bool iconic(Window w) {
        return tool({"xprop", "-id", id(w), "WM_STATE"}).find("window state: Iconic") != std::string::npos;
    }
    // A click at a point of the window, counted from its top-left corner (the title bar is always
    // laid out left to right, so its buttons sit at the right end). Two make a double press: one
    // input whose second press the X server itself makes 80 ms after the first, so it counts as a
    // double press however late this test, the server or the page gets to run.
    void click(Window w, int x, int y, int times = 1) { xsession::click(this->x.display(), w, x, y, times, 80ms); }
    // The middle of a button at the foot of the sidebar, counted from the bottom: 0 the account,
    // 1 the theme, 2 the settings, 3 the website. The page starts in Persian, so the sidebar stands
    // at the right; its buttons are 40 px squares, 8 px apart, 12 px off the window's edge.
    std::pair<int, int> sidebar_foot(Window w, int n) {
        Geometry g = geometry(w);
        return {g.width - 32, g.height - 32 - 48 * n};
    }

    // Waits until white is the window's dominant colour (the theme button made the page light).
    ::testing::AssertionResult turns_light(Window w) {
        std::optional<xsession::Shot> shot;
        if (xsession::wait_until(
                [&] {
                    shot = xsession::screenshot(x.display(), w, shot_path());
                    return shot && shot->dominant == 0xFFFFFFu;
                },
                kLimit))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the page stays " << std::hex << (shot ? shot->dominant : 0) << "\n"
                                             << stderr_text();
    }

    void close_and_expect_exit_0(Process& p, Window w) {
        xsession::send_delete(x.display(), w);
        auto status = p.wait_exit(kLimit);
        ASSERT_TRUE(status) << "the launcher did not end after WM_DELETE_WINDOW";
        EXPECT_EQ(*status, 0) << stderr_text();
        EXPECT_FALSE(xsession::find_window(x.display(), kTitle));
    }
};

TEST_F(WindowTest, ProbePageInvokesCommandsAndReceivesEvents) {
    Process p(launcher(NUVRA_PROBE_BIN));
    auto data = tmp / "data";
    ASSERT_TRUE(
        xsession::wait_until([&] { return std::filesystem::exists(data / "launcher.db") || !p.running(); }, kLimit));
    ASSERT_TRUE(std::filesystem::exists(data / "launcher.db")) << stderr_text();
    Window w = wait_window(p);
    ASSERT_NE(w, 0u);

    auto h = xsession::hints(x.display(), w);
    EXPECT_EQ(h.width, 1100);
    EXPECT_EQ(h.height, 760);
    EXPECT_EQ(h.min_width, 900);
    EXPECT_EQ(h.min_height, 640);
    EXPECT_TRUE(h.undecorated);

    // The page stores its findings as the javaArgs text of the settings.
    Value r;
    bool reported = xsession::wait_until(
        [&] {
            auto text = testutil::read_file(data / "settings.json");
            if (text.empty()) return !p.running();
            try {
                auto s = launcher_lib::json::parse(text);
                if (!s.contains("javaArgs") || !s["javaArgs"].is_string() || s["javaArgs"] == "") return false;
                r = launcher_lib::json::parse(s["javaArgs"].get<std::string>());
                return true;
            } catch (...) {
                return false;  // caught between write and rename? keep polling
            }
        },
        kLimit);
    ASSERT_TRUE(reported && r.is_object()) << stderr_text();
    SCOPED_TRACE(r.dump(2));

    EXPECT_EQ(r["app_version"]["ok"], "0.4.4");
    ASSERT_TRUE(r["memory"]["ok"].is_number_integer());
    EXPECT_GT(r["memory"]["ok"].get<int64_t>(), 0);
    EXPECT_TRUE(r["settings"]["ok"].is_object());
    EXPECT_EQ(r["parallel"], Value::parse(R"(["0.4.4","0.4.4","0.4.4","0.4.4","0.4.4"])"));

    // Refusals and misses reach the page as the error text.
    EXPECT_EQ(r["unknown"]["err"], "Command no_such_command not found");
    EXPECT_EQ(r["acl_exit"]["err"], "Command plugin:process|exit not allowed by ACL");
    EXPECT_EQ(r["acl_message"]["err"], "Command plugin:dialog|message not allowed by ACL");
    EXPECT_EQ(r["acl_unknown_plugin"]["err"], "Command plugin:nothing|at_all not allowed by ACL");
    EXPECT_EQ(r["granted_not_built"]["err"], "Command plugin:window|scale_factor not found");
    EXPECT_EQ(r["opener_scope"]["err"], "Command plugin:opener|open_url not allowed by ACL");
    EXPECT_EQ(r["is_maximized"]["ok"], false);
    EXPECT_EQ(r["title"]["ok"], kTitle);
    ASSERT_TRUE(r["bad_args"]["err"].is_string());
    EXPECT_EQ(r["bad_args"]["err"].get<std::string>().rfind("invalid args `settings` for command `save_settings`: ", 0),
              0u);
    EXPECT_TRUE(r["raw"].contains("ok") || r["raw"].contains("err"));

    // Events: both listeners got the first one, the removed listener not the second.
    EXPECT_EQ(r["events"]["first"], Value::parse(R"([{"n":1,"text":"سلام"},{"n":2}])"));
    EXPECT_EQ(r["events"]["second"], Value::parse(R"([{"n":1,"text":"سلام"}])"));

    // The scheme: module type, content policy, percent-decoding, fallback to the entry page.
    EXPECT_EQ(r["js_type"], "text/javascript");
    ASSERT_TRUE(r["csp"].is_string());
    EXPECT_NE(r["csp"].get<std::string>().find("script-src 'self' 'sha256-"), std::string::npos);
    EXPECT_EQ(r["inline"], true);     // the page's own inline script is in the policy
    EXPECT_EQ(r["injected"], false);  // a script added at run time is not
    EXPECT_EQ(r["percent"], "percent-decoded");
    EXPECT_EQ(r["fallback"], true);

    // Navigation away from our own scheme is refused.
    EXPECT_EQ(r["popup"], true);
    EXPECT_EQ(r["stayed"], "nuvra://localhost");

    expect_painted(w);
    close_and_expect_exit_0(p, w);
}

// Where the database lands: NUVRA_ROOT empty is the working directory; unset is the user's data
// directory for the application identifier.
TEST_F(WindowTest, ProductBinaryPutsTheDatabaseByNuvraRoot) {
    struct Case {
        std::optional<std::string> root;
        std::filesystem::path db;
    } cases[] = {
        {"", tmp / "launcher.db"},
        {std::nullopt, tmp / "xdg-data" / "app.nuvra.launcher" / "launcher.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root ? "NUVRA_ROOT=\"" + *c.root + "\"" : "NUVRA_ROOT unset");
        auto o = launcher(NUVRA_LAUNCHER_BIN);
        o.env["NUVRA_ROOT"] = c.root;
        Process p(o);
        ASSERT_TRUE(xsession::wait_until([&] { return std::filesystem::exists(c.db) || !p.running(); }, kLimit));
        ASSERT_TRUE(std::filesystem::exists(c.db)) << stderr_text();
        EXPECT_FALSE(std::filesystem::exists(tmp / "data"));
        Window w = wait_window(p);
        ASSERT_NE(w, 0u);
        expect_painted(w);
        close_and_expect_exit_0(p, w);
        std::filesystem::remove(c.db);
    }
}

// The real interface in the real window: it paints the wordmark on the dark first paint, and the web
// view's console (copied to stderr) holds no refusal of the content policy.
TEST_F(WindowTest, ProductPageShowsTheInterfaceUnderItsContentPolicy) {
    auto o = launcher(NUVRA_LAUNCHER_BIN);
    o.env["NUVRA_WEB_CONSOLE"] = "1";
    Process p(o);
    Window w = wait_window(p);
    ASSERT_NE(w, 0u);
    expect_painted(w);
    auto ppm = shot_path().empty() ? tmp / "shot.ppm" : shot_path();
    constexpr uint32_t kWordmarkAmber = 0xFBBF24;
    bool wordmark = xsession::wait_until(
        [&] { return xsession::screenshot(x.display(), w, ppm) && xsession::pixels_of(ppm, kWordmarkAmber) > 50; },
        kLimit);
    EXPECT_TRUE(wordmark) << "no wordmark on screen; stderr:\n" << stderr_text();
    std::string err = stderr_text();
    for (const char* refusal : {"Refused", "Content Security Policy", "Content-Security-Policy"}) {
        EXPECT_EQ(err.find(refusal), std::string::npos) << err;
    }
    close_and_expect_exit_0(p, w);
}

// A width typed into the settings dialog of the real interface, by keyboard and mouse as a user would,
// reaches settings.json and leaves every other key as it was.
TEST_F(WindowTest, WidthTypedInTheSettingsDialogReachesSettingsJson) {
    auto data = tmp / "data";
    const Value seeded = Value::parse(R"({"fullscreen": true, "width": 854, "height": 600, "memoryMb": 3072,
        "javaArgs": "-XX:+UseG1GC", "envVars": "A=1", "javaPaths": {"17": "/opt/jdk-17/bin/java"},
        "analytics": false, "closeGameOnExit": true})");
    testutil::write_file(data / "settings.json", seeded.dump());
    Process p(launcher(NUVRA_LAUNCHER_BIN));
    Window w = wait_window(p);
    ASSERT_NE(w, 0u);
    auto ppm = shot_path().empty() ? tmp / "shot.ppm" : shot_path();
    constexpr uint32_t kWordmarkAmber = 0xFBBF24;
    ASSERT_TRUE(xsession::wait_until(
        [&] { return xsession::screenshot(x.display(), w, ppm) && xsession::pixels_of(ppm, kWordmarkAmber) > 50; },
        kLimit))
        << stderr_text();

    auto key = [&](std::vector<std::string> keys) {
        std::vector<std::string> argv = {"xdotool", "key", "--delay", "80"};
        argv.insert(argv.end(), keys.begin(), keys.end());
        tool(argv);
    };
    tool({"xdotool", "windowfocus", "--sync", id(w)});
    // Each step waits for what the last one showed: the dialog's shade over the title bar's
    // wordmark, then the knobs of the game options' two switches that are on (dark on the accent).
    auto count = [&](uint32_t rgb) {
        return xsession::screenshot(x.display(), w, ppm) ? xsession::pixels_of(ppm, rgb) : size_t(0);
    };
    constexpr uint32_t kKnobOn = 0x432004;
    auto [sx, sy] = sidebar_foot(w, 2);
    click(w, sx, sy);
    ASSERT_TRUE(xsession::wait_until([&] { return count(kWordmarkAmber) < 10; }, kLimit)) << "no settings dialog";
    size_t knobs = count(kKnobOn);
    // The dialog opens with the first section's button focused; the next one is the game options,
    // whose three switches come before the width field.
    key({"Tab", "space"});
    ASSERT_TRUE(xsession::wait_until([&] { return count(kKnobOn) > knobs + 300; }, kLimit))
        << "the game options did not show";
    key({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "ctrl+a"});
    tool({"xdotool", "type", "--delay", "80", "1280"});

    Value want = seeded;
    want["width"] = 1280;
    Value got;
    bool saved = xsession::wait_until(
        [&] {
            try {
                got = launcher_lib::json::parse(testutil::read_file(data / "settings.json"));
                // Key by key: the file's key order is the writer's own.
                if (!got.is_object() || got.size() != want.size()) return false;
                for (auto& [key, value] : want.items())
                    if (!got.contains(key) || got[key] != value) return false;
                return true;
            } catch (...) {
                return false;
            }
        },
        kLimit);
    xsession::screenshot(x.display(), w, ppm);
    EXPECT_TRUE(saved) << got.dump() << "\n" << stderr_text();
    close_and_expect_exit_0(p, w);
}

// The page's "plugin:dialog|open" shows the file chooser over the window; closing it answers null.
TEST_F(WindowTest, ProbePageOpensTheFileDialogAndClosingItAnswersNull) {
    std::filesystem::create_directories(tmp / "data");
    testutil::write_file(tmp / "data" / "settings.json", R"({"javaArgs":"dialog-test"})");
    Process p(launcher(NUVRA_PROBE_BIN));
    Window w = wait_window(p);
    ASSERT_NE(w, 0u);

    std::optional<Window> dialog;
    bool shown = xsession::wait_until(
        [&] {
            dialog = xsession::find_window(x.display(), "Probe open");
            return dialog || !p.running();
        },
        kLimit);
    ASSERT_TRUE(shown && dialog) << "no file dialog; stderr:\n" << stderr_text();
    std::optional<xsession::Shot> shot;
    bool painted = xsession::wait_until(
        [&] {
            shot = xsession::screenshot(x.display(), *dialog, shot_path());
            return shot && shot->colours > 2;
        },
        kLimit);
    EXPECT_TRUE(painted) << "the dialog stayed blank";
    xsession::send_delete(x.display(), *dialog);

    Value r;
    bool reported = xsession::wait_until(
        [&] {
            try {
                auto s = launcher_lib::json::parse(testutil::read_file(tmp / "data" / "settings.json"));
                if (s["javaArgs"] == "dialog-test") return !p.running();
                r = launcher_lib::json::parse(s["javaArgs"].get<std::string>());
                return true;
            } catch (...) {
                return false;
            }
        },
        kLimit);
    ASSERT_TRUE(reported && r.is_object()) << stderr_text();
    SCOPED_TRACE(r.dump(2));
    EXPECT_TRUE(r["open"].contains("ok") && r["open"]["ok"].is_null());
    EXPECT_EQ(r["bad"]["err"], "invalid args `options` for command `open`: `multiple` must be a boolean");
    EXPECT_FALSE(xsession::find_window(x.display(), "Probe open"));
    close_and_expect_exit_0(p, w);
}

// Files dragged from another program onto the window reach the page as one drag's events; the
// link in the list is left out.
TEST_F(WindowTest, FilesDroppedOnTheWindowReachThePageAsDragEvents) {
    std::filesystem::create_directories(tmp / "data");
    auto settings = tmp / "data" / "settings.json";
    testutil::write_file(settings, R"({"javaArgs":"drop-test"})");
    Process p(launcher(NUVRA_PROBE_BIN));
    Window w = wait_window(p);
    ASSERT_NE(w, 0u);
    auto java_args = [&]() -> std::string {
        try {
            auto s = launcher_lib::json::parse(testutil::read_file(settings));
            return s["javaArgs"].get<std::string>();
        } catch (...) {
            return "";
        }
    };
    ASSERT_TRUE(xsession::wait_until([&] { return java_args() == "drop-ready" || !p.running(); }, kLimit))
        << stderr_text();

    auto drag = xsession::drag_uri_list(x.display(), w, "file:///tmp/a%20b.zip\r\nhttps://x/y\r\n", kLimit);
    EXPECT_TRUE(drag.accepted);
    EXPECT_TRUE(drag.asked);
    EXPECT_TRUE(drag.finished);

    Value r;
    bool reported = xsession::wait_until(
        [&] {
            std::string text = java_args();
            if (text.empty() || text == "drop-ready") return !p.running();
            r = launcher_lib::json::parse(text);
            return true;
        },
        kLimit);
    ASSERT_TRUE(reported && r.is_object()) << stderr_text();
    SCOPED_TRACE(r.dump(2));
    ASSERT_TRUE(r["events"].is_array());
    ASSERT_GE(r["events"].size(), 2u);
    EXPECT_EQ(r["events"].front(), launcher_lib::json::parse(R"({"type":"enter","paths":["/tmp/a b.zip"]})"));
    EXPECT_EQ(r["events"].back(), launcher_lib::json::parse(R"({"type":"drop","paths":["/tmp/a b.zip"]})"));
    for (size_t i = 1; i + 1 < r["events"].size(); ++i)
        EXPECT_EQ(r["events"][i], launcher_lib::json::parse(R"({"type":"over"})"));
    close_and_expect_exit_0(p, w);
}

TEST_F(WindowTest, DataRootThatIsAFileStopsStartUp) {
    auto root = tmp / "data";
    {
        std::ofstream f(root);
        f << "not a directory";
    }
    // The database's own error for this root, as the launcher must report it.
    std::string expected;
    try {
        launcher_lib::App::create(root, {});
        FAIL() << "the database opened over a file";
    } catch (const launcher_lib::Error& e) {
        expected = e.text();
    }
    Process p(launcher(NUVRA_LAUNCHER_BIN));
    auto status = p.wait_exit(kLimit);
    ASSERT_TRUE(status) << "start-up did not stop";
    EXPECT_NE(*status, 0);
    EXPECT_NE(stderr_text().find(expected), std::string::npos)
        << "stderr: " << stderr_text() << "\nexpected: " << expected;
    EXPECT_FALSE(xsession::find_window(x.display(), kTitle));
}

// The processes of the launcher's group (its web processes among them) whose name starts so.
std::vector<pid_t> group_members(pid_t group, const std::string& name) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string stat = testutil::read_file(e.path() / "stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0, pgrp = 0;
        rest >> state >> parent >> pgrp;
        if (pgrp == group && stat.compare(open + 1, name.size(), name) == 0) found.push_back(std::stoi(stat));
    }
    return found;
}

// The launcher's web processes, held stopped once they exist (none when none came). Called once the
// window shows: its page's document stands, and the interface's code has not run yet.
std::vector<pid_t> hold_web_processes(Process& p) {
    std::vector<pid_t> web;
    xsession::wait_until(
        [&] {
            web = group_members(p.pid(), "WebKitWebProc");
            return !web.empty() || !p.running();
        },
        kLimit);
    for (pid_t pid : web) ::kill(pid, SIGSTOP);
    return web;
}

// The frame's own title bar under a window manager, driven as a user would with xdotool: a drag
// moves the window, the buttons and a double press maximise and restore, minimise iconifies, the
// theme button repaints, and close ends the program.
class FrameWindowTest : public WindowTest {
  protected:
    uint32_t dominant(Window w) {
        auto shot = xsession::screenshot(x.display(), w);
        return shot ? shot->dominant : 0;
    }

    // Whether the page has been laid out at the window's present size: the close button's glyph
    // shows at the right edge of the title bar (a window just resized shows its old layout, and a
    // click meant for a button there falls on the empty bar).
    bool drawn_at_its_size(Window w) {
        auto shot = xsession::grab(x.display(), w);
        if (!shot || shot->width < 40 || shot->height < 40) return false;
        int width = shot->width;
        uint32_t bar = shot->at(width - 22, 3);
        for (int py = 14; py <= 30; ++py)
            for (int px = width - 30; px <= width - 14; ++px)
                if (shot->at(px, py) != bar) return true;
        return false;
    }

    // openbox on the private display.
    Process::Options window_manager() {
        Process::Options wm;
        wm.argv = {"openbox"};
        wm.cwd = tmp.path();
        wm.out = tmp / "wm-out.txt";
        wm.err = tmp / "wm-err.txt";
        wm.env = {{"DISPLAY", x.display_name()}, {"XDG_CONFIG_HOME", (tmp / "wm-config").string()}};
        return wm;
    }

    // The window manager puts the window inside a frame of its own: it is looked up by name.
    Window managed_window(Process& p) {
        Window w = 0;
        xsession::wait_until(
            [&] {
                std::string found = tool({"sh", "-c", "xdotool search --onlyvisible --name '^Nuvra Launcher$' || true"});
                w = static_cast<Window>(std::strtoul(found.c_str(), nullptr, 10));
                return w != 0 || !p.running();
            },
            kLimit);
        return w;
    }
};

TEST_F(FrameWindowTest, TitleBarDrivesTheWindow) {
    Process manager(window_manager());
    Process p(launcher(NUVRA_LAUNCHER_BIN));
    Window w = managed_window(p);
    ASSERT_NE(w, 0u) << stderr_text();
    // The interface is up once the amber wordmark shows.
    auto ppm = tmp / "shot.ppm";
    ASSERT_TRUE(xsession::wait_until(
        [&] { return xsession::screenshot(x.display(), w, ppm) && xsession::pixels_of(ppm, 0xFBBF24) > 50; }, kLimit))
        << stderr_text();
    constexpr int kBar = 22;  // the middle of the title bar
    auto limit = kLimit;

    // The theme button turns the dark first theme light. The frame takes input once its first frame
    // is drawn; a press made before is kept for what stands at its place in every layout (this
    // button) and given then, so the page turning light also shows the frame takes input, which a
    // move by the title bar needs: a drag is never kept.
    EXPECT_EQ(dominant(w), 0x0A0A0Au);
    auto [tx, ty] = sidebar_foot(w, 1);
    click(w, tx, ty);
    ASSERT_TRUE(xsession::wait_until([&] { return dominant(w) == 0xFFFFFFu; }, limit))
        << std::hex << "after the theme button: " << dominant(w);

    // A press on the free part of the title bar, held as a hand holds it: the page hands the move to
    // the window manager, which moves the window from where the pointer is when it takes the pointer,
    // so the pointer goes on by 120,80 once it has; the button comes up once the window is there.
    Geometry before = geometry(w);
    bool taken = false, moved = false;
    {
        xsession::GrabWatch watch(x.display(), w);
        tool({"xdotool", "mousemove", "--window", id(w), "500", std::to_string(kBar), "mousedown", "1"});
        taken = xsession::wait_until([&] { return watch.taken(); }, limit);
    }
    if (taken) {
        tool({"xdotool", "mousemove_relative", "120", "80"});
        moved = xsession::wait_until(
            [&] {
                Geometry g = geometry(w);
                return g.x >= before.x + 100 && g.y >= before.y + 60;
            },
            limit);
    }
    tool({"xdotool", "mouseup", "1"});
    EXPECT_TRUE(taken) << "the window manager did not take the held button for a move";
    EXPECT_TRUE(moved) << "the window did not move by 120,80 from " << before.x << "," << before.y;

    // Maximise and restore with the middle button, then with a double press on the free area.
    // A press on a button of the maximised window waits until the page has been laid out at its new
    // size. (The restored window stands partly off the screen, where there is no picture to check.)
    auto at_size = [&] { return xsession::wait_until([&] { return drawn_at_its_size(w); }, limit); };
    Geometry g = geometry(w);
    click(w, g.width - 66, kBar);
    EXPECT_TRUE(xsession::wait_until([&] { return maximised(w); }, limit)) << "maximise";
    EXPECT_TRUE(at_size()) << "the maximised window's page";
    g = geometry(w);
    click(w, g.width - 66, kBar);
    EXPECT_TRUE(xsession::wait_until([&] { return !maximised(w); }, limit)) << "restore";
    click(w, 500, kBar, 2);
    EXPECT_TRUE(xsession::wait_until([&] { return maximised(w); }, limit)) << "double press maximises";
    EXPECT_TRUE(at_size()) << "the maximised window's page";
    click(w, 500, kBar, 2);
    EXPECT_TRUE(xsession::wait_until([&] { return !maximised(w); }, limit)) << "double press restores";

    // Minimise iconifies; mapped again, the close button ends the program. (The restored window
    // stands partly off the screen, its buttons too.)
    tool({"xdotool", "windowmove", "--sync", id(w), "0", "0"});
    g = geometry(w);
    click(w, g.width - 110, kBar);
    EXPECT_TRUE(xsession::wait_until([&] { return iconic(w); }, limit)) << "minimise";
    tool({"xdotool", "windowactivate", "--sync", id(w)});
    ASSERT_TRUE(xsession::wait_until([&] { return !iconic(w); }, limit));
    click(w, g.width - 22, kBar);
    auto status = p.wait_exit(kLimit);
    ASSERT_TRUE(status) << "the close button did not end the launcher";
    EXPECT_EQ(*status, 0) << stderr_text();
}

// Presses made before the interface is up (its web process held stopped from the moment the window
// shows) reach only what stands in the same place before and after the native side's data comes: a
// double press on the title bar maximises, while a press where the launch bar's instance select comes (the first layout
// has Create instance there) opens nothing. (This web view passes on only the first few presses
// made while its web process is stopped, so the test makes no more.)
TEST_F(FrameWindowTest, EarlyPressesReachOnlyWhatStandsThereInEveryLayout) {
    // One instance, so the launch bar's instance select comes where the first layout has its button.
    launcher_lib::instances::create_instance(*launcher_lib::App::create(tmp / "data", {}), "Pack", "1.21.1", "vanilla",
                                             std::nullopt);
    Process manager(window_manager());
    Process p(launcher(NUVRA_LAUNCHER_BIN));
    Window w = managed_window(p);
    std::vector<pid_t> web = hold_web_processes(p);
    ASSERT_FALSE(web.empty()) << "no web process; stderr:\n" << stderr_text();
    if (w) {
        Geometry g = geometry(w);
        click(w, 500, 22, 2);
        // The instance select, 38 px above the window's foot. The page starts in Persian, so it
        // stands at the right, beside the sidebar.
        click(w, g.width - 192, g.height - 38);
    }
    for (pid_t pid : web) ::kill(pid, SIGCONT);
    ASSERT_NE(w, 0u) << stderr_text();
    // Both presses are given out at once, so by the time the window is maximised a dialog would be
    // open: once the page is drawn at its new size, no dialog's shade lies on it.
    ASSERT_TRUE(xsession::wait_until([&] { return maximised(w); }, kLimit)) << "the early double press was lost";
    ASSERT_TRUE(xsession::wait_until([&] { return drawn_at_its_size(w); }, kLimit));
    auto shot = xsession::screenshot(x.display(), w, shot_path());
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->dominant, 0x0A0A0Au) << std::hex << shot->dominant << ": a dialog opened";
    close_and_expect_exit_0(p, w);
}

// The launcher's children that run the game's client jar (the game has a process group of its own;
// the Java probes are children too).
std::vector<pid_t> games_of(pid_t parent) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string stat = testutil::read_file(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent || state == 'Z') continue;
        if (testutil::read_file(e.path() / "cmdline").find("client.jar") != std::string::npos) found.push_back(std::stoi(stat));
    }
    return found;
}

// Pixels in a band of rows of the window's picture that pass `is`.
size_t pixels_in_rows(Display* dpy, Window w, int top, int bottom, const std::function<bool(uint32_t)>& is) {
    auto shot = xsession::grab(dpy, w);
    size_t n = 0;
    if (!shot) return 0;
    for (int y = std::max(0, top); y < std::min(bottom, shot->height); ++y)
        for (int x = 0; x < shot->width; ++x) n += is(shot->at(x, y));
    return n;
}

// The middle of the first run of `rgb` down column `x` below the title bar, or none.
std::optional<int> run_in_column(Display* dpy, Window w, int x, uint32_t rgb) {
    auto shot = xsession::grab(dpy, w);
    if (!shot || x >= shot->width) return std::nullopt;
    int first = -1;
    for (int y = 44; y < shot->height; ++y) {
        bool on = shot->at(x, y) == rgb;
        if (on && first < 0) first = y;
        if (!on && first >= 0) return (first + y) / 2;
    }
    return std::nullopt;
}

// A game runs (a fake that says one line and sleeps); a public server's Connect, still enabled,
// joins with the other instance, and the native side refuses the second game. The window keeps the
// first: the title bar's dot stays the running colour, and the game runs on.
TEST_F(WindowTest, ASecondJoinWhileAGameRunsKeepsTheRunningGame) {
    constexpr const char* kClient = "https://piston-data.mojang.com/v1/objects/g/client.jar";
    {
        auto app = launcher_lib::App::create(tmp / "data", {});
        testutil::write_file(app->root / "versions" / "t1.json",
                             std::string(R"({"id": "t1", "type": "release", "mainClass": "Game", "downloads": {"client": {"url": ")") +
                                 kClient + R"("}}, "javaVersion": {"majorVersion": 17}, "arguments": {"game": [], "jvm": ["-cp", "${classpath}"]}, "libraries": []})");
        auto stored = *app->fetcher.store.path_for(kClient);
        std::filesystem::create_directories(stored.parent_path());
        std::filesystem::copy_file(testutil::game_jar(), stored);
        for (const char* name : {"Pack", "Other"}) {
            launcher_lib::instances::create_instance(*app, name, "t1", "vanilla", std::nullopt);
            auto dir = app->instance_dir(launcher_lib::Spec{"t1", std::nullopt, std::nullopt, name});
            std::filesystem::create_directories(dir);
            launcher_lib::install::mark_install_complete(dir);
        }
        testutil::write_file(app->root / "settings.json",
                             R"({"analytics": false, "javaPaths": {"17": ")" + testutil::kJava.string() +
                                 R"("}, "envVars": "FAKE_GAME=say=the first game,sleep"})");
    }
    testutil::FakeServer gs;
    gs.script("/launcher/public-servers",
              {{.body = R"({"data":[{"id":1,"slug":"sky","name":"SkyBlock","shortDescription":"Islands","description":"",)"
                        R"("iconUrl":null,"bannerUrl":null,"address":"127.0.0.1:25565","gameVersion":"t1","loader":"paper",)"
                        R"("accentColor":null,"status":{"online":true,"players":{"online":1,"max":10,"list":[]},)"
                        R"("version":"t1","motd":"m","checkedAt":"t"}}]})"}});
    gs.script("/launcher/partners", {{.body = R"({"data":[]})"}});
    auto o = launcher(NUVRA_LAUNCHER_BIN);
    o.env["NUVRA_GS_URL"] = gs.base();
    Process p(o);
    std::vector<pid_t> games;
    struct Reap {
        std::vector<pid_t>& games;
        ~Reap() {
            for (pid_t g : games) ::kill(g, SIGKILL);
        }
    } reap{games};
    Window w = wait_window(p);
    ASSERT_NE(w, 0u);
    auto ppm = shot_path().empty() ? tmp / "shot.ppm" : shot_path();
    ASSERT_TRUE(xsession::wait_until(
        [&] { return xsession::screenshot(x.display(), w, ppm) && xsession::pixels_of(ppm, 0xFBBF24) > 50; }, kLimit))
        << stderr_text();
    ASSERT_TRUE(gs.wait_hits("/launcher/public-servers", 1, kLimit));
    Geometry g = geometry(w);
    // The running dot in the title bar is the primary colour; idle, it is grey. The error banner
    // is red over the page: its rows hold red pixels with no amber in them.
    auto dot = [&] { return pixels_in_rows(x.display(), w, 0, 44, [](uint32_t c) { return c == kReloadAmber; }); };
    auto banner = [&] {
        return pixels_in_rows(x.display(), w, 60, 110, [](uint32_t c) {
                   int r = int(c >> 16), gr = int((c >> 8) & 0xFF), b = int(c & 0xFF);
                   return r > gr + 12 && std::abs(gr - b) < 10;
               }) > 2000;
    };
    EXPECT_EQ(dot(), 0u);

    // Play (the launch bar's start end; the page is Persian), once it is enabled (amber), starts the
    // selected instance.
    ASSERT_TRUE(xsession::wait_until(
        [&] {
            auto shot = xsession::grab(x.display(), w);
            return shot && shot->height > 40 && shot->at(40, shot->height - 38) == kReloadAmber;
        },
        kLimit))
        << "Play is not enabled\n" << stderr_text();
    click(w, 280, g.height - 38);
    ASSERT_TRUE(xsession::wait_until([&] { return !(games = games_of(p.pid())).empty(); }, kLimit))
        << "no game started\n" << stderr_text();
    ASSERT_TRUE(xsession::wait_until([&] { return dot() > 20 && !banner(); }, kLimit))
        << "the title bar does not show the game, or the start left the version list's error";
    // The public server card's Connect, the one amber button at the card's end, then the dialog's
    // second entry: the instance that is not running (the running one is the selected, first).
    std::optional<int> connect;
    ASSERT_TRUE(xsession::wait_until([&] { return (connect = run_in_column(x.display(), w, g.width - 150, kReloadAmber)).has_value(); }, kLimit))
        << "no Connect button";
    auto shaded = [&] {
        auto shot = xsession::screenshot(x.display(), w);
        return shot && shot->dominant != 0x0A0A0Au;
    };
    click(w, g.width - 150, *connect);
    ASSERT_TRUE(xsession::wait_until(shaded, kLimit)) << "the connect dialog did not open";
    click(w, g.width / 2, g.height / 2 + 34);
    // The refusal shows in the banner ("a game is already running").
    ASSERT_TRUE(xsession::wait_until([&] { return !shaded() && banner(); }, kLimit)) << "no refusal in the banner";
    xsession::screenshot(x.display(), w, ppm);
    EXPECT_GT(dot(), 20u) << "the window forgot the running game";
    EXPECT_FALSE(games_of(p.pid()).empty()) << "the game stopped";
    close_and_expect_exit_0(p, w);
}

// The error page keeps the title bar's window buttons: the window has no frame of its own, so they are
// the only way to close it with the mouse. The test launcher's page fails at its first render.
TEST_F(WindowTest, ErrorPageKeepsTheWindowButtons) {
    Process p(launcher(NUVRA_BROKEN_BIN));
    Window w = wait_window(p);
    ASSERT_NE(w, 0u);
    // The error page is up once its amber Reload button shows (the dark theme's primary colour).
    auto ppm = tmp / "shot.ppm";
    ASSERT_TRUE(xsession::wait_until(
        [&] { return xsession::screenshot(x.display(), w, ppm) && xsession::pixels_of(ppm, kReloadAmber) > 200; },
        kLimit))
        << stderr_text();
    Geometry g = geometry(w);
    click(w, g.width - 22, 22);
    auto status = p.wait_exit(kLimit);
    ASSERT_TRUE(status) << "the error page's close button did not end the launcher";
    EXPECT_EQ(*status, 0) << stderr_text();
}

// Signed in to Nuvra (a session row from before tokens went to the secret store, which the launcher
// still reads), the servers view lists the one hosted server of the game-server API fake; Start sends
// the power signal and the list is read again about 1.5 s later.
TEST_F(WindowTest, ServersViewStartsAHostedServer) {
    testutil::FakeServer gs;
    gs.script("/servers", {{.body = R"([{"id":5,"name":"Lobby","status":"","pelicanIdentifier":null,)"
                                    R"("game":{"name":"Paper","modLoader":null,"mapEdition":"java"},)"
                                    R"("plan":{"title":"Starter","memory":4096,"disk":20480,"cpu":200}}])"}});
    gs.script("/servers/5/resources", {{.body = R"({"current_state":"offline","is_suspended":false,"resources":)"
                                                R"({"memory_bytes":0,"memory_limit_bytes":0,"cpu_absolute":0,)"
                                                R"("disk_bytes":0,"uptime":0}})"}});
    gs.script("/servers/5/network",
              {{.body = R"([{"attributes":{"ip":"127.0.0.1","port":25565,"is_default":true}}])"}});
    // The home page's strip reads first; the servers page's detail alone names the game version.
    gs.script("/servers/5/startup",
              {{.body = "[]"}, {.body = R"([{"env_variable":"MINECRAFT_VERSION","server_value":"1.21.1"}])"}});
    gs.script("/servers/5/query", {{.body = R"({"online":false})"}});
    gs.script("/servers/5/subdomain", {{.body = R"({"hostname":null})"}});
    // The answer waits for the test, so the time to the next list read is counted from its release.
    gs.script("/servers/5/power", {{.status = 204, .hold = "power"}});
    {
        auto app = launcher_lib::App::create(tmp / "data", {});
        launcher_lib::db::locked(app->db, [](launcher_lib::db::Connection& conn) {
            conn.prepare(
                    "INSERT INTO nuvra_session (id, token, user_id, name, saved_at) "
                    "VALUES (1, 'gs-token-seeded', 'u1', 'Ann', 0)")
                .run();
        });
    }
    auto o = launcher(NUVRA_LAUNCHER_BIN);
    o.env["NUVRA_GS_URL"] = gs.base();
    Process p(o);
    Window w = wait_window(p);
    ASSERT_NE(w, 0u);
    auto ppm = shot_path().empty() ? tmp / "shot.ppm" : shot_path();
    ASSERT_TRUE(xsession::wait_until(
        [&] { return xsession::screenshot(x.display(), w, ppm) && xsession::pixels_of(ppm, 0xFBBF24) > 50; }, kLimit))
        << stderr_text();

    // The home page's strip reads the same list and details once the account is in (it reads nothing
    // before): that one read, every piece of its detail asked, is start-up's last. Its detail has no
    // game version, so the strip draws no version mark.
    const std::vector<std::string> pieces = {"resources", "network", "startup", "query", "subdomain"};
    ASSERT_TRUE(gs.wait_hits("/servers", 1, kLimit)) << "the account did not come in\n" << stderr_text();
    for (const auto& piece : pieces) {
        ASSERT_TRUE(gs.wait_hits("/servers/5/" + piece, 1, kLimit))
            << "the home page's strip read no " << piece << "\n" << stderr_text();
    }

    // The servers button is the fourth at the top of the sidebar (which stands at the right). The
    // frame drawn is the frame taking input, so one press opens the servers page, which reads the
    // list and every detail anew: that shows it is up.
    tool({"xdotool", "windowfocus", "--sync", id(w)});
    Geometry g = geometry(w);
    std::map<std::string, size_t> before;
    for (const auto& piece : pieces) before[piece] = gs.hits("/servers/5/" + piece);
    size_t lists = gs.hits("/servers");
    click(w, g.width - 32, 76 + 3 * 48);
    ASSERT_TRUE(gs.wait_hits("/servers", lists + 1, kLimit)) << "the servers page did not open\n" << stderr_text();
    for (const auto& piece : pieces) {
        ASSERT_TRUE(gs.wait_hits("/servers/5/" + piece, before[piece] + 1, kLimit))
            << "the servers page read no " << piece << "\n" << stderr_text();
    }
    // The card takes its detail in one go: the address buttons, Start enabled and the game version's
    // chip with its block mark, which only this detail brings. A busy machine may take a while to
    // draw what came in, and the Tab walk below counts those buttons.
    ASSERT_TRUE(xsession::wait_until(
        [&] { return xsession::screenshot(x.display(), w, ppm) && xsession::pixels_of(ppm, kBlockTop) > 8; }, kLimit))
        << "the servers page does not show the server's detail\n" << stderr_text();
    lists = gs.hits("/servers");
    // From the servers button, Tab walks the rest of the sidebar (create, website, settings, theme,
    // account), the page's refresh and promotion, the card's address buttons and reaches Start. (The
    // keyboard, not a place: a start-up error above the page moves the card down.)
    std::vector<std::string> keys = {"xdotool", "key", "--delay", "120"};
    for (int i = 0; i < 11; ++i) keys.push_back("Tab");
    keys.push_back("space");
    tool(keys);
    xsession::screenshot(x.display(), w, ppm);
    auto power = [&] {
        for (const auto& r : gs.requests())
            if (r.path == "/servers/5/power") return std::optional<testutil::FakeRequest>(r);
        return std::optional<testutil::FakeRequest>();
    };
    ASSERT_TRUE(xsession::wait_until([&] { return power().has_value(); }, kLimit)) << stderr_text();
    EXPECT_EQ(power()->method, "POST");
    EXPECT_EQ(launcher_lib::json::parse(power()->body), Value::parse(R"({"signal":"start"})"));
    EXPECT_EQ(power()->header("Authorization"), "Bearer gs-token-seeded");
    EXPECT_EQ(gs.hits("/servers"), lists);
    auto answered = std::chrono::steady_clock::now();
    gs.release("power");
    ASSERT_TRUE(gs.wait_hits("/servers", lists + 1, kLimit));
    auto after = std::chrono::steady_clock::now() - answered;
    // No sooner than 1.5 s after the answer; it came by itself, since nothing was pressed after Start.
    EXPECT_GE(after, 1500ms);
    close_and_expect_exit_0(p, w);
}

// A page's scroll bar that shows (the pointer has just moved over its scroller) is never drawn over
// a dialog or its shade. A press inside the row of public servers, which scrolls sideways, opens the
// connect dialog or the server's details; in every picture of the dialog's first seconds, once it
// stands at its place, all around it is as it is once everything is still.
TEST_F(WindowTest, NoScrollBarOfThePageStandsAboveADialog) {
    launcher_lib::instances::create_instance(*launcher_lib::App::create(tmp / "data", {}), "Pack", "1.21.1", "vanilla",
                                             std::nullopt);
    std::string list = R"({"data":[)";
    for (int i = 1; i <= 8; ++i) {
        std::string n = std::to_string(i);
        list += (i > 1 ? "," : "") + std::string(R"({"id":)") + n + R"(,"slug":"s)" + n + R"(","name":"Server )" + n +
                R"(","shortDescription":"Islands","description":"","iconUrl":null,"bannerUrl":null,)"
                R"("address":"127.0.0.1:25565","gameVersion":"1.21.1","loader":"paper","accentColor":null,)"
                R"("status":{"online":true,"players":{"online":1,"max":10,"list":[]},"version":"1.21.1",)"
                R"("motd":"m","checkedAt":"t"}})";
    }
    list += "]}";
    testutil::FakeServer gs;
    gs.script("/launcher/public-servers", {{.body = list}});
    gs.script("/launcher/partners", {{.body = R"({"data":[]})"}});
    auto o = launcher(NUVRA_LAUNCHER_BIN);
    o.env["NUVRA_GS_URL"] = gs.base();
    Process p(o);
    Window w = wait_window(p);
    ASSERT_NE(w, 0u);
    auto ppm = shot_path().empty() ? tmp / "shot.ppm" : shot_path();
    ASSERT_TRUE(xsession::wait_until(
        [&] { return xsession::screenshot(x.display(), w, ppm) && xsession::pixels_of(ppm, 0xFBBF24) > 50; }, kLimit))
        << stderr_text();
    ASSERT_TRUE(gs.wait_hits("/launcher/public-servers", 1, kLimit));
    Geometry g = geometry(w);
    // The first card's Connect: the page is Persian, so the row starts at the right.
    std::optional<int> connect;
    ASSERT_TRUE(xsession::wait_until([&] { return (connect = run_in_column(x.display(), w, g.width - 150, kReloadAmber)).has_value(); }, kLimit))
        << "no Connect button\n" << stderr_text();
    auto move = [&](int px, int py) {
        tool({"xdotool", "mousemove", "--window", id(w), std::to_string(px), std::to_string(py)});
    };
    // Two pictures a second apart alike.
    auto still = [&] {
        std::optional<xsession::Picture> now;
        bool calm = xsession::wait_until(
            [&] {
                auto before = xsession::grab(x.display(), w);
                std::this_thread::sleep_for(1s);
                now = xsession::grab(x.display(), w);
                return before && now && before->digest == now->digest;
            },
            kLimit);
        EXPECT_TRUE(calm) << "the window never stands still";
        return now;
    };
    struct Case {
        const char* dialog;
        int y;  // where in the first card it is opened from
    } cases[] = {{"connect", *connect}, {"details", *connect - 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialog);
        // The pointer rests on the card until all is still (its lift on hover done), then moves a
        // little, which shows the row's scroll bar, and presses there.
        move(g.width - 150, c.y);
        still();
        move(g.width - 146, c.y);
        click(w, g.width - 146, c.y);
        // Where the page's scroll bars are drawn: along the foot of the row, and down both sides of the
        // main area (the sidebar stands at the right, 64 px wide); and the column through the dialog's
        // middle, which shows whether it stands at its place. Only these pixels of each picture are kept.
        int main_end = g.width - 64;
        auto bar = [&](int px, int py) {
            return (py >= *connect + 20 && py <= *connect + 50) || px < 16 || (px >= main_end - 16 && px < main_end);
        };
        std::vector<std::pair<int, int>> bars, middle;
        for (int py = 0; py < g.height; ++py) {
            for (int px = 0; px < g.width; ++px)
                if (bar(px, py)) bars.emplace_back(px, py);
            if (!bar(g.width / 2, py)) middle.emplace_back(g.width / 2, py);
        }
        auto kept = [&](const xsession::Picture& pic, const std::vector<std::pair<int, int>>& where) {
            std::vector<uint32_t> v;
            if (pic.width != g.width || pic.height != g.height) return v;
            for (auto [px, py] : where) v.push_back(pic.at(px, py));
            return v;
        };
        // Pictures from the press until 1.5 s after the shade first shows.
        std::vector<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> early;
        std::optional<std::chrono::steady_clock::time_point> shade;
        auto pressed = std::chrono::steady_clock::now();
        while (!shade || std::chrono::steady_clock::now() - *shade < 1500ms) {
            ASSERT_LT(std::chrono::steady_clock::now() - pressed, kLimit) << "no dialog";
            auto pic = xsession::grab(x.display(), w);
            if (!pic) continue;
            if (!shade && pic->at(g.width / 2, 5) != 0x0A0A0Au) shade = std::chrono::steady_clock::now();
            early.emplace_back(kept(*pic, bars), kept(*pic, middle));
            std::this_thread::sleep_for(20ms);
        }
        auto last = still();
        ASSERT_TRUE(last);
        auto last_bars = kept(*last, bars), last_middle = kept(*last, middle);
        size_t placed = 0;
        for (size_t i = 0; i < early.size(); ++i) {
            // The dialog stands at its place, its shade at full strength.
            if (early[i].second != last_middle) continue;
            ++placed;
            size_t over = 0;
            for (size_t k = 0; k < last_bars.size(); ++k) over += early[i].first[k] != last_bars[k];
            EXPECT_EQ(over, 0u) << "picture " << i << " of " << early.size() << ": a scroll bar of the page over the shade";
        }
        EXPECT_GT(placed, 0u) << "the dialog never stood at its place in its first 1.5 s";
        tool({"xdotool", "windowfocus", "--sync", id(w)});
        tool({"xdotool", "key", "Escape"});
        ASSERT_TRUE(xsession::wait_until(
            [&] {
                auto shot = xsession::screenshot(x.display(), w);
                return shot && shot->dominant == 0x0A0A0Au;
            },
            kLimit))
            << "the dialog stays open";
    }
    close_and_expect_exit_0(p, w);
}

// A press on Close made before the interface is up (its web process held stopped from the moment the
// window shows) closes the window once the page is up.
TEST_F(WindowTest, EarlyPressOnCloseEndsTheLauncher) {
    Process p(launcher(NUVRA_LAUNCHER_BIN));
    Window w = wait_window(p);
    std::vector<pid_t> web = hold_web_processes(p);
    ASSERT_FALSE(web.empty()) << "no web process; stderr:\n" << stderr_text();
    if (w) click(w, geometry(w).width - 22, 22);
    for (pid_t pid : web) ::kill(pid, SIGCONT);
    ASSERT_NE(w, 0u);
    auto status = p.wait_exit(kLimit);
    ASSERT_TRUE(status) << "the early press on Close was lost\n" << stderr_text();
    EXPECT_EQ(*status, 0) << stderr_text();
}

// A press made as soon as the window shows, before the interface is up (the web process is held
// stopped until the press is made), still reaches the frame: the theme button repaints.
TEST_F(WindowTest, FirstPressBeforeThePageLoadsIsNotLost) {
    Process p(launcher(NUVRA_LAUNCHER_BIN));
    Window w = wait_window(p);
    std::vector<pid_t> web = hold_web_processes(p);
    ASSERT_FALSE(web.empty()) << "no web process; stderr:\n" << stderr_text();
    if (w) {
        auto [tx, ty] = sidebar_foot(w, 1);
        click(w, tx, ty);
    }
    for (pid_t pid : web) ::kill(pid, SIGCONT);
    ASSERT_NE(w, 0u);
    EXPECT_TRUE(turns_light(w)) << "the first press was lost";
    close_and_expect_exit_0(p, w);
}

}  // namespace

// The page checks, downloads and installs an update over the copy of the probe that runs, and
// restarts: the installed program starts with the same arguments.
TEST_F(WindowTest, ProbePageUpdatesAndRestartsIntoTheInstalledProgram) {
    testutil::TestCa ca;
    testutil::MinisignKey signer("\x21\x22\x23\x24\x25\x26\x27\x28");
    testutil::FakeServer server(testutil::FakeServer::Tls{ca.cert, ca.key});
    std::string package = testutil::read_file(NUVRA_ARGS_HELPER);
    server.serve("/pkg/launcher", package);
    server.serve(
        "/launcher/updates/latest.json",
        Value{{"version", "0.5.0"},
              {"platforms",
               {{"linux-x86_64", {{"url", server.base() + "/pkg/launcher"}, {"signature", signer.sign(package, true, "timestamp:1700000000\tfile:launcher\tversion:0.5.0")}}}}}}
            .dump());

    auto bin = tmp / "bin" / "launcher";
    std::filesystem::create_directories(bin.parent_path());
    std::filesystem::copy_file(NUVRA_PROBE_BIN, bin);
    std::filesystem::create_directories(tmp / "data");
    testutil::write_file(tmp / "data" / "settings.json", R"({"javaArgs":"update-test"})");

    auto o = launcher(bin.c_str());
    o.argv = {bin.string(), "--first", "two words"};
    o.env["NUVRA_UPDATE_ENDPOINT"] = server.base() + "/launcher/updates/latest.json";
    o.env["NUVRA_UPDATE_PUBKEY"] = signer.pubkey();
    o.env["NUVRA_UPDATE_CA_FILE"] = ca.ca;
    o.env["NUVRA_ARGS_FILE"] = (tmp / "args.txt").string();
    Process p(o);

    auto status = p.wait_exit(kLimit);
    ASSERT_TRUE(status) << "the launcher did not restart into the helper; stderr:\n" << stderr_text();
    EXPECT_EQ(*status, 0) << stderr_text();
    EXPECT_EQ(testutil::read_file(tmp / "args.txt"), bin.string() + "\n--first\ntwo words\n");
    EXPECT_EQ(testutil::read_file(bin), package);

    auto s = launcher_lib::json::parse(testutil::read_file(tmp / "data" / "settings.json"));
    Value u = launcher_lib::json::parse(s["javaArgs"].get<std::string>());
    SCOPED_TRACE(u.dump(2));
    EXPECT_EQ(u["check"]["ok"]["version"], "0.5.0");
    EXPECT_TRUE(u["install"]["ok"].is_null());
    ASSERT_GE(u["events_at_answer"].size(), 3u);
    EXPECT_EQ(u["events_at_answer"].front()["event"], "Started");
    EXPECT_EQ(u["events_at_answer"].back()["event"], "Finished");
    EXPECT_EQ(u["exit"]["err"], "Command plugin:process|exit not allowed by ACL");
}
