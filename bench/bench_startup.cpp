// Start-up of the real launcher under a private X server: from exec to the first screenshot that
// shows the wordmark, median of ten starts (goal: under 1 s); and the sizes of the interface bundle,
// raw and as the embedded Brotli streams. Not a test: it prints numbers.
#include <brotli/encode.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "xsession.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// BrotliEncoderCompress takes `size` as the room in `out` and sets it to the bytes it wrote, so
// after the call it is the compressed length. The buffer is sized from
// BrotliEncoderMaxCompressedSize with 1024 bytes to spare. Quality 9, the default window and
// generic mode are used.
size_t brotli_size(const std::string& in) {
    size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 1024;
    std::string out(size, '\0');
    BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                          reinterpret_cast<const uint8_t*>(in.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    return size;
}

}  // namespace

int main() {
    size_t raw = 0, stored = 0;
    std::printf("%-56s %10s %10s\n", "interface file", "raw", "brotli");
    // NUVRA_UI_DIST is a build-time macro naming the interface bundle's directory. The walk
    // descends into subdirectories and skips anything that is not a regular file.
    for (const auto& e : fs::recursive_directory_iterator(NUVRA_UI_DIST)) {
        if (!e.is_regular_file()) continue;
        std::ifstream f(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        size_t b = brotli_size(ss.str());
        raw += ss.str().size();
        stored += b;
        // Each row shows the file's path relative to the bundle's root, its raw size and its
        // Brotli size.
        std::printf("%-56s %10zu %10zu\n", e.path().lexically_relative(NUVRA_UI_DIST).c_str(), ss.str().size(), b);
    }
    std::printf("%-56s %10zu %10zu\n\n", "total", raw, stored);

    xsession::Xvfb x;
    fs::path tmp = fs::temp_directory_path() / ("nuvra-bench-startup-" + std::to_string(getpid()));
    std::vector<double> ms;
    // Each of the ten runs clears the scratch directory first, so every start is on an empty data
    // root. The runtime directory is restricted to its owner, as XDG_RUNTIME_DIR requires.
    for (int run = 0; run < 10; ++run) {
        fs::remove_all(tmp);
        fs::create_directories(tmp / "run");
        fs::permissions(tmp / "run", fs::perms::owner_all);
        xsession::Process::Options o;
        o.argv = {NUVRA_LAUNCHER_BIN};
        o.cwd = tmp;
        o.out = tmp / "stdout.txt";
        o.err = tmp / "stderr.txt";
        // GDK_BACKEND=x11, with WAYLAND_DISPLAY given no value, keeps the launcher on the private
        // X server.
        o.env = {{"DISPLAY", x.display_name()},
                 {"GDK_BACKEND", "x11"},
                 {"NO_AT_BRIDGE", "1"},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"XDG_DATA_HOME", (tmp / "xdg-data").string()},
                 {"XDG_CACHE_HOME", (tmp / "xdg-cache").string()},
                 {"XDG_RUNTIME_DIR", (tmp / "run").string()},
                 {"NUVRA_ROOT", (tmp / "data").string()}};
        // The clock starts before the process is created, so the time to spawn and exec it is
        // counted.
        auto start = std::chrono::steady_clock::now();
        xsession::Process p(o);
        std::optional<::Window> w;
        // The window is looked up until found and then reused. Each poll screenshots it, and the
        // wordmark counts as shown once more than 50 pixels have its colour.
        bool seen = xsession::wait_until(
            [&] {
                if (!w) w = xsession::find_window(x.display(), "Nuvra Launcher");
                return w && xsession::screenshot(x.display(), *w, tmp / "shot.ppm") &&
                       xsession::pixels_of(tmp / "shot.ppm", 0xFBBF24) > 50;
            },
            30s);
        auto end = std::chrono::steady_clock::now();
        if (!seen) {
            std::fprintf(stderr, "run %d: no wordmark within 30 s\n", run);
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        // The window is asked to close, and the loop waits up to 30 s for the process to exit
        // before the next run starts.
        xsession::send_delete(x.display(), *w);
        p.wait_exit(30s);
    }
    fs::remove_all(tmp);
    // With ten sorted times the median is the mean of the 5th and 6th, indices 4 and 5: for 600
    // and 640 it is 620.
    std::sort(ms.begin(), ms.end());
    std::printf("exec to wordmark on screen, 10 starts: median %.0f ms (min %.0f, max %.0f; goal < 1000 ms)\n",
                (ms[4] + ms[5]) / 2, ms.front(), ms.back());
    return 0;
}
