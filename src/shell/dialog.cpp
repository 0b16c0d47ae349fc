/*
 * Serves the "dialog" plug-in's "open" command with a GTK native file chooser. `open_options`
 * checks the page's options first, and a bad option is answered at once as an error. Otherwise the
 * dialog is built with its title, mode, filters and parent window, then shown modally. The
 * invocation's responder moves into a heap `PendingOpen` that `on_response` takes over, so the
 * answer goes back only once the user closes the dialog. `open_answer` shapes the chosen paths
 * into JSON text, and `extension_glob` turns each extension into a case-insensitive pattern.
 */
#include "shell/dialog.hpp"

#include <gtk/gtk.h>

#include <cctype>

#include "base/error.hpp"
#include "commands/dispatch.hpp"

namespace launcher_lib::shell {

namespace {

// A key whose value is JSON null is treated as absent, so an explicit null keeps the default.
const json::Value* member(const json::Value& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

Error bad_option(std::string_view key, std::string_view expected) {
    return Error(fmt::format("invalid args `options` for command `open`: `{}` must be {}", key, expected));
}

// Returns false when the key is absent or null, and throws when it holds anything other than a
// boolean.
bool flag(const json::Value& obj, const char* key) {
    const json::Value* v = member(obj, key);
    if (!v) return false;
    if (!v->is_boolean()) throw bad_option(key, "a boolean");
    return v->get<bool>();
}

// Each entry must be an object with a string "name" and an array "extensions" containing only
// strings. The first bad entry throws, and a missing "filters" gives no filters.
std::vector<FileFilter> filters_of(const json::Value& obj) {
    std::vector<FileFilter> out;
    const json::Value* list = member(obj, "filters");
    if (!list) return out;
    if (!list->is_array()) throw bad_option("filters", "a list");
    for (const auto& f : *list) {
        const json::Value* name = f.is_object() ? member(f, "name") : nullptr;
        const json::Value* exts = f.is_object() ? member(f, "extensions") : nullptr;
        if (!name || !name->is_string() || !exts || !exts->is_array())
            throw bad_option("filters", "a list of names with extensions");
        FileFilter filter{name->get<std::string>(), {}};
        for (const auto& e : *exts) {
            if (!e.is_string()) throw bad_option("filters", "a list of names with extensions");
            filter.extensions.push_back(e.get<std::string>());
        }
        out.push_back(std::move(filter));
    }
    return out;
}

struct PendingOpen {
    std::function<void(commands::Answer)> respond;
    bool multiple;
};

// The `unique_ptr` adopts the `PendingOpen` handed over by `invoke` and frees it when this handler
// returns. Any response other than accept leaves `paths` empty, which `open_answer` turns into
// "null".
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingOpen> pending(static_cast<PendingOpen*>(data));
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        // The returned list and its strings belong to the caller, so each string is freed after it
        // is copied, and then the list itself.
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* f = files; f; f = f->next) {
            paths.emplace_back(static_cast<char*>(f->data));
            g_free(f->data);
        }
        g_slist_free(files);
    }
    // Destroying and then unreferencing releases the reference created by
    // `gtk_file_chooser_native_new`.
    gtk_native_dialog_destroy(dialog);
    g_object_unref(dialog);
    pending->respond(commands::Answer::value(open_answer(paths, pending->multiple)));
}

// The program's window that has the focus, else its first one: the dialog's parent.
GtkWindow* parent_window() {
    // The list is freed, but the windows themselves are not referenced by it. The loop keeps the
    // first top-level window unless a later one is active, in which case the active one is
    // returned.
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* w = all; w; w = w->next) {
        auto* win = GTK_WINDOW(w->data);
        // Skips popups, such as menus, which are not valid dialog parents.
        if (gtk_window_get_window_type(win) != GTK_WINDOW_TOPLEVEL) continue;
        if (!found || gtk_window_is_active(win)) found = win;
    }
    g_list_free(all);
    return found;
}

class DialogPlugin final : public Plugin {
  public:
    std::string_view name() const override { return "dialog"; }
    void init(const PluginSetup&) override {}
    // Returns false for any other command so it can be handled elsewhere. A true return means the
    // command has been answered or will be.
    bool invoke(std::string_view command, commands::Invocation& inv) override {
        if (command != "open") return false;
        OpenOptions o;
        try {
            // An option error is sent back as the command's error text, and the command still
            // counts as handled.
            o = open_options(inv.args ? &*inv.args : nullptr);
        } catch (...) {
            inv.respond(commands::Answer::error(current_error().text()));
            return true;
        }
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            o.title.empty() ? "Open" : o.title.c_str(), parent_window(),
            o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, o.multiple);
        // Local-only keeps the selection to files that `gtk_file_chooser_get_filenames` can report
        // as paths.
        gtk_file_chooser_set_local_only(chooser, TRUE);
        for (const auto& f : o.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, extension_glob(e).c_str());
            gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
        }
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        // The responder moves out of `inv`, so only `on_response` answers from here on.
        auto* pending = new PendingOpen{std::move(inv.respond), o.multiple};
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        return true;
    }
};

}  // namespace

// Arguments that are missing, not an object, or lack "options" all give the defaults: single file,
// no directory, no title and no filters.
OpenOptions open_options(const json::Value* args) {
    OpenOptions o;
    const json::Value* options = args && args->is_object() ? member(*args, "options") : nullptr;
    if (!options) return o;
    if (!options->is_object()) throw bad_option("options", "an object");
    o.multiple = flag(*options, "multiple");
    o.directory = flag(*options, "directory");
    if (const json::Value* t = member(*options, "title")) {
        if (!t->is_string()) throw bad_option("title", "a string");
        o.title = t->get<std::string>();
    }
    o.filters = filters_of(*options);
    return o;
}

// Each letter becomes a bracket pair with both cases, glob metacharacters are bracketed so they
// match literally, and everything else is copied as is. Example: "tar.gz" gives
// "*.[tT][aA][rR].[gG][zZ]", and "a?" gives "*.[aA][?]".
std::string extension_glob(std::string_view extension) {
    std::string glob = "*.";
    // Converting to `unsigned char` keeps `isalpha` defined for bytes above 127.
    for (unsigned char c : extension) {
        if (std::isalpha(c)) {
            glob += '[';
            glob += static_cast<char>(std::tolower(c));
            glob += static_cast<char>(std::toupper(c));
            glob += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            glob += '[';
            glob += static_cast<char>(c);
            glob += ']';
        } else {
            glob += static_cast<char>(c);
        }
    }
    return glob;
}

// When `multiple` is false, only the first path is answered. Example: ["/a", "/b"] with `multiple`
// gives ["/a","/b"], and without it gives "/a".
std::string open_answer(const std::vector<std::string>& paths, bool multiple) {
    if (paths.empty()) return "null";
    if (!multiple) return json::dump(json::Value(paths.front()));
    json::Value list = json::Value::array();
    for (const auto& p : paths) list.push_back(p);
    return json::dump(list);
}

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace launcher_lib::shell
