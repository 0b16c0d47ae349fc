/*
 * Runs test children and a private Xvfb server, and drives top-level windows through a raw Xlib
 * connection. Process and Xvfb own their child processes and kill and reap them in their
 * destructors. Process puts its child in a new process group, so everything that child started
 * dies with it. The window helpers share one pattern: install a handler that ignores X errors,
 * issue requests, XSync so any error arrives while that handler is in place, then restore the old
 * handler. grab and read_ppm hash pixels the same way, so a live picture and one saved by
 * screenshot get equal digests when their pixels match.
 */
#include "xsession.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

extern char** environ;

namespace xsession {

// `done` is tried before the deadline is checked, so even a zero limit gets one try; a condition
// that turns true is seen at most about 50 ms late.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// ---- Process ----

Process::Process(const Options& opts) {
    // The inherited environment goes into an ordered map first so opts.env can override or remove
    // names; the child gets its entries sorted by name.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : opts.env) {
        if (v) {
            env[k] = *v;
        } else {
            // An unset optional removes the variable; removing one that is not set does nothing.
            env.erase(k);
        }
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // argv and envp point into args and env_strings, which must outlive the posix_spawnp call
    // below.
    std::vector<std::string> args = opts.argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input always reads /dev/null; an empty out or err path sends that stream to
    // /dev/null, and any other path is created or truncated.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, opts.out.empty() ? "/dev/null" : opts.out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, opts.err.empty() ? "/dev/null" : opts.err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Process group 0 together with POSIX_SPAWN_SETPGROUP makes the child lead a new group whose
    // id is its pid, which kill(-pid_) relies on to reach every process it started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // posix_spawnp searches PATH for argv[0] and returns its error code in rc rather than in
    // errno.
    int rc = posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
}

bool Process::running() {
    // Once the child is reaped its status is cached, because the pid must not be waited for again.
    if (status_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // This is the shell's convention: a normal exit gives its code, and a signal gives 128
        // plus its number, so SIGKILL gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
    if (wait_until([&] { return !running(); }, limit)) return status_;
    // On timeout the whole group is killed and the leader reaped with a blocking wait; status_
    // then reads 137 while the caller gets none.
    kill(-pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    status_ = 128 + SIGKILL;
    return std::nullopt;
}

Process::~Process() {
    // The group also holds the web view's helper processes.
    kill(-pid_, SIGKILL);
    // running() reaps a leader that already died, so the blocking wait only runs for one not yet
    // collected.
    if (running()) {
        int st = 0;
        waitpid(pid_, &st, 0);
    }
}

// ---- Xvfb ----

Xvfb::Xvfb() {
    int fds[2];
    // Both ends close on exec; only the write end is carried into Xvfb, by the file action below.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string fd_text = std::to_string(fds[1]);
    // -displayfd makes Xvfb pick a free display number and write it, ending in a newline, to that
    // descriptor once it accepts connections.
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd_text, "-screen", "0", "1280x900x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The write end must survive the exec: dup it onto itself without close-on-exec.
    posix_spawn_file_actions_adddup2(&fa, fds[1], fds[1]);
    int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its write end so that, if Xvfb dies, read sees end of file and the loop
    // ends instead of waiting out the 30 seconds.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error(std::string("cannot start Xvfb: ") + std::strerror(rc));
    }
    std::string number;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reads one byte at a time up to the newline, each poll bounded by what is left of the
    // deadline; a timeout, poll error or end of file leaves the text unterminated.
    while (number.empty() || number.back() != '\n') {
        pollfd p{fds[0], POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char c;
        if (read(fds[0], &c, 1) != 1) break;
        number += c;
    }
    close(fds[0]);
    if (number.empty() || number.back() != '\n') {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb did not report its display");
    }
    number.pop_back();
    // For the output "99\n" the newline is dropped and the name becomes ":99".
    name_ = ":" + number;
    dpy_ = XOpenDisplay(name_.c_str());
    if (!dpy_) throw std::runtime_error("cannot connect to " + name_);
}

Xvfb::~Xvfb() {
    // The client connection is closed before the server is asked to end.
    if (dpy_) XCloseDisplay(dpy_);
    kill(pid_, SIGTERM);
    // SIGTERM gets five seconds to take effect, then SIGKILL and a blocking reap follow.
    if (!wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// ---- windows ----

namespace {

std::string window_title(Display* dpy, ::Window w) {
    // The UTF-8 _NET_WM_NAME is tried first, up to 1024 32-bit units; when it is missing or empty,
    // the legacy name from XFetchName is used.
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
    }
    if (title.empty()) {
        char* name = nullptr;
        if (XFetchName(dpy, w, &name) && name) {
            title = name;
            XFree(name);
        }
    }
    return title;
}

// Installed around requests on windows that may vanish meanwhile, since Xlib's default handler
// ends the process on such an error.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::optional<::Window> find_window(Display* dpy, const std::string& title) {
    auto old = XSetErrorHandler(ignore_errors);
    ::Window root = DefaultRootWindow(dpy), parent, *children = nullptr;
    unsigned int n = 0;
    std::optional<::Window> found;
    // Only direct children of the root are compared, in the bottom-to-top stacking order
    // XQueryTree gives, and the first viewable one with an exactly equal title wins.
    if (XQueryTree(dpy, root, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && !found; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable &&
                window_title(dpy, children[i]) == title) {
                found = children[i];
            }
        }
        if (children) XFree(children);
    }
    // The XSync makes errors about vanished windows reach ignore_errors before the old handler
    // comes back.
    XSync(dpy, False);
    XSetErrorHandler(old);
    return found;
}

std::optional<Picture> grab(Display* dpy, ::Window w) {
    auto old = XSetErrorHandler(ignore_errors);
    std::optional<Picture> out;
    XWindowAttributes a;
    // A window of zero size, or one that cannot be queried, gives none.
    if (XGetWindowAttributes(dpy, w, &a) && a.width > 0 && a.height > 0) {
        if (XImage* img = XGetImage(dpy, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap)) {
            Picture p;
            p.width = a.width;
            p.height = a.height;
            p.px.resize(size_t(a.width) * size_t(a.height));
            uint64_t digest = 14695981039346656037ull;  // FNV-1a
            // Xvfb's 24-bit visual comes as 32-bit pixels in 0xRRGGBB order: read them straight from the
            // image, which keeps a grab well under the time between frames; any other layout goes
            // pixel by pixel.
            bool direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
                          img->green_mask == 0x00FF00 && img->blue_mask == 0x0000FF;
            for (int y = 0; y < a.height; ++y) {
                // Rows start bytes_per_line apart, which padding can make more than width times
                // four, so each row is located on its own.
                const auto* row = reinterpret_cast<const uint32_t*>(img->data + size_t(y) * img->bytes_per_line);
                for (int x = 0; x < a.width; ++x) {
                    // Both paths mask off the top byte, so a padding or alpha byte never changes
                    // the colour or the digest.
                    uint32_t c = (direct ? row[x] : uint32_t(XGetPixel(img, x, y))) & 0xFFFFFF;
                    p.px[size_t(y) * size_t(a.width) + size_t(x)] = c;
                    // The hash runs over the pixels in row order, as read_ppm does, so a saved PPM
                    // read back has the same digest.
                    digest = (digest ^ c) * 1099511628211ull;
                }
            }
            p.digest = digest;
            XDestroyImage(img);
            out = std::move(p);
        }
    }
    XSync(dpy, False);
    XSetErrorHandler(old);
    return out;
}

std::optional<Shot> screenshot(Display* dpy, ::Window w, const std::filesystem::path& ppm) {
    auto p = grab(dpy, w);
    if (!p) return std::nullopt;
    if (!ppm.empty()) {
        std::string picture;
        picture.reserve(p->px.size() * 3);
        // Each pixel becomes three bytes, red, green and blue, after a "P6\nW H\n255\n" header.
        for (uint32_t c : p->px) picture += {char(c >> 16), char((c >> 8) & 0xFF), char(c & 0xFF)};
        std::ofstream f(ppm, std::ios::binary);
        f << "P6\n" << p->width << " " << p->height << "\n255\n" << picture;
    }
    std::unordered_map<uint32_t, size_t> counts;
    for (uint32_t c : p->px) ++counts[c];
    Shot s;
    s.width = p->width;
    s.height = p->height;
    s.colours = counts.size();
    s.digest = p->digest;
    size_t best = 0;
    for (const auto& [c, k] : counts) {
        // The strict comparison keeps the first maximum met, so among tied colours the winner
        // follows the unordered map's iteration order.
        if (k > best) {
            best = k;
            s.dominant = c;
        }
    }
    double total = double(p->width) * p->height;
    // Example: a 100 by 50 window with 4500 pixels of the dominant colour gives (5000 - 4500) /
    // 5000 = 0.1.
    s.other_fraction = (total - double(best)) / total;
    return s;
}

Hints hints(Display* dpy, ::Window w) {
    Hints h;
    XWindowAttributes a;
    // Width and height stay 0 when the window cannot be queried.
    if (XGetWindowAttributes(dpy, w, &a)) {
        h.width = a.width;
        h.height = a.height;
    }
    XSizeHints size{};
    long supplied = 0;
    // Minimum sizes are copied only when PMinSize is set in the flags; otherwise they stay 0.
    if (XGetWMNormalHints(dpy, w, &size, &supplied) && (size.flags & PMinSize)) {
        h.min_width = size.min_width;
        h.min_height = size.min_height;
    }
    // Motif hints: flags, functions, decorations, ...; decorations 0 means none from the window manager.
    Atom motif = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, motif, 0, 5, False, AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
        data) {
        // Format-32 property data arrives from Xlib as an array of C long, so it is read as long.
        // undecorated changes only when at least three fields came and bit 2 of the flags is set.
        auto* v = reinterpret_cast<long*>(data);
        if (n >= 3 && (v[0] & 2)) h.undecorated = v[2] == 0;
        XFree(data);
    }
    return h;
}

void click(Display* dpy, ::Window w, int x, int y, int times, std::chrono::milliseconds gap) {
    int rx = 0, ry = 0;
    ::Window child = 0;
    // XTest motion takes root coordinates, so the window point is translated first.
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(dpy, -1, rx, ry, CurrentTime);
    // The delays are the server's: each event waits for its own after the one before it.
    constexpr unsigned long kHeld = 10;
    const auto between = static_cast<unsigned long>(gap.count());
    for (int i = 0; i < times; ++i) {
        // Example with a gap of 300: the first press goes at once, its release 10 ms later, and
        // the next press 290 ms after that, so presses are 300 ms apart. A gap of 10 or less adds
        // no wait instead of wrapping around.
        XTestFakeButtonEvent(dpy, 1, True, i == 0 ? CurrentTime : (between > kHeld ? between - kHeld : 0));
        XTestFakeButtonEvent(dpy, 1, False, kHeld);
    }
    XSync(dpy, False);
}

GrabWatch::GrabWatch(Display* dpy, ::Window w) : dpy_(dpy), w_(w) {
    // This sets this connection's event mask on the window to leave events only; the XSync puts
    // the selection into effect before the test acts.
    XSelectInput(dpy_, w_, LeaveWindowMask);
    XSync(dpy_, False);
}

GrabWatch::~GrabWatch() {
    auto old = XSetErrorHandler(ignore_errors);
    // Errors are ignored here because the window may already be gone.
    XSelectInput(dpy_, w_, NoEventMask);
    XSync(dpy_, False);
    XEvent ev;
    // Drains leave events already queued, so later code on the same connection does not see them.
    while (XCheckTypedWindowEvent(dpy_, w_, LeaveNotify, &ev)) {
    }
    XSetErrorHandler(old);
}

bool GrabWatch::taken() {
    // The XSync pulls in events the server has already sent before the queue is searched.
    XSync(dpy_, False);
    XEvent ev;
    // The window's own grabs (the press's, the page's) keep the pointer inside it: only a leave
    // towards a window outside counts.
    while (XCheckTypedWindowEvent(dpy_, w_, LeaveNotify, &ev)) {
        // taken_ never resets, so once a grab is seen every later call answers true.
        if (ev.xcrossing.mode == NotifyGrab && ev.xcrossing.detail != NotifyInferior) taken_ = true;
    }
    return taken_;
}

void send_delete(Display* dpy, ::Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window; XFlush sends
    // it out because nothing waits for a reply.
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
}

DragOutcome drag_uri_list(Display* dpy, ::Window target, const std::string& uri_list, std::chrono::milliseconds limit) {
    auto atom = [&](const char* name) { return XInternAtom(dpy, name, False); };
    const Atom uris = atom("text/uri-list"), selection = atom("XdndSelection");
    ::Window root = DefaultRootWindow(dpy);
    ::Window source = XCreateSimpleWindow(dpy, root, -10, -10, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy, selection, source, CurrentTime);
    auto send = [&](const char* type, long l1, long l2, long l3, long l4) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = target;
        ev.xclient.message_type = atom(type);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(source);
        ev.xclient.data.l[1] = l1;
        ev.xclient.data.l[2] = l2;
        ev.xclient.data.l[3] = l3;
        ev.xclient.data.l[4] = l4;
        XSendEvent(dpy, target, False, NoEventMask, &ev);
        XFlush(dpy);
    };
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, target, &a);
    int x = 0, y = 0;
    ::Window child;
    // The drop point is the target's centre in root coordinates. Positions pack x into the high 16
    // bits and y into the low 16 bits, so a centre of 640, 450 is sent as (640 << 16) | 450.
    XTranslateCoordinates(dpy, target, root, a.width / 2, a.height / 2, &x, &y, &child);

    DragOutcome out;
    int statuses = 0;  // answers to our positions
    // Answers requests for the list and notes the target's replies until `done` holds or time is up.
    auto pump = [&](const std::function<bool()>& done, std::chrono::milliseconds within) {
        auto end = std::chrono::steady_clock::now() + within;
        // Events come only from this connection; anything other than selection requests and the
        // two answers is dropped.
        while (!done() && std::chrono::steady_clock::now() < end) {
            if (!XPending(dpy)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == SelectionRequest) {
                XSelectionRequestEvent& req = ev.xselectionrequest;
                XEvent reply{};
                reply.xselection.type = SelectionNotify;
                reply.xselection.requestor = req.requestor;
                reply.xselection.selection = req.selection;
                reply.xselection.target = req.target;
                reply.xselection.time = req.time;
                // A request for any other format is refused by replying with property None.
                reply.xselection.property = None;
                if (req.target == uris) {
                    out.asked = true;
                    // The list is stored as 8-bit data in the requestor's property, and the reply
                    // names that property.
                    XChangeProperty(dpy, req.requestor, req.property, uris, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(uri_list.data()),
                                    static_cast<int>(uri_list.size()));
                    reply.xselection.property = req.property;
                }
                XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
                XFlush(dpy);
            } else if (ev.type == ClientMessage && ev.xclient.message_type == atom("XdndStatus")) {
                // Bit 0 of the status data says whether the target takes the drop; the latest
                // status wins.
                out.accepted = ev.xclient.data.l[1] & 1;
                ++statuses;
            } else if (ev.type == ClientMessage && ev.xclient.message_type == atom("XdndFinished")) {
                out.finished = true;
            }
        }
    };
    // XdndEnter carries the protocol version in the top byte of its second field and the offered
    // type in the third.
    send("XdndEnter", 5L << 24, static_cast<long>(uris), 0, 0);
    send("XdndPosition", 0, (static_cast<long>(x) << 16) | y, CurrentTime, static_cast<long>(atom("XdndActionCopy")));
    // Each of the three waits has its own limit, so a target that never answers can take up to
    // three times `limit`; the flags show how far the drag got, and no error is raised.
    pump([&] { return out.accepted && out.asked; }, limit);
    // A second move once the list was read, as the pointer would, then the drop once the target
    // has answered that move too.
    int before = statuses;
    send("XdndPosition", 0, (static_cast<long>(x + 1) << 16) | y, CurrentTime,
         static_cast<long>(atom("XdndActionCopy")));
    pump([&] { return statuses > before; }, limit);
    send("XdndDrop", 0, CurrentTime, 0, 0);
    pump([&] { return out.finished; }, limit);
    // Destroying the source window also gives up the selection it owned.
    XDestroyWindow(dpy, source);
    XFlush(dpy);
    return out;
}

std::optional<Picture> read_ppm(const std::filesystem::path& ppm) {
    std::ifstream in(ppm, std::ios::binary);
    std::string magic;
    Picture p;
    int max = 0;
    in >> magic >> p.width >> p.height >> max;
    in.get();  // the one whitespace before the rows
    if (!in || magic != "P6" || max != 255 || p.width <= 0 || p.height <= 0) return std::nullopt;
    p.px.resize(size_t(p.width) * size_t(p.height));
    uint64_t digest = 14695981039346656037ull;
    char rgb[3];
    for (auto& c : p.px) {
        // A file shorter than width times height times three bytes gives none.
        if (!in.read(rgb, 3)) return std::nullopt;
        c = (uint32_t(uint8_t(rgb[0])) << 16) | (uint32_t(uint8_t(rgb[1])) << 8) | uint8_t(rgb[2]);
        digest = (digest ^ c) * 1099511628211ull;
    }
    p.digest = digest;
    return p;
}

size_t pixels_of(const std::filesystem::path& ppm, uint32_t rgb) {
    auto p = read_ppm(ppm);
    // Zero both for an unreadable file and for a picture without that colour.
    return p ? size_t(std::count(p->px.begin(), p->px.end(), rgb)) : 0;
}

}  // namespace xsession
