#include "shell/webshell.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "commands/dispatch.hpp"
#include "shell/backlog.hpp"
#include "shell/drop.hpp"

namespace launcher_lib::shell {

namespace {
// What the web process may hold before it starts giving back caches (from a third of it) and more
// (from three quarters).
constexpr unsigned kMemoryLimitMb = 512;
}  // namespace

const char kBridgeScript[] = R"js((() => {
    if (window.__nuvra) return;
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nuvra;
    const listeners = new Map();
    const isArgs = (a) => a !== null && typeof a === "object" && !Array.isArray(a) &&
        !(a instanceof ArrayBuffer) && !ArrayBuffer.isView(a) && !(a instanceof Blob);
    const errorText = (e) => (e && typeof e === "object" && "message" in e) ? String(e.message) : String(e);
    function invoke(name, args) {
        if (!handler) return Promise.reject("the native side is not reachable");
        if (args === undefined) args = {};
        let message;
        try {
            // Anything but a plain object travels as a bytes payload: the command gets no arguments.
            message = JSON.stringify({ cmd: String(name), args: isArgs(args) ? args : null });
        } catch (e) {
            return Promise.reject(errorText(e));
        }
        return handler.postMessage(message).then((v) => v, (e) => { throw errorText(e); });
    }
    function listen(name, fn) {
        const key = String(name);
        let set = listeners.get(key);
        if (!set) listeners.set(key, set = new Set());
        const entry = { fn };
        set.add(entry);
        return () => { set.delete(entry); };
    }
    function emit(name, payload) {
        const set = listeners.get(name);
        if (!set) return;
        for (const entry of [...set]) {
            try { entry.fn(payload); } catch (e) { setTimeout(() => { throw e; }); }
        }
    }
    Object.defineProperty(window, "__nuvra", {
        value: Object.freeze({ invoke, listen, __emit: emit }),
        writable: false, configurable: false, enumerable: false,
    });
})();
)js";

namespace {

bool has_origin(std::string_view uri, std::string_view origin) {
    if (uri.substr(0, origin.size()) != origin) return false;
    return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
           uri[origin.size()] == '#';
}

}  // namespace

const char* page_origin() { return kDevServer ? kDevOrigin : kOrigin; }

bool is_own_uri(std::string_view uri) {
    return has_origin(uri, kOrigin) || (kDevServer && has_origin(uri, kDevOrigin));
}

std::string start_uri(const WindowConfig& config) {
    std::string url = config.url;
    if (!url.empty() && url.front() == '/') url.erase(0, 1);
    return std::string(page_origin()) + "/" + url;
}

namespace {

// Runs posted work in the GLib main loop of the thread that made it. Work is always queued, also from
// that thread; once the loop has ended nothing more runs.
class LoopThread final : public commands::MainThread {
  public:
    LoopThread() : owner_(std::this_thread::get_id()) {}
    void post(std::function<void()> fn) override {
        auto* boxed = new std::function<void()>(std::move(fn));
        GSource* src = g_idle_source_new();
        g_source_set_priority(src, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            src,
            [](gpointer p) -> gboolean {
                try {
                    (*static_cast<std::function<void()>*>(p))();
                } catch (...) {
                    // Posted work answers its own failures.
                }
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
        g_source_attach(src, nullptr);
        g_source_unref(src);
    }
    bool is_current() const override { return std::this_thread::get_id() == owner_; }

  private:
    std::thread::id owner_;
};

// A reply the page waits for. Answered (and released) on the main thread only.
class PendingReply {
  public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* ctx, std::shared_ptr<commands::MainThread> main)
        : reply_(webkit_script_message_reply_ref(reply)),
          ctx_(JSC_CONTEXT(g_object_ref(ctx))),
          main_(std::move(main)) {}
    ~PendingReply() {
        if (!reply_) return;
        auto* reply = reply_;
        auto* ctx = ctx_;
        auto release = [reply, ctx] {
            webkit_script_message_reply_return_error_message(reply, "the command ended without an answer");
            webkit_script_message_reply_unref(reply);
            g_object_unref(ctx);
        };
        if (main_->is_current()) {
            release();
        } else {
            main_->post(release);
        }
    }
    PendingReply(const PendingReply&) = delete;

    void finish(const commands::Answer& a) {
        if (!reply_) return;
        if (a.ok) {
            JSCValue* v = jsc_value_new_from_json(ctx_, a.text.c_str());
            if (v) {
                webkit_script_message_reply_return_value(reply_, v);
                g_object_unref(v);
            } else {
                jsc_context_clear_exception(ctx_);
                webkit_script_message_reply_return_error_message(reply_, "the answer is not JSON");
            }
        } else {
            webkit_script_message_reply_return_error_message(reply_, a.text.c_str());
        }
        webkit_script_message_reply_unref(reply_);
        g_object_unref(ctx_);
        reply_ = nullptr;
        ctx_ = nullptr;
    }

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* ctx_;
    std::shared_ptr<commands::MainThread> main_;
};

struct Window {
    Shell::Impl* shell = nullptr;
    const WindowConfig* config = nullptr;
    GtkWidget* gtk = nullptr;
    WebKitWebView* view = nullptr;
    int width = 0, height = 0;
    // The window goes on the screen once its page's document stands: before that, a press would reach
    // the empty document the view starts with while its page loads, and nothing there keeps it.
    bool page_stands = false;
    bool show_asked = false;
    bool shown = false;
    guint show_bound = 0;
};

}  // namespace

struct Shell::Impl : std::enable_shared_from_this<Shell::Impl> {
    std::shared_ptr<LoopThread> main = std::make_shared<LoopThread>();
    std::vector<std::unique_ptr<Plugin>> plugins;
    SetupHook setup;
    WindowEventHandler window_event;
    InvokeHandler invoke;

    // Set by run; read on the main thread only.
    std::optional<Context> ctx;
    std::unique_ptr<Assets> assets;
    WebKitWebContext* web_context = nullptr;
    std::vector<std::unique_ptr<Window>> windows;

    // Events sent and not yet taken by the pages (see EventBacklog).
    std::shared_ptr<EventBacklog> backlog;

    // `ticket`, when given, is held until the page has run the event.
    static void emit_to_view(WebKitWebView* view, const std::string& name, const std::string& payload,
                             std::shared_ptr<BacklogTicket> ticket = nullptr) {
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "name", "s", name.c_str());
        g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
        GAsyncReadyCallback done = nullptr;
        gpointer held = nullptr;
        if (ticket) {
            held = new std::shared_ptr<BacklogTicket>(std::move(ticket));
            done = [](GObject* source, GAsyncResult* result, gpointer p) {
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value) g_object_unref(value);
                if (error) g_error_free(error);
                delete static_cast<std::shared_ptr<BacklogTicket>*>(p);
            };
        }
        webkit_web_view_call_async_javascript_function(
            view, "if (window.__nuvra) window.__nuvra.__emit(name, JSON.parse(payload));", -1,
            g_variant_dict_end(&dict), nullptr, nullptr, nullptr, done, held);
    }

    void emit_to_pages(const std::string& name, const std::string& payload,
                       const std::shared_ptr<BacklogTicket>& ticket) {
        for (auto& w : windows) {
            if (w->view) emit_to_view(w->view, name, payload, ticket);
        }
    }

    void handle_invoke(Window& w, const std::string& name, std::optional<json::Value> args,
                       std::optional<std::string> args_text, std::function<void(commands::Answer)> respond);
    bool handle_core(Window& w, std::string_view area, std::string_view command, commands::Invocation& inv);

    void serve(WebKitURISchemeRequest* request);
    // Builds the window and starts loading its page; show_window puts it on the screen once the page's
    // document stands.
    void open_window(const WindowConfig& config);
    void show_window(Window& w);
    void put_on_screen(Window& w);
    void window_closed(Window* w);
};

namespace {

// Each event waits in the backlog from here until every page has run it; a sender other than the
// main thread first waits for room there.
class PageEvents final : public commands::EventSink {
  public:
    explicit PageEvents(std::weak_ptr<Shell::Impl> shell, std::shared_ptr<commands::MainThread> main,
                        std::shared_ptr<EventBacklog> backlog)
        : shell_(std::move(shell)), main_(std::move(main)), backlog_(std::move(backlog)) {}
    void emit(std::string_view name, std::string payload_json) override {
        const size_t cost = EventBacklog::cost(name, payload_json);
        backlog_->enter(cost, !main_->is_current());
        auto ticket = std::make_shared<BacklogTicket>(backlog_, cost);
        main_->post([shell = shell_, name = std::string(name), payload = std::move(payload_json),
                     ticket = std::move(ticket)]() mutable {
            if (auto s = shell.lock()) s->emit_to_pages(name, payload, ticket);
            ticket.reset();  // the pages hold it now, if any
        });
    }

  private:
    std::weak_ptr<Shell::Impl> shell_;
    std::shared_ptr<commands::MainThread> main_;
    std::shared_ptr<EventBacklog> backlog_;
};

std::string json_string(std::string_view s) { return json::dump(json::Value(std::string(s))); }

const json::Value* arg(const std::optional<json::Value>& args, const char* key) {
    if (!args || !args->is_object()) return nullptr;
    auto it = args->find(key);
    return it == args->end() ? nullptr : &*it;
}

}  // namespace

// ---- invokes ----

void Shell::Impl::handle_invoke(Window& w, const std::string& name, std::optional<json::Value> args,
                                std::optional<std::string> args_text, std::function<void(commands::Answer)> respond) {
    const char* uri = webkit_web_view_get_uri(w.view);
    Caller caller{w.config->label, uri && is_own_uri(uri)};
    if (auto refused = ctx->access.check(name, caller)) {
        respond(commands::Answer::error(*refused));
        return;
    }
    commands::Invocation inv{name, std::move(args), std::move(respond), std::move(args_text)};
    if (name.rfind("plugin:", 0) == 0) {
        std::string_view rest = std::string_view(name).substr(7);
        size_t bar = rest.find('|');
        std::string_view plugin = rest.substr(0, bar);
        std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        bool handled = handle_core(w, plugin, command, inv);
        for (auto& p : plugins) {
            if (handled) break;
            if (p->name() == plugin) handled = p->invoke(command, inv);
        }
        if (!handled) inv.respond(commands::Answer::error(commands::not_found_text(name)));
        return;
    }
    auto respond_copy = inv.respond;
    if (!invoke || !invoke(std::move(inv))) respond_copy(commands::Answer::error(commands::not_found_text(name)));
}

// The shell's own operations that the interface uses: its title bar and its event channel.
bool Shell::Impl::handle_core(Window& w, std::string_view area, std::string_view command, commands::Invocation& inv) {
    GtkWindow* win = GTK_WINDOW(w.gtk);
    auto done = [&](std::string json) { inv.respond(commands::Answer::value(std::move(json))); };
    if (area == "window") {
        if (command == "close") {
            gtk_window_close(win);
        } else if (command == "minimize") {
            gtk_window_iconify(win);
        } else if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
            if (gtk_window_is_maximized(win)) {
                gtk_window_unmaximize(win);
            } else {
                gtk_window_maximize(win);
            }
        } else if (command == "is_maximized") {
            done(gtk_window_is_maximized(win) ? "true" : "false");
            return true;
        } else if (command == "title") {
            const char* t = gtk_window_get_title(win);
            done(json_string(t ? t : ""));
            return true;
        } else if (command == "start_dragging") {
            GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.gtk));
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            // The request comes after the press; when the button is already up again (a quick click),
            // a move now would wait for the next press and swallow it.
            GdkModifierType buttons{};
            if (pointer) gdk_device_get_state(pointer, gtk_widget_get_window(w.gtk), nullptr, &buttons);
            if (pointer && (buttons & GDK_BUTTON1_MASK)) {
                int x = 0, y = 0;
                gdk_device_get_position(pointer, nullptr, &x, &y);
                gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
            }
        } else {
            return false;
        }
        done("null");
        return true;
    }
    if (area == "event") {
        if (command == "listen" || command == "unlisten") {
            // Listeners live in the page (window.__nuvra.listen); nothing to keep here.
            done("null");
            return true;
        }
        if (command == "emit") {
            const json::Value* event = arg(inv.args, "event");
            if (!event || !event->is_string()) {
                inv.respond(commands::Answer::error("invalid args `event` for command `emit`: missing field `event`"));
                return true;
            }
            const json::Value* payload = arg(inv.args, "payload");
            // Through the same road as native events, so the page sees them in the same order.
            PageEvents(weak_from_this(), main, backlog).emit(event->get<std::string>(), payload ? json::dump(*payload) : "null");
            done("null");
            return true;
        }
    }
    return false;
}

// ---- the custom scheme ----

void Shell::Impl::serve(WebKitURISchemeRequest* request) {
    // Copied before any finish call: finishing can free the request and its strings.
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path ? raw_path : "";
    std::optional<Assets::Served> found;
    std::string failure;
    try {
        found = assets->serve(path);
    } catch (...) {
        failure = current_error().text();
    }
    if (!found) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s",
                                  failure.empty() ? "no such file in the interface" : failure.c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    // The bytes stay in the cache; the GBytes keeps the shared content alive for as long as WebKit reads.
    auto* holder = new std::shared_ptr<const std::string>(found->bytes);
    GBytes* bytes = g_bytes_new_with_free_func(
        (*holder)->data(), (*holder)->size(),
        [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, holder);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, found->file->mime);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", found->file->mime);
    if (!ctx->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", ctx->csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---- windows ----

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The program has one window; links that want another one are not followed.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view u = uri ? uri : "";
    // Our own pages, and empty frames that take their parent's origin.
    if (is_own_uri(u) || u == "about:blank" || u == "about:srcdoc") return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), w->shell->main);
    auto respond = [main = w->shell->main, pending](commands::Answer a) {
        main->post([pending, a = std::move(a)] { pending->finish(a); });
    };
    std::string name;
    std::optional<json::Value> args;
    std::optional<std::string> args_text;
    try {
        if (!jsc_value_is_string(value)) throw Error("not a string");
        char* text = jsc_value_to_string(value);
        std::string message = text ? text : "";
        g_free(text);
        json::Value msg = json::parse(message);
        if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) throw Error("no command name");
        name = msg["cmd"].get<std::string>();
        if (msg.contains("args") && msg["args"].is_object()) {
            args = msg["args"];
            // The arguments' own text, the last "args" as the parsed message keeps it.
            for (auto& [key, value] : json::members(message)) {
                if (key == "args") args_text = std::string(value);
            }
        }
    } catch (...) {
        respond(commands::Answer::error("invalid invoke message: " + current_error().text()));
        return TRUE;
    }
    try {
        w->shell->handle_invoke(*w, name, std::move(args), std::move(args_text), respond);
    } catch (...) {
        respond(commands::Answer::error(current_error().text()));
    }
    return TRUE;
}

void notify(Window* w, WindowEventKind kind) {
    if (!w->shell->window_event) return;
    try {
        w->shell->window_event({w->config->label, kind});
    } catch (...) {
        // A window event handler cannot stop the window from doing what it does.
    }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    notify(static_cast<Window*>(data), WindowEventKind::CloseRequested);
    return FALSE;  // never veto the close
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    notify(static_cast<Window*>(data), WindowEventKind::Focused);
    return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (e->width != w->width || e->height != w->height) {
        w->width = e->width;
        w->height = e->height;
        notify(w, WindowEventKind::Resized);
    }
    return FALSE;
}

// A page whose document does not come (its web process hangs or is gone) does not keep the window off
// the screen for longer than this.
constexpr guint kShowBoundS = 10;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
    w->page_stands = true;
    if (w->show_asked) w->shell->put_on_screen(*w);
}

void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->page_stands = true;
    if (w->show_asked) w->shell->put_on_screen(*w);
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    notify(w, WindowEventKind::Destroyed);
    w->shell->window_closed(w);
}

void set_icon(GtkWindow* win, const Context& ctx) {
    if (!ctx.config.bundle.window_icon || !ctx.icons) return;
    Assets icons(*ctx.icons);
    const EmbeddedFile* f = icons.find(*ctx.config.bundle.window_icon);
    if (!f) return;
    auto bytes = icons.content(*f);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(win, pix);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
}

// Whether the machine has a graphics device the web view could draw with: a DRI node we may open.
// Without one, WebKit's accelerated compositing only falls back on software after trying. Looked at
// once, at start-up, for the environment and every window alike.
bool can_accelerate() {
    static const bool found = [] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
            std::string name = e.path().filename().string();
            if (name.rfind("renderD", 0) != 0 && name.rfind("card", 0) != 0) continue;
            int fd = ::open(e.path().c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
        }
        return false;
    }();
    return found;
}

}  // namespace

void prepare_rendering() {
    // Without a graphics device, WebKit's sharing of drawn buffers between its processes only
    // costs start-up time; the older path draws the same. A choice already in the environment stays.
    if (!can_accelerate()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

void Shell::Impl::open_window(const WindowConfig& config) {
    auto owned = std::make_unique<Window>();
    Window* w = owned.get();
    w->shell = this;
    w->config = &config;

    GtkWidget* gtk = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->gtk = gtk;
    GtkWindow* win = GTK_WINDOW(gtk);
    gtk_window_set_title(win, config.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(config.width), static_cast<int>(config.height));
    GdkGeometry geometry{};
    int hints = 0;
    if (config.min_width || config.min_height) {
        geometry.min_width = static_cast<int>(config.min_width.value_or(0));
        geometry.min_height = static_cast<int>(config.min_height.value_or(0));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
        geometry.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
        geometry.max_height = static_cast<int>(config.max_height.value_or(G_MAXSHORT));
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints) gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    gtk_window_set_resizable(win, config.resizable);
    gtk_window_set_deletable(win, config.closable);
    gtk_window_set_keep_above(win, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
    gtk_window_set_accept_focus(win, TRUE);
    gtk_window_set_focus_on_map(win, config.focus);
    if (!config.decorations) gtk_window_set_decorated(win, FALSE);
    if (config.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (config.x && config.y) gtk_window_move(win, static_cast<int>(*config.x), static_cast<int>(*config.y));
    set_icon(win, *ctx);

    GdkRGBA background{0, 0, 0, 1};
    if (config.background_color.size() == 4) {
        background = {config.background_color[0] / 255.0, config.background_color[1] / 255.0,
                      config.background_color[2] / 255.0, config.background_color[3] / 255.0};
        GtkCssProvider* css = gtk_css_provider_new();
        char* rule = g_strdup_printf("window { background-color: rgba(%u,%u,%u,%g); }", config.background_color[0],
                                     config.background_color[1], config.background_color[2], background.alpha);
        gtk_css_provider_load_from_data(css, rule, -1, nullptr);
        g_free(rule);
        gtk_style_context_add_provider(gtk_widget_get_style_context(gtk), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "nuvra", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::nuvra", G_CALLBACK(on_script_message), w);
    WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, bridge);
    webkit_user_script_unref(bridge);

    w->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
    webkit_settings_set_enable_developer_extras(settings, config.devtools.value_or(false));
    if (!can_accelerate()) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // NUVRA_WEB_CONSOLE=1 copies the page's console (and the content policy's refusals) to stderr.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                g_strcmp0(g_getenv("NUVRA_WEB_CONSOLE"), "1") == 0);
    webkit_web_view_set_background_color(w->view, &background);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_gone), w);
    // Files dropped on the window go to its page as events (the program's one window only).
    if (config.label == "main" && config.drag_drop_enabled) {
        attach_drop_target(GTK_WIDGET(w->view), [w](const std::string& payload) {
            if (w->view) emit_to_view(w->view, kDragDropEvent, payload);
        });
    }
    gtk_container_add(GTK_CONTAINER(gtk), GTK_WIDGET(w->view));

    g_signal_connect(gtk, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(gtk, "focus-in-event", G_CALLBACK(on_focus_in), w);
    g_signal_connect(gtk, "configure-event", G_CALLBACK(on_configure), w);
    g_signal_connect(gtk, "destroy", G_CALLBACK(on_destroy), w);

    webkit_web_view_load_uri(w->view, start_uri(config).c_str());

    if (config.maximized) gtk_window_maximize(win);
    if (config.fullscreen) gtk_window_fullscreen(win);
    windows.push_back(std::move(owned));
}

void Shell::Impl::show_window(Window& w) {
    if (!w.config->visible) {
        gtk_widget_show(GTK_WIDGET(w.view));
        return;
    }
    w.show_asked = true;
    if (w.page_stands) {
        put_on_screen(w);
        return;
    }
    w.show_bound = g_timeout_add_seconds(
        kShowBoundS,
        [](gpointer p) -> gboolean {
            auto* w = static_cast<Window*>(p);
            w->show_bound = 0;
            w->shell->put_on_screen(*w);
            return G_SOURCE_REMOVE;
        },
        &w);
}

void Shell::Impl::put_on_screen(Window& w) {
    if (w.show_bound) g_source_remove(w.show_bound);
    w.show_bound = 0;
    if (w.shown || !w.gtk) return;
    w.shown = true;
    gtk_widget_show_all(w.gtk);
    if (w.config->focus) gtk_window_present(GTK_WINDOW(w.gtk));
}

void Shell::Impl::window_closed(Window* w) {
    w->view = nullptr;
    if (w->show_bound) g_source_remove(w->show_bound);
    w->show_bound = 0;
    w->shown = true;
    auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& p) { return p.get() == w; });
    if (it != windows.end()) {
        // Freed later: GTK is still inside this window's destroy signal.
        Window* raw = it->release();
        windows.erase(it);
        g_idle_add(
            [](gpointer p) -> gboolean {
                delete static_cast<Window*>(p);
                return G_SOURCE_REMOVE;
            },
            raw);
    }
    if (windows.empty()) gtk_main_quit();
}

// ---- Shell ----

Shell::Shell(BacklogLimits limits) : impl_(std::make_shared<Impl>()) {
    impl_->backlog = std::make_shared<EventBacklog>(limits);
}
Shell::~Shell() = default;

void Shell::add_plugin(std::unique_ptr<Plugin> plugin) { impl_->plugins.push_back(std::move(plugin)); }
void Shell::on_setup(SetupHook hook) { impl_->setup = std::move(hook); }
void Shell::on_window_event(WindowEventHandler handler) { impl_->window_event = std::move(handler); }
void Shell::on_invoke(InvokeHandler handler) { impl_->invoke = std::move(handler); }

std::shared_ptr<commands::EventSink> Shell::events() const { return std::make_shared<PageEvents>(impl_, impl_->main, impl_->backlog); }
std::shared_ptr<commands::MainThread> Shell::main_thread() const { return impl_->main; }
std::shared_ptr<EventBacklog> Shell::backlog() const { return impl_->backlog; }

std::optional<std::filesystem::path> Shell::app_data_dir() const {
    if (!impl_->ctx) return std::nullopt;
    return shell::app_data_dir(impl_->ctx->config);
}

void Shell::run(Context context) {
    Impl& s = *impl_;
    s.ctx = std::move(context);
    s.assets = std::make_unique<Assets>(*s.ctx->assets);

    // GTK would switch the C library to the user's locale, number formats included; our text formats
    // (JSON, SQL) need the "C" number format, so only the rest follows the user.
    gtk_disable_setlocale();
    setlocale(LC_ALL, "");
    setlocale(LC_NUMERIC, "C");
    if (!gtk_init_check(nullptr, nullptr)) throw Error("cannot open the display");

    for (auto& p : s.plugins) {
        json::Value settings = s.ctx->plugin_settings(p->name());
        with_context(fmt::format("setting up the {} plug-in", p->name()), [&] {
            p->init(PluginSetup{settings, s.ctx->access});
        });
    }

    // Page data (local storage holds the interface's choices) lives with the user's data, apart from
    // the launcher's own data root.
    const AppConfig& cfg = s.ctx->config;
    bool incognito =
        std::any_of(cfg.app.windows.begin(), cfg.app.windows.end(), [](const WindowConfig& w) { return w.incognito; });
    // One page that lives as long as the program: the web and network processes give back their
    // caches early instead of growing towards the machine's memory.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, kMemoryLimitMb);
    // The strict threshold first: each must stay on its side of the other.
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.75);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 1.0 / 3);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 5);
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    WebKitWebsiteDataManager* data;
    if (incognito) {
        data = webkit_website_data_manager_new_ephemeral();
    } else {
        std::string data_dir = (std::filesystem::path(g_get_user_data_dir()) / cfg.identifier / "webview").string();
        std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / cfg.identifier / "webview").string();
        data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                               cache_dir.c_str(), nullptr);
    }
    s.web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                    "memory-pressure-settings", pressure, nullptr));
    g_object_unref(data);
    webkit_memory_pressure_settings_free(pressure);
    // A single-page application: no back-forward pages or page cache to keep.
    webkit_web_context_set_cache_model(s.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        s.web_context, kScheme,
        [](WebKitURISchemeRequest* request, gpointer p) { static_cast<Impl*>(p)->serve(request); }, &s, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    // The windows and their pages first, so the web process starts while the launcher opens its data;
    // they show once that has worked and their page's document stands (the page's requests wait for
    // the main loop anyway).
    for (const auto& w : cfg.app.windows) {
        if (w.create) s.open_window(w);
    }
    if (s.setup) s.setup(*this);
    if (s.windows.empty()) return;
    for (auto& w : s.windows) s.show_window(*w);
    gtk_main();
}

}  // namespace launcher_lib::shell
