// The real launcher window under a private X server, on a fresh and on an existing data root: how
// soon the window maps and the interface shows, and what the launcher's processes (the launcher and
// its web view's helpers) hold in memory 5 s after start and after walks through every view. Not a
// test: it prints medians. NUVRA_BENCH_RUNS=N sets the runs of each kind (default 5); an argument
// names another launcher binary to measure.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "core/instances.hpp"
#include "procs.hpp"
#include "xsession.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kBackground = 0x0A0A0A;  // the dark first paint, the window's and the page's
constexpr uint32_t kWordmark = 0xFBBF24;
constexpr int kTitleBar = 44, kSidebar = 64;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string loadavg() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// ---- the picture ----

using xsession::grab;
using xsession::Picture;

// The interface is drawn once the title bar shows the wordmark and the page's own content (not
// the background) covers a part of the area beside the sidebar.
bool interface_drawn(const Picture& p) {
    size_t amber = 0, content = 0, area = 0;
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            uint32_t c = p.at(x, y);
            if (y < kTitleBar) {
                amber += c == kWordmark;
            } else if (x < p.width - kSidebar) {
                ++area;
                content += c != kBackground;
            }
        }
    }
    return amber > 50 && area > 0 && double(content) / double(area) > 0.005;
}

// ---- memory ----

struct Usage {
    double rss_mb = 0, pss_mb = 0;
};

std::optional<Usage> usage_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
    if (!f) return std::nullopt;
    Usage u;
    bool any = false;
    for (std::string line; std::getline(f, line);) {
        double kb = 0;
        if (std::sscanf(line.c_str(), "Rss: %lf kB", &kb) == 1) {
            u.rss_mb = kb / 1024;
            any = true;
        } else if (std::sscanf(line.c_str(), "Pss: %lf kB", &kb) == 1) {
            u.pss_mb = kb / 1024;
        }
    }
    return any ? std::optional<Usage>(u) : std::nullopt;
}

// What each kind of process holds (the launcher, its web process, its network process, others),
// and all of them together.
using Sample = std::map<std::string, Usage>;

Sample sample(pid_t launcher) {
    Sample s;
    for (const auto& [pid, name] : bench::process_tree(launcher)) {
        auto u = usage_of(pid);
        if (!u) continue;
        std::string kind = pid == launcher                         ? "launcher"
                           : name.rfind("WebKitWebProces", 0) == 0 ? "web process"
                           : name.rfind("WebKitNetworkPr", 0) == 0 ? "network process"
                                                                   : "other (" + name + ")";
        s[kind].rss_mb += u->rss_mb;
        s[kind].pss_mb += u->pss_mb;
        s["all"].rss_mb += u->rss_mb;
        s["all"].pss_mb += u->pss_mb;
    }
    return s;
}

// ---- the launcher ----

struct Bench {
    std::string binary = NUVRA_LAUNCHER_BIN;
    xsession::Xvfb x;
    fs::path tmp = fs::temp_directory_path() / ("nuvra-bench-window-" + std::to_string(getpid()));

    xsession::Process::Options launcher() {
        fs::create_directories(tmp / "run");
        fs::permissions(tmp / "run", fs::perms::owner_all);
        xsession::Process::Options o;
        o.argv = {binary};
        o.cwd = tmp;
        o.out = tmp / "stdout.txt";
        o.err = tmp / "stderr.txt";
        o.env = {{"DISPLAY", x.display_name()},
                 {"GDK_BACKEND", "x11"},
                 {"NO_AT_BRIDGE", "1"},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"XDG_DATA_HOME", (tmp / "xdg-data").string()},
                 {"XDG_CACHE_HOME", (tmp / "xdg-cache").string()},
                 {"XDG_CONFIG_HOME", (tmp / "xdg-config").string()},
                 {"XDG_RUNTIME_DIR", (tmp / "run").string()},
                 {"NUVRA_ROOT", (tmp / "data").string()},
                 // Nothing leaves the machine: every outside address goes to a closed local port.
                 {"http_proxy", "http://127.0.0.1:9"},
                 {"https_proxy", "http://127.0.0.1:9"},
                 {"no_proxy", "127.0.0.1,localhost"}};
        return o;
    }

    void tool(std::vector<std::string> argv) {
        xsession::Process::Options o;
        o.argv = std::move(argv);
        o.cwd = tmp;
        o.env = {{"DISPLAY", x.display_name()}};
        xsession::Process p(o);
        p.wait_exit(30s);
    }

    void click(::Window w, int px, int py) {
        tool({"xdotool", "mousemove", "--window", std::to_string(w), std::to_string(px), std::to_string(py), "click",
              "1"});
    }
    void keys(std::vector<std::string> k) {
        std::vector<std::string> argv = {"xdotool", "key", "--delay", "60"};
        argv.insert(argv.end(), k.begin(), k.end());
        tool(argv);
    }

    // Waits until the picture differs from `from` and then holds still for a second: the view has
    // been drawn. False when it did not change within 10 s.
    bool settle(::Window w, uint64_t from) {
        auto end = Clock::now() + 10s;
        uint64_t last = from;
        auto still_since = Clock::now();
        bool changed = false;
        while (Clock::now() < end) {
            auto p = grab(x.display(), w);
            uint64_t now = p ? p->digest : 0;
            if (now != last) {
                last = now;
                still_since = Clock::now();
                changed = changed || now != from;
            } else if (changed && Clock::now() - still_since >= 1s) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return changed;
    }
    uint64_t digest(::Window w) {
        auto p = grab(x.display(), w);
        return p ? p->digest : 0;
    }

    // Every view in turn: home, instances, the instance page's four tabs, discover, servers, and the
    // settings dialog's five sections. Gives the steps whose picture did not change.
    std::vector<std::string> walk(::Window w) {
        std::vector<std::string> missed;
        // NUVRA_BENCH_SHOTS=DIR keeps the picture after each step there, to check the walk.
        const char* shots = std::getenv("NUVRA_BENCH_SHOTS");
        int n = 0;
        auto step = [&](const std::string& name, const std::function<void()>& act) {
            uint64_t before = digest(w);
            act();
            if (!settle(w, before)) missed.push_back(name);
            if (shots && *shots) {
                std::string file = std::string(shots) + "/" + std::to_string(n++) + " " + name + ".ppm";
                xsession::screenshot(x.display(), w, file);
            }
        };
        auto g = grab(x.display(), w);
        int width = g ? g->width : 1100, height = g ? g->height : 760;
        // The page starts in Persian: the sidebar stands at the right, its buttons 48 px apart.
        auto nav = [&](int n) { click(w, width - 32, 76 + 48 * n); };
        step("instances", [&] { nav(1); });
        // The first card of the list stands at the right, below the error about the unreachable
        // version list (every outside address is closed).
        step("instance page", [&] { click(w, width - kSidebar - 120, 300); });
        // The tabs fill a row of four across the page, right to left.
        for (int t : {1, 2, 3, 0}) {
            step("instance tab " + std::to_string(t), [&] {
                int span = (width - kSidebar - 48) / 4;
                click(w, width - kSidebar - 24 - span * t - span / 2, tab_row_);
            });
        }
        step("discover", [&] { nav(2); });
        step("servers", [&] { nav(3); });
        step("home", [&] { nav(0); });
        step("settings", [&] { click(w, width - 32, height - 32 - 48 * 2); });
        for (int s = 1; s < 5; ++s) step("settings section " + std::to_string(s), [&] { keys({"Tab", "space"}); });
        step("settings closed", [&] { keys({"Escape"}); });
        return missed;
    }
    // The tabs' row on an instance page with no error above it.
    int tab_row_ = 215;

    struct Run {
        double mapped_ms = -1, drawn_ms = -1;
        Sample at_5s, walked, walked_again;
        std::vector<std::string> missed;
        std::string load;
    };

    std::optional<Run> run(bool with_walk) {
        Run r;
        r.load = loadavg();
        auto start = Clock::now();
        xsession::Process p(launcher());
        std::optional<::Window> w;
        while (ms_since(start) < 180000 && p.running()) {
            if (!w) {
                w = xsession::find_window(x.display(), "Nuvra Launcher");
                if (w) r.mapped_ms = ms_since(start);
            }
            if (w) {
                // The picture is the window as it was when the grab was asked for.
                double asked = ms_since(start);
                if (auto pic = grab(x.display(), *w); pic && interface_drawn(*pic)) {
                    r.drawn_ms = asked;
                    break;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        if (r.drawn_ms < 0) {
            std::fprintf(stderr, "no interface within 180 s (window %s); stderr:\n%s\n", w ? "mapped" : "not mapped",
                         read(tmp / "stderr.txt").c_str());
            return std::nullopt;
        }
        std::this_thread::sleep_until(start + 5s);
        r.at_5s = sample(p.pid());
        if (with_walk) {
            r.missed = walk(*w);
            r.walked = sample(p.pid());
            auto again = walk(*w);
            r.walked_again = sample(p.pid());
        }
        xsession::send_delete(x.display(), *w);
        p.wait_exit(30s);
        return r;
    }

    static std::string read(const fs::path& p) {
        std::ifstream f(p);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void print_memory(const char* when, const std::vector<Sample>& samples) {
    std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> by_kind;
    for (const auto& s : samples) {
        for (const auto& [kind, u] : s) {
            by_kind[kind].first.push_back(u.rss_mb);
            by_kind[kind].second.push_back(u.pss_mb);
        }
    }
    for (const auto& [kind, v] : by_kind) {
        std::printf("  %-22s %-24s RSS %6.0f MB  PSS %6.0f MB\n", when, kind.c_str(), median(v.first),
                    median(v.second));
    }
}

}  // namespace

// With an argument, that launcher binary instead of the one built beside (to compare two builds).
int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int runs = 5;
    if (const char* n = std::getenv("NUVRA_BENCH_RUNS"); n && std::atoi(n) > 0) runs = std::atoi(n);
    // NUVRA_BENCH_WALK=0 leaves out the walks, for the start-up figures alone.
    const char* walk_env = std::getenv("NUVRA_BENCH_WALK");
    bool walks = !(walk_env && std::string_view(walk_env) == "0");
    Bench b;
    if (argc > 1) b.binary = argv[1];
    std::string cpu = "unknown processor";
    {
        std::ifstream f("/proc/cpuinfo");
        for (std::string line; std::getline(f, line);) {
            if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
                cpu = line.substr(line.find(':') + 2);
                break;
            }
        }
    }
    bool dri = fs::exists("/dev/dri");
    std::printf("machine: %s, %u cores, %s; load before %s\n", cpu.c_str(), std::thread::hardware_concurrency(),
                dri ? "/dev/dri present" : "no /dev/dri (no GPU)", loadavg().c_str());
    for (bool fresh : {true, false}) {
        fs::remove_all(b.tmp);
        if (!fresh) {
            // An existing root: one instance to open, and a first start that has filled the caches.
            auto app = launcher_lib::App::create(b.tmp / "data", {});
            launcher_lib::instances::create_instance(*app, "Bench", "1.21.1", "vanilla", std::nullopt);
            app.reset();
            if (!b.run(false)) return 1;
        }
        std::vector<Bench::Run> done;
        for (int i = 0; i < runs; ++i) {
            if (fresh) fs::remove_all(b.tmp);
            auto r = b.run(!fresh && walks);
            if (!r) return 1;
            done.push_back(*r);
        }
        std::vector<double> mapped, drawn;
        std::vector<Sample> at_5s, walked, again;
        std::string loads;
        for (const auto& r : done) {
            mapped.push_back(r.mapped_ms);
            drawn.push_back(r.drawn_ms);
            at_5s.push_back(r.at_5s);
            if (!fresh && walks) {
                walked.push_back(r.walked);
                again.push_back(r.walked_again);
            }
            loads += (loads.empty() ? "" : ", ") + r.load.substr(0, r.load.find(' '));
        }
        std::printf("\n%s data root, %d runs (load at each start: %s)\n", fresh ? "fresh" : "existing", runs,
                    loads.c_str());
        std::printf("  start → window mapped      median %6.0f ms\n", median(mapped));
        std::printf("  start → interface drawn    median %6.0f ms (goal ≤ %s)\n", median(drawn),
                    fresh ? "1500 ms" : "1000 ms");
        print_memory("5 s after start", at_5s);
        if (!fresh && walks) {
            print_memory("after a walk", walked);
            print_memory("after a second walk", again);
            for (const auto& m : done.back().missed)
                std::printf("  (the walk's step \"%s\" drew nothing)\n", m.c_str());
        }
    }
    fs::remove_all(b.tmp);
    std::printf("\nload after: %s\n", loadavg().c_str());
    return 0;
}
