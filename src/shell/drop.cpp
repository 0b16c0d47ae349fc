/*
 * Lets the web view accept file drags before the page sees them. `attach_drop_target` hooks a
 * `DropTarget` onto four GTK drag signals. The first motion of a new drag asks for its
 * text/uri-list data, and the data handler hands that list to `DropEvents`, which turns it into
 * local paths and emits "enter". A drop finishes the drag as soon as the data is in, waiting for
 * it if needed. A leave is deferred to an idle callback so that a drop can cancel it. Drags that
 * carry no local files stay in the `Other` state and pass through to the view untouched.
 */
#include "shell/drop.hpp"

#include <gtk/gtk.h>

#include "base/json.hpp"

namespace launcher_lib::shell {

std::vector<std::string> file_paths(std::string_view uri_list) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < uri_list.size()) {
        size_t end = uri_list.find('\n', start);
        if (end == std::string_view::npos) end = uri_list.size();
        std::string line(uri_list.substr(start, end - start));
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        char* host = nullptr;
        char* path = g_filename_from_uri(line.c_str(), &host, nullptr);
        if (path && (!host || g_ascii_strcasecmp(host, "localhost") == 0)) out.emplace_back(path);
        g_free(path);
        g_free(host);
    }
    return out;
}

namespace {

// The payload is {"type": type}, with "paths" added only when a list is passed.
std::string event(const char* type, const std::vector<std::string>* paths = nullptr) {
    json::Value e = {{"type", type}};
    if (paths) e["paths"] = *paths;
    return json::dump(e);
}

}  // namespace

// Replaces the paths of any earlier drag. With no local files nothing is emitted and the tracker
// stays inactive.
bool DropEvents::enter(std::string_view uri_list) {
    paths_ = file_paths(uri_list);
    active_ = !paths_.empty();
    if (active_) emit_(event("enter", &paths_));
    return active_;
}

void DropEvents::over() {
    if (active_) emit_(event("over"));
}

// Does nothing once inactive, so each enter is followed by at most one "drop" or "leave".
void DropEvents::drop() {
    if (!active_) return;
    emit_(event("drop", &paths_));
    active_ = false;
    paths_.clear();
}

void DropEvents::leave() {
    if (!active_) return;
    emit_(event("leave"));
    active_ = false;
    paths_.clear();
}

namespace {

// The drag being followed, from its first motion over the view to its drop or leave.
struct DropTarget {
    // None means no drag is tracked, Asking means data has been requested, Files means the drag
    // names local files, and Other means the drag is not handled here.
    enum class State { None, Asking, Files, Other };
    explicit DropTarget(DropEvents::Emit emit) : events(std::move(emit)) {}
    // `reset` removes a pending idle leave, so that callback never runs after the target is freed.
    ~DropTarget() { reset(); }

    DropEvents events;
    GdkDragContext* ctx = nullptr;
    State state = State::None;
    bool drop_waiting = false;  // dropped before its data arrived
    guint32 drop_time = 0;
    guint leave_source = 0;

    void cancel_leave() {
        if (leave_source) g_source_remove(leave_source);
        leave_source = 0;
    }
    void reset() {
        cancel_leave();
        if (ctx) g_object_unref(ctx);
        ctx = nullptr;
        state = State::None;
        drop_waiting = false;
    }
    // Only the current drag, and only while it is Asking or Files, is claimed. Every other drag is
    // left to the view's own handlers.
    bool ours(GdkDragContext* c) const { return c == ctx && (state == State::Asking || state == State::Files); }
};

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uris(GdkDragContext* ctx) {
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
    }
    return false;
}

// "drop" is emitted only on success. The drag finishes with the time saved by `on_drop`, and
// `reset` releases the context reference.
void finish_drop(DropTarget* t, bool success) {
    if (success) t->events.drop();
    gtk_drag_finish(t->ctx, success, FALSE, t->drop_time);
    t->reset();
}

gboolean on_motion(GtkWidget* view, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    auto* t = static_cast<DropTarget*>(data);
    // A new context replaces whatever was tracked before. The extra reference keeps the context
    // valid across the asynchronous data request, which is made once per drag.
    if (ctx != t->ctx) {
        t->reset();
        t->ctx = GDK_DRAG_CONTEXT(g_object_ref(ctx));
        if (offers_uris(ctx)) {
            t->state = DropTarget::State::Asking;
            gtk_drag_get_data(view, ctx, uri_list_atom(), time);
        } else {
            t->state = DropTarget::State::Other;
        }
    }
    if (!t->ours(ctx)) return FALSE;
    // A motion arriving after a leave means the pointer came back, so the pending "leave" is
    // dropped.
    t->cancel_leave();
    if (t->state == DropTarget::State::Files) t->events.over();
    // Accepting as a copy while the data is still on its way lets the drop itself wait for the
    // data.
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_data(GtkWidget* view, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint, gpointer data) {
    auto* t = static_cast<DropTarget*>(data);
    // Stopping the signal keeps the view from also receiving this URI list. A failed transfer
    // reports a negative length, which gives empty text and the Other state.
    if (ctx != t->ctx || t->state != DropTarget::State::Asking) return;
    g_signal_stop_emission_by_name(view, "drag-data-received");
    const guchar* bytes = gtk_selection_data_get_data(sel);
    gint length = gtk_selection_data_get_length(sel);
    std::string_view text = bytes && length > 0 ? std::string_view(reinterpret_cast<const char*>(bytes), length) : "";
    bool files = t->events.enter(text);
    t->state = files ? DropTarget::State::Files : DropTarget::State::Other;
    // A drop that arrived before the data is finished now, succeeding only if files were found.
    if (t->drop_waiting) finish_drop(t, files);
}

// GTK reports a leave just before every drop, so a leave only counts once the drop did not follow.
void on_leave(GtkWidget* view, GdkDragContext* ctx, guint, gpointer data) {
    // The leave goes to an idle callback that emits "leave" and resets the target. `on_drop` and
    // `on_motion` cancel it when the drag continues.
    auto* t = static_cast<DropTarget*>(data);
    if (!t->ours(ctx)) return;
    g_signal_stop_emission_by_name(view, "drag-leave");
    t->cancel_leave();
    t->leave_source = g_idle_add(
        [](gpointer p) -> gboolean {
            auto* t = static_cast<DropTarget*>(p);
            t->leave_source = 0;
            t->events.leave();
            t->reset();
            return G_SOURCE_REMOVE;
        },
        t);
}

gboolean on_drop(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    auto* t = static_cast<DropTarget*>(data);
    // `ours` excludes Other, so outside Asking the state here is Files.
    if (!t->ours(ctx)) return FALSE;
    t->cancel_leave();
    t->drop_time = time;
    if (t->state == DropTarget::State::Asking) {
        // Saves the drop until `on_data` arrives, instead of finishing without paths.
        t->drop_waiting = true;
    } else {
        finish_drop(t, true);
    }
    return TRUE;
}

}  // namespace

void attach_drop_target(GtkWidget* view, DropEvents::Emit emit) {
    // The view owns `t` through its object data, and the destroy function deletes it when the view
    // drops that data. The handlers below use the same pointer.
    auto* t = new DropTarget(std::move(emit));
    g_object_set_data_full(G_OBJECT(view), "nuvra-drop-target", t,
                           [](gpointer p) { delete static_cast<DropTarget*>(p); });
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), t);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), t);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), t);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), t);
}

}  // namespace launcher_lib::shell
