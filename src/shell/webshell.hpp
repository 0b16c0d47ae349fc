// The web-view shell: the windows of the configuration, each a WebKit view showing the embedded
// interface under the program's own scheme, with invokes from the page and events to it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/frame.hpp"
#include "shell/backlog.hpp"
#include "shell/context.hpp"
#include "shell/plugins.hpp"

namespace launcher_lib::shell {

// The custom scheme the interface is served under, and its one host.
inline constexpr const char* kScheme = "nuvra";
inline constexpr const char* kOrigin = "nuvra://localhost";

// A development build (CMake option NUVRA_DEV_SERVER) loads the interface from the Vite development
// server instead of the embedded files; release builds never do.
#ifdef NUVRA_DEV_SERVER
inline constexpr bool kDevServer = true;
#else
inline constexpr bool kDevServer = false;
#endif
inline constexpr const char* kDevOrigin = "http://127.0.0.1:1420";

// The origin the views load the interface from: our own scheme, or the development server in a
// development build.
const char* page_origin();

// True for the interface's own pages: our own scheme and host, and in a development build the
// development server's origin (the only pages the views may show, and the only callers counted as
// the locally served interface).
bool is_own_uri(std::string_view uri);

// The address a window opens with: the page origin and the configured page.
std::string start_uri(const WindowConfig& config);

// Settles, from the machine's graphics, how the web view draws. Called first in the program,
// before any thread starts, since it may set the environment the web processes inherit.
void prepare_rendering();

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Resized };
struct WindowEvent {
    std::string label;
    WindowEventKind kind;
};

class Shell {
  public:
    // Setup hook: runs once on the main thread before the windows open; a failure stops the program.
    using SetupHook = std::function<void(Shell&)>;
    // Every window event, on the main thread; it cannot veto a close.
    using WindowEventHandler = std::function<void(const WindowEvent&)>;
    // The program's own commands: false when the name is not one.
    using InvokeHandler = std::function<bool(commands::Invocation)>;

    // `limits`: what may wait for the pages at once (see EventBacklog).
    explicit Shell(BacklogLimits limits = {});
    ~Shell();
    Shell(const Shell&) = delete;

    void add_plugin(std::unique_ptr<Plugin> plugin);
    void on_setup(SetupHook hook);
    void on_window_event(WindowEventHandler handler);
    void on_invoke(InvokeHandler handler);

    // Events to every page; usable from any thread, also before the windows exist (then dropped).
    std::shared_ptr<commands::EventSink> events() const;
    // Work for the thread that created the shell (the GTK main thread).
    std::shared_ptr<commands::MainThread> main_thread() const;
    // The events sent and not yet taken by the pages.
    std::shared_ptr<EventBacklog> backlog() const;

    // The per-user application data directory from the context's identifier (valid once run has started).
    std::optional<std::filesystem::path> app_data_dir() const;

    // Starts the toolkit, sets up the plug-ins, runs the setup hook, opens the windows and runs the
    // loop until the last window has closed. Throws when the toolkit cannot start or the hook fails.
    void run(Context context);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// The script injected at document start of every page: window.__nuvra.invoke / listen.
extern const char kBridgeScript[];

}  // namespace launcher_lib::shell
