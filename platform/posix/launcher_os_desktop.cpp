// The confirmation box, the hand-off to the browser and the check of a
// signed address on a Linux desktop.
//
// GTK 3 is loaded only here, when the box is about to be shown, and the
// system's libcrypto only when a signature is to be checked: linking them
// would make every run pay for loading them, and extraction must work on a
// machine that has no GUI libraries at all.
#include <dlfcn.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "platform/launcher_os.h"
#include "platform/libcrypto/p256_key_info.h"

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
using log_writer_func = int (*)(int, const void*, unsigned long, void*);
using log_set_writer_func_fn = void (*)(log_writer_func, void*, void (*)(void*));

constexpr int dialog_modal = 1;       // GTK_DIALOG_MODAL
constexpr int message_other = 4;      // GTK_MESSAGE_OTHER: no icon
constexpr int buttons_ok_cancel = 5;  // GTK_BUTTONS_OK_CANCEL
constexpr int response_ok = -5;       // GTK_RESPONSE_OK
constexpr int position_center = 1;    // GTK_WIN_POS_CENTER
constexpr int log_level_message = 1 << 5;
constexpr int log_writer_handled = 1;  // G_LOG_WRITER_HANDLED

template <typename F>
bool find(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(library, name));
    return function != nullptr;
}

// libcrypto's calls that verify an ECDSA signature (OpenSSL 1.1.1 and 3).
using d2i_pubkey_fn = void* (*)(void**, const unsigned char**, long);
using pkey_free_fn = void (*)(void*);
using ecdsa_sig_new_fn = void* (*)();
using ecdsa_sig_free_fn = void (*)(void*);
using bn_bin2bn_fn = void* (*)(const unsigned char*, int, void*);
using bn_free_fn = void (*)(void*);
using ecdsa_sig_set0_fn = int (*)(void*, void*, void*);
using i2d_ecdsa_sig_fn = int (*)(const void*, unsigned char**);
using md_ctx_new_fn = void* (*)();
using md_ctx_free_fn = void (*)(void*);
using sha256_fn = const void* (*)();
using digest_verify_init_fn = int (*)(void*, void**, const void*, void*, void*);
using digest_verify_fn = int (*)(void*, const unsigned char*, std::size_t, const unsigned char*, std::size_t);
using init_crypto_fn = int (*)(unsigned long long, const void*);
// OPENSSL_INIT_NO_LOAD_CONFIG and OPENSSL_INIT_NO_ATEXIT: the check needs
// neither the system's configuration file nor a clean-up at exit.
constexpr unsigned long long init_no_load_config = 0x00000080, init_no_atexit = 0x00080000;

using libcrypto::p256_key_info_prefix;
constexpr int coordinate_size = 32;
// The DER form of a signature: a sequence of two integers of at most 33
// bytes each.
constexpr int max_der_signature = 2 + 2 * (2 + coordinate_size + 1);

// GTK remarks on stderr that a dialog has no parent window; this one has
// none on purpose.
void ignore_message(const char*, int, const char*, void*) {}

// GTK warns on stderr when the C library lacks the user's locale (it then
// draws the buttons in English); the program prints nothing.
int ignore_log(int, const void*, unsigned long, void*) { return log_writer_handled; }

}  // namespace

bool confirm(const char* caption, const char* text, bool) {
    // GTK takes UTF-8 and finds the reading order in the text itself.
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

    // GLib since 2.50 sends what GTK logs to one writer, which the locale's
    // warning reaches before any handler.
    log_set_writer_func_fn log_set_writer_func;
    if (find(gtk, "g_log_set_writer_func", log_set_writer_func)) log_set_writer_func(ignore_log, nullptr, nullptr);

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

bool user_language(char (&code)[2]) {
    // The locale of messages, as the C library picks it: the first of these
    // that is set and not empty, such as "fr_FR.UTF-8", "ja" or "C".
    static const char* const names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    const char* locale = nullptr;
    for (const char* name : names) {
        locale = getenv(name);
        if (locale != nullptr && locale[0] != '\0') break;
        locale = nullptr;
    }
    if (locale == nullptr) return false;
    // Its language: two lowercase letters before the territory, the code
    // set, the modifier or the end.
    for (int i = 0; i < 2; ++i) {
        if (locale[i] < 'a' || locale[i] > 'z') return false;
    }
    const char after = locale[2];
    if (after != '\0' && after != '_' && after != '.' && after != '@') return false;
    code[0] = locale[0];
    code[1] = locale[1];
    return true;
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

bool verify_signature(const unsigned char* public_key, const unsigned char* message, std::size_t length,
                      const unsigned char* signature) {
    // Lazily bound: of libcrypto's thousands of functions this run calls a
    // dozen, and binding them all up front would delay the box.
    void* crypto = dlopen("libcrypto.so.3", RTLD_LAZY | RTLD_LOCAL);
    if (crypto == nullptr) crypto = dlopen("libcrypto.so.1.1", RTLD_LAZY | RTLD_LOCAL);
    if (crypto == nullptr) return false;

    init_crypto_fn init_crypto;
    if (find(crypto, "OPENSSL_init_crypto", init_crypto)) init_crypto(init_no_load_config | init_no_atexit, nullptr);

    d2i_pubkey_fn d2i_pubkey;
    pkey_free_fn pkey_free;
    ecdsa_sig_new_fn ecdsa_sig_new;
    ecdsa_sig_free_fn ecdsa_sig_free;
    bn_bin2bn_fn bn_bin2bn;
    bn_free_fn bn_free;
    ecdsa_sig_set0_fn ecdsa_sig_set0;
    i2d_ecdsa_sig_fn i2d_ecdsa_sig;
    md_ctx_new_fn md_ctx_new;
    md_ctx_free_fn md_ctx_free;
    sha256_fn sha256;
    digest_verify_init_fn digest_verify_init;
    digest_verify_fn digest_verify;
    if (!find(crypto, "d2i_PUBKEY", d2i_pubkey) || !find(crypto, "EVP_PKEY_free", pkey_free) ||
        !find(crypto, "ECDSA_SIG_new", ecdsa_sig_new) || !find(crypto, "ECDSA_SIG_free", ecdsa_sig_free) ||
        !find(crypto, "BN_bin2bn", bn_bin2bn) || !find(crypto, "BN_free", bn_free) ||
        !find(crypto, "ECDSA_SIG_set0", ecdsa_sig_set0) || !find(crypto, "i2d_ECDSA_SIG", i2d_ecdsa_sig) ||
        !find(crypto, "EVP_MD_CTX_new", md_ctx_new) || !find(crypto, "EVP_MD_CTX_free", md_ctx_free) ||
        !find(crypto, "EVP_sha256", sha256) || !find(crypto, "EVP_DigestVerifyInit", digest_verify_init) ||
        !find(crypto, "EVP_DigestVerify", digest_verify)) {
        return false;
    }

    // The signature's r and s in the DER form that libcrypto checks.
    unsigned char der[max_der_signature];
    int der_length = 0;
    void* sig = ecdsa_sig_new();
    if (sig == nullptr) return false;
    void* r = bn_bin2bn(signature, coordinate_size, nullptr);
    void* s = bn_bin2bn(signature + coordinate_size, coordinate_size, nullptr);
    if (r != nullptr && s != nullptr && ecdsa_sig_set0(sig, r, s) == 1) {
        unsigned char* out = der;
        der_length = i2d_ecdsa_sig(sig, &out);
    } else {
        bn_free(r);
        bn_free(s);
    }
    ecdsa_sig_free(sig);
    if (der_length <= 0 || der_length > max_der_signature) return false;

    // The key, from its SubjectPublicKeyInfo.
    unsigned char info[sizeof p256_key_info_prefix + 2 * coordinate_size];
    memcpy(info, p256_key_info_prefix, sizeof p256_key_info_prefix);
    memcpy(info + sizeof p256_key_info_prefix, public_key, 2 * coordinate_size);
    const unsigned char* in = info;
    void* key = d2i_pubkey(nullptr, &in, long(sizeof info));
    if (key == nullptr) return false;

    bool verified = false;
    void* context = md_ctx_new();
    if (context != nullptr) {
        verified = digest_verify_init(context, nullptr, sha256(), nullptr, key) == 1 &&
                   digest_verify(context, der, std::size_t(der_length), message, length) == 1;
        md_ctx_free(context);
    }
    pkey_free(key);
    return verified;
}

}  // namespace platform
