// The web-view shell: the windows of the configuration, each a WebKit view showing the embedded
// interface under the program's own scheme, with invokes from the page and events to it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/frame.hpp"
#include "shell/context.hpp"
#include "shell/plugins.hpp"

namespace launcher_lib::shell {

// The custom scheme the interface is served under, and its one host.
inline constexpr const char* kScheme = "nuvra";
inline constexpr const char* kOrigin = "nuvra://localhost";

// True for our own scheme and host (the only pages the views may show).
bool is_own_uri(std::string_view uri);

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

    Shell();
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
