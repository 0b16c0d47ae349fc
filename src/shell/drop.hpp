// Files dropped on the window: the web view's drag destination takes drags of local files before the
// page sees them and reports each drag to the page as "window:drag-drop" events: {"type":"enter",
// "paths":[…]}, {"type":"over"}, {"type":"drop","paths":[…]} and {"type":"leave"}.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace launcher_lib::shell {

inline constexpr const char* kDragDropEvent = "window:drag-drop";

// The local file paths a text/uri-list names, percent-escapes decoded, in their order; other URIs
// (remote hosts, other schemes, comments) are skipped.
std::vector<std::string> file_paths(std::string_view uri_list);

// One drag at a time as the page hears of it. `emit` gets each event's payload as JSON text.
class DropEvents {
  public:
    using Emit = std::function<void(const std::string& payload)>;
    explicit DropEvents(Emit emit) : emit_(std::move(emit)) {}

    // The drag's data arrived: true when it names local files, and then "enter" went out with them.
    bool enter(std::string_view uri_list);
    bool active() const { return active_; }
    void over();
    // "drop" with the paths of the enter; the drag is over.
    void drop();
    // "leave"; the drag is over.
    void leave();

  private:
    Emit emit_;
    std::vector<std::string> paths_;
    bool active_ = false;
};

// Makes `view` take file drags as above; every other drag reaches the view as before.
void attach_drop_target(GtkWidget* view, DropEvents::Emit emit);

}  // namespace launcher_lib::shell
