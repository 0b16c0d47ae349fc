// Helpers for the window tests: a private X server, child processes with a bounded wait, and looking
// at (and closing) top-level windows.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace xsession {

// Polls `done` every 50 ms until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A child in its own process group; whatever is left of the group is killed when the object goes.
class Process {
  public:
    struct Options {
        std::vector<std::string> argv;
        std::map<std::string, std::optional<std::string>> env;  // none: removed from the environment
        std::filesystem::path cwd;
        std::filesystem::path out;  // stdout and stderr go to these files
        std::filesystem::path err;
    };
    explicit Process(const Options& opts);
    ~Process();
    Process(const Process&) = delete;
    pid_t pid() const { return pid_; }
    bool running();
    // The exit status, or none when it did not end in time (it is then killed).
    std::optional<int> wait_exit(std::chrono::milliseconds limit);

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Xvfb on a display number it picks itself.
class Xvfb {
  public:
    Xvfb();
    ~Xvfb();
    const std::string& display_name() const { return name_; }
    Display* display() const { return dpy_; }

  private:
    pid_t pid_ = -1;
    std::string name_;
    Display* dpy_ = nullptr;
};

// The viewable top-level window whose title is `title`.
std::optional<::Window> find_window(Display* dpy, const std::string& title);

// A window's pixels, 0xRRGGBB, row by row.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> px;
    uint64_t digest = 0;  // of every pixel: two pictures alike have the same
    uint32_t at(int x, int y) const { return px[size_t(y) * size_t(width) + size_t(x)]; }
};
// The window's picture as it is now; none when it cannot be read (not mapped, gone).
std::optional<Picture> grab(Display* dpy, ::Window w);
// A binary PPM as `screenshot` writes it; none when the file is not one.
std::optional<Picture> read_ppm(const std::filesystem::path& ppm);

struct Shot {
    int width = 0, height = 0;
    uint32_t dominant = 0;      // 0xRRGGBB of the most common colour
    double other_fraction = 0;  // pixels of any other colour
    size_t colours = 0;         // distinct colours
    uint64_t digest = 0;        // of every pixel: two pictures alike have the same
};
// With `ppm` given, the picture is also written there (binary PPM).
std::optional<Shot> screenshot(Display* dpy, ::Window w, const std::filesystem::path& ppm = {});

// Pixels of exactly this colour (0xRRGGBB) in a binary PPM as `screenshot` writes it.
size_t pixels_of(const std::filesystem::path& ppm, uint32_t rgb);

struct Hints {
    int width = 0, height = 0, min_width = 0, min_height = 0;
    bool undecorated = false;
};
Hints hints(Display* dpy, ::Window w);

// Presses and releases the first button `times` times at a point of `w` (counted from its top-left
// corner), as one input: the X server itself holds each press back for its delay, so the presses are
// `gap` apart by its clock however late this process or any other gets to run. Returns once the
// server has taken them all.
void click(Display* dpy, ::Window w, int x, int y, int times, std::chrono::milliseconds gap);

// Watches a window for the pointer being taken by another client's grab, as a window manager takes
// it when it starts to move the window: the window is told the pointer left it for that grab.
class GrabWatch {
  public:
    GrabWatch(Display* dpy, ::Window w);
    ~GrabWatch();
    GrabWatch(const GrabWatch&) = delete;
    // Whether the pointer has been taken since the watch began.
    bool taken();

  private:
    Display* dpy_;
    ::Window w_;
    bool taken_ = false;
};

// Asks the window to close, as a window manager does (WM_DELETE_WINDOW).
void send_delete(Display* dpy, ::Window w);

// Drags a text/uri-list onto the middle of `target` and drops it there, as a file manager does over
// XDND: enter, position, (the list handed over when asked), drop.
struct DragOutcome {
    bool accepted = false;  // the target's status answer took the drag
    bool asked = false;     // the target asked for the list
    bool finished = false;  // the target reported the drop done
};
DragOutcome drag_uri_list(Display* dpy, ::Window target, const std::string& uri_list, std::chrono::milliseconds limit);

}  // namespace xsession
