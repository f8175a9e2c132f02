/* Test shim, preloaded into trailurl-tool: at one chosen call it changes the
 * host file under the program, as another program would, or stops the
 * program there so that a test can signal it.
 *
 *   TRAILURL_CHANGE_PATH  the host file
 *   TRAILURL_CHANGE_AT    where: "clone" (the copy's first step, a clone
 *                         attempt), "read:N" (the Nth positioned read),
 *                         "copy:N" (the Nth copy_file_range), "fsync" (the
 *                         first one), "rename" (the first one)
 *   TRAILURL_CHANGE_HOW   what: "cut:N" (truncate to N bytes), "grow"
 *                         (append), "rewrite" (new bytes in place, same
 *                         size), "replace" (a new file renamed over it),
 *                         "stop" (SIGSTOP to itself)
 *   TRAILURL_CLONE=copy   a clone request succeeds, copying the bytes as a
 *                         clone would share them (for file systems without)
 *   TRAILURL_NO_TMPFILE=1 unnamed files are refused, as on file systems
 *                         without them
 *   TRAILURL_SLOW_COPY=MS each copy_file_range and positioned read waits MS
 *                         milliseconds first, as on a slow disk
 *   TRAILURL_FSYNC_LOG    a file to which each fsync adds a line: what it
 *                         syncs ("folder" or "file"), whether the descriptor
 *                         was opened with O_PATH, its result and errno
 *   TRAILURL_FSYNC_FAIL=folder  an fsync of a folder fails with EIO, as on
 *                         a failing disk; =file: an fsync of a file does */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static void *real(const char *name) { return dlsym(RTLD_NEXT, name); }

static void sleep_a_tick(void) {
    /* Longer than a coarse clock's tick, so that the file's times show the
     * change on any kernel. */
    struct timespec pause = {0, 30 * 1000 * 1000};
    nanosleep(&pause, NULL);
}

static void change(void) {
    const char *path = getenv("TRAILURL_CHANGE_PATH"), *how = getenv("TRAILURL_CHANGE_HOW");
    if (path == NULL || how == NULL) return;
    ssize_t (*real_pread)(int, void *, size_t, off_t) = real("pread64");
    ssize_t (*real_pwrite)(int, const void *, size_t, off_t) = real("pwrite64");
    struct stat st;
    if (stat(path, &st) != 0) abort();
    if (strcmp(how, "stop") == 0) {
        raise(SIGSTOP);
    } else if (strncmp(how, "cut:", 4) == 0) {
        sleep_a_tick();
        if (truncate(path, atoll(how + 4)) != 0) abort();
    } else if (strcmp(how, "grow") == 0) {
        sleep_a_tick();
        int fd = open(path, O_WRONLY | O_APPEND);
        if (fd < 0 || write(fd, "grown", 5) != 5) abort();
        close(fd);
    } else if (strcmp(how, "rewrite") == 0) {
        sleep_a_tick();
        int fd = open(path, O_RDWR);
        if (fd < 0) abort();
        char buffer[65536];
        for (off_t at = 0; at < st.st_size;) {
            ssize_t n = real_pread(fd, buffer, sizeof buffer, at);
            if (n <= 0) abort();
            for (ssize_t i = 0; i < n; ++i) buffer[i] ^= 0x5A;
            if (real_pwrite(fd, buffer, (size_t)n, at) != n) abort();
            at += n;
        }
        close(fd);
    } else if (strcmp(how, "replace") == 0) {
        char other[4096];
        snprintf(other, sizeof other, "%s.new", path);
        int fd = open(other, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || write(fd, "another file", 12) != 12) abort();
        close(fd);
        int (*real_rename)(const char *, const char *) = real("rename");
        if (real_rename(other, path) != 0) abort();
    } else {
        abort();
    }
}

/* Changes at the point named, once. */
static void at(const char *point) {
    static int done, reads, copies;
    const char *where = getenv("TRAILURL_CHANGE_AT");
    if (done || where == NULL) return;
    if (strcmp(point, "read") == 0) {
        if (strncmp(where, "read:", 5) != 0 || ++reads != atoi(where + 5)) return;
    } else if (strcmp(point, "copy") == 0) {
        if (strncmp(where, "copy:", 5) != 0 || ++copies != atoi(where + 5)) return;
    } else if (strcmp(where, point) != 0) {
        return;
    }
    done = 1;
    change();
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (request == FICLONE) {
        at("clone");
        const char *clone = getenv("TRAILURL_CLONE");
        if (clone != NULL && strcmp(clone, "copy") == 0) {
            int from = (int)(long)argument;
            char buffer[65536];
            if (ftruncate(fd, 0) != 0) return -1;
            ssize_t (*real_pread)(int, void *, size_t, off_t) = real("pread64");
            for (off_t position = 0;;) {
                ssize_t n = real_pread(from, buffer, sizeof buffer, position);
                if (n < 0) return -1;
                if (n == 0) return 0;
                if (pwrite(fd, buffer, (size_t)n, position) != n) return -1;
                position += n;
            }
        }
    }
    int (*real_ioctl)(int, unsigned long, void *) = real("ioctl");
    return real_ioctl(fd, request, argument);
}

static void slow(void) {
    const char *ms = getenv("TRAILURL_SLOW_COPY");
    if (ms == NULL) return;
    struct timespec pause = {atol(ms) / 1000, (atol(ms) % 1000) * 1000 * 1000};
    nanosleep(&pause, NULL);
}

ssize_t copy_file_range(int in, off_t *in_at, int out, off_t *out_at, size_t count, unsigned flags) {
    slow();
    at("copy");
    ssize_t (*real_copy)(int, off_t *, int, off_t *, size_t, unsigned) = real("copy_file_range");
    return real_copy(in, in_at, out, out_at, count, flags);
}

ssize_t pread64(int fd, void *buffer, size_t count, off_t offset) {
    slow();
    at("read");
    ssize_t (*real_pread)(int, void *, size_t, off_t) = real("pread64");
    return real_pread(fd, buffer, count, offset);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset) { return pread64(fd, buffer, count, offset); }

int fsync(int fd) {
    at("fsync");
    int (*real_fsync)(int) = real("fsync");
    struct stat st;
    const int folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    const int flags = fcntl(fd, F_GETFL);
    const char *fail = getenv("TRAILURL_FSYNC_FAIL");
    int result, error = 0;
    if (fail != NULL && strcmp(fail, folder ? "folder" : "file") == 0) {
        result = -1;
        error = EIO;
    } else {
        result = real_fsync(fd);
        if (result != 0) error = errno;
    }
    const char *log = getenv("TRAILURL_FSYNC_LOG");
    if (log != NULL) {
        FILE *f = fopen(log, "a");
        if (f == NULL) abort();
        fprintf(f, "kind=%s o_path=%d result=%d errno=%d\n", folder ? "folder" : "file",
                flags >= 0 && (flags & O_PATH) == O_PATH, result, error);
        fclose(f);
    }
    errno = error;
    return result;
}

int renameat(int from_folder, const char *from, int to_folder, const char *to) {
    at("rename");
    int (*real_renameat)(int, const char *, int, const char *) = real("renameat");
    return real_renameat(from_folder, from, to_folder, to);
}

int openat(int folder, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = (mode_t)va_arg(args, int);
    va_end(args);
    const char *no_tmpfile = getenv("TRAILURL_NO_TMPFILE");
    if ((flags & O_TMPFILE) == O_TMPFILE && no_tmpfile != NULL && strcmp(no_tmpfile, "1") == 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    int (*real_openat)(int, const char *, int, ...) = real("openat");
    return real_openat(folder, path, flags, mode);
}

int openat64(int folder, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = (mode_t)va_arg(args, int);
    va_end(args);
    return openat(folder, path, flags, mode);
}
