/* Test shim, preloaded into trailurl: records the text that the program hands
 * to GTK's message dialog, which the box then shows, so that a test can read
 * what the box says (Xvfb gives only its window's name). GTK itself still
 * makes and shows the box.
 *
 *   TRAILURL_BOX_TEXT  the file that gets the text of each box, one a line
 *
 * The program finds GTK's functions with dlsym, which this shim stands in
 * for: it answers as the real one does, except that for the dialog it gives
 * its own function, which writes the text down and calls GTK's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void *(*dialog_new_fn)(void *, int, int, int, const char *, ...);
typedef void *(*dlsym_fn)(void *, const char *);

static dialog_new_fn real_dialog_new;

static void *recording_dialog_new(void *parent, int flags, int type, int buttons, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const char *text = va_arg(args, const char *);
    va_end(args);
    const char *record = getenv("TRAILURL_BOX_TEXT");
    if (record != NULL) {
        FILE *f = fopen(record, "a");
        if (f != NULL) {
            fprintf(f, "%s\n", strcmp(format, "%s") == 0 ? text : format);
            fclose(f);
        }
    }
    return real_dialog_new(parent, flags, type, buttons, "%s", text);
}

void *dlsym(void *handle, const char *name) {
    static dlsym_fn real_dlsym;
    if (real_dlsym == NULL) real_dlsym = (dlsym_fn)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34");
    if (real_dlsym == NULL) real_dlsym = (dlsym_fn)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5");
    void *found = real_dlsym(handle, name);
    if (found != NULL && strcmp(name, "gtk_message_dialog_new") == 0) {
        real_dialog_new = (dialog_new_fn)found;
        return (void *)recording_dialog_new;
    }
    return found;
}
