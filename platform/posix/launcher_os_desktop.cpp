// The confirmation box and the hand-off to the browser on a Linux desktop.
//
// GTK 3 is loaded only here, when the box is about to be shown: linking it
// would make every run pay for loading it, and extraction must work on a
// machine that has no GUI libraries at all.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/types.h>

#include "platform/launcher_os.h"

extern char** environ;

namespace platform {

namespace {

// The few GTK 3 and GLib entry points the box needs, with their C types.
using Widget = void;
using init_check_fn = int (*)(int*, char***);
using message_dialog_new_fn = Widget* (*)(Widget*, int, int, int, const char*, ...);
using window_set_title_fn = void (*)(Widget*, const char*);
using window_set_position_fn = void (*)(Widget*, int);
using dialog_set_default_response_fn = void (*)(Widget*, int);
using dialog_run_fn = int (*)(Widget*);
using widget_destroy_fn = void (*)(Widget*);
using events_pending_fn = int (*)();
using main_iteration_fn = int (*)();
using log_func = void (*)(const char*, int, const char*, void*);
using log_set_handler_fn = unsigned (*)(const char*, int, log_func, void*);

constexpr int dialog_modal = 1;       // GTK_DIALOG_MODAL
constexpr int message_other = 4;      // GTK_MESSAGE_OTHER: no icon
constexpr int buttons_ok_cancel = 5;  // GTK_BUTTONS_OK_CANCEL
constexpr int response_ok = -5;       // GTK_RESPONSE_OK
constexpr int position_center = 1;    // GTK_WIN_POS_CENTER
constexpr int log_level_message = 1 << 5;

template <typename F>
bool find(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(library, name));
    return function != nullptr;
}

// GTK remarks on stderr that a dialog has no parent window; this one has
// none on purpose.
void ignore_message(const char*, int, const char*, void*) {}

}  // namespace

bool confirm(const char* caption, const char* text) {
    void* gtk = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (gtk == nullptr) return false;

    init_check_fn init_check;
    message_dialog_new_fn message_dialog_new;
    window_set_title_fn window_set_title;
    window_set_position_fn window_set_position;
    dialog_set_default_response_fn dialog_set_default_response;
    dialog_run_fn dialog_run;
    widget_destroy_fn widget_destroy;
    events_pending_fn events_pending;
    main_iteration_fn main_iteration;
    log_set_handler_fn log_set_handler;
    if (!find(gtk, "gtk_init_check", init_check) || !find(gtk, "gtk_message_dialog_new", message_dialog_new) ||
        !find(gtk, "gtk_window_set_title", window_set_title) ||
        !find(gtk, "gtk_window_set_position", window_set_position) ||
        !find(gtk, "gtk_dialog_set_default_response", dialog_set_default_response) ||
        !find(gtk, "gtk_dialog_run", dialog_run) || !find(gtk, "gtk_widget_destroy", widget_destroy) ||
        !find(gtk, "gtk_events_pending", events_pending) || !find(gtk, "gtk_main_iteration", main_iteration) ||
        !find(gtk, "g_log_set_handler", log_set_handler)) {
        return false;
    }

    // No display: no box.
    if (!init_check(nullptr, nullptr)) return false;
    log_set_handler("Gtk", log_level_message, ignore_message, nullptr);

    Widget* box = message_dialog_new(nullptr, dialog_modal, message_other, buttons_ok_cancel, "%s", text);
    if (box == nullptr) return false;
    window_set_title(box, caption);
    window_set_position(box, position_center);
    dialog_set_default_response(box, response_ok);
    int response = dialog_run(box);
    widget_destroy(box);
    while (events_pending()) main_iteration();
    return response == response_ok;
}

void open_url(const char* url) {
    // xdg-open asks the desktop for the user's browser. It runs in a session
    // of its own, so that it outlives this process, which does not wait.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return;
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    char program[] = "xdg-open";
    char* argv[] = {program, const_cast<char*>(url), nullptr};
    pid_t child;
    posix_spawnp(&child, program, nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
}

}  // namespace platform
