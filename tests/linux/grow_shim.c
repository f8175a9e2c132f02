/* Test shim, preloaded into the program under test: right after the
 * program's first positioning from the end of a file, it appends the bytes
 * that $TRAILURL_GROW_HEX spells to $TRAILURL_GROW_PATH, as an installer
 * that is still writing its own file would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static void grow(void) {
    const char *path = getenv("TRAILURL_GROW_PATH"), *hex = getenv("TRAILURL_GROW_HEX");
    if (path == NULL || hex == NULL) return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) abort();
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        unsigned char byte = (unsigned char)strtoul(pair, NULL, 16);
        if (write(fd, &byte, 1) != 1) abort();
    }
    close(fd);
}

off_t lseek(int fd, off_t offset, int whence) {
    static off_t (*real)(int, off_t, int);
    static int grown;
    if (real == NULL) real = (off_t(*)(int, off_t, int))dlsym(RTLD_NEXT, "lseek");
    off_t position = real(fd, offset, whence);
    if (whence == SEEK_END && !grown) {
        grown = 1;
        grow();
    }
    return position;
}

off_t lseek64(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }
