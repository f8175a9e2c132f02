/* Times two commands in alternating pairs and prints the median of the
 * per-pair ratios candidate/reference, so that a drift of the machine's
 * speed during the run falls on both sides alike.
 *
 *   pairtime RUNS CANDIDATE [ARG...] --vs REFERENCE [ARG...]
 */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double run_once(char **argv, posix_spawn_file_actions_t *quiet) {
    struct timespec start, end;
    pid_t pid;
    int status;
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (posix_spawn(&pid, argv[0], quiet, NULL, argv, environ) != 0) {
        perror(argv[0]);
        exit(2);
    }
    waitpid(pid, &status, 0);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s did not exit with 0\n", argv[0]);
        exit(2);
    }
    return (double)(end.tv_sec - start.tv_sec) * 1e6 + (double)(end.tv_nsec - start.tv_nsec) / 1e3;
}

static int compare(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double median(double *values, int count) {
    qsort(values, (size_t)count, sizeof *values, compare);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

int main(int argc, char **argv) {
    int split = 0;
    for (int i = 2; i < argc; ++i)
        if (strcmp(argv[i], "--vs") == 0) split = i;
    int runs = argc > 1 ? atoi(argv[1]) : 0;
    if (runs < 1 || split < 3 || split == argc - 1) {
        fprintf(stderr, "usage: pairtime RUNS CANDIDATE [ARG...] --vs REFERENCE [ARG...]\n");
        return 2;
    }
    argv[split] = NULL;
    char **candidate = argv + 2, **reference = argv + split + 1;

    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);

    double *a = malloc(sizeof(double) * (size_t)runs), *b = malloc(sizeof(double) * (size_t)runs),
           *ratio = malloc(sizeof(double) * (size_t)runs);
    for (int i = 0; i < 20; ++i) { /* warm the caches */
        run_once(candidate, &quiet);
        run_once(reference, &quiet);
    }
    for (int i = 0; i < runs; ++i) {
        /* Alternate which side goes first. */
        if (i % 2) {
            b[i] = run_once(reference, &quiet);
            a[i] = run_once(candidate, &quiet);
        } else {
            a[i] = run_once(candidate, &quiet);
            b[i] = run_once(reference, &quiet);
        }
        ratio[i] = a[i] / b[i];
    }
    double ma = median(a, runs), mb = median(b, runs), mr = median(ratio, runs);
    printf("candidate median %.1f us, reference median %.1f us, median ratio %.3f (%d pairs)\n", ma, mb, mr, runs);
    return 0;
}
