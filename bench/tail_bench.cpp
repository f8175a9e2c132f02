// The tail function's time a call, and whether it grows with the template's
// size: each round reads the last 512 bytes of a small and of a large
// template (as trailurl-tool tail and an edge server do) and computes the
// tail for URLs of several lengths, small and large by turns. Prints the
// median time a call and the median ratio large / small, of the function
// alone and with the read.
//
//   tail_bench ROUNDS CALLS SMALL_TEMPLATE LARGE_TEMPLATE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "format/slot.h"

namespace {

struct template_file {
    int fd;
    off_t size;
};

template_file open_template(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(path);
        std::exit(2);
    }
    return {fd, st.st_size};
}

const std::vector<std::string> urls = {
    "https://www.example.com/buy?ref=4711",
    "https://www.example.com/buy?campaign=spring&reseller=shop.reseller.example&customer=123456789&edition=full",
    "https://www.example.com/" + std::string(235, 'x'),
};

volatile int sink;

// Microseconds a call over `calls` calls; with `read`, each call first
// reads the template's last bytes.
double time_calls(const template_file& t, int calls, bool read) {
    unsigned char end[format::tail_input_size];
    unsigned char out[format::max_tail_size];
    std::size_t n = std::size_t(std::min<off_t>(t.size, sizeof end));
    if (pread(t.fd, end, n, t.size - off_t(n)) != ssize_t(n)) std::exit(2);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        if (read && pread(t.fd, end, n, t.size - off_t(n)) != ssize_t(n)) std::exit(2);
        const std::string& url = urls[std::size_t(i) % urls.size()];
        int k = format::tail(end, n, url.data(), url.size(), "example.com", out);
        if (k <= 0) {
            std::fprintf(stderr, "tail refused: %d\n", k);
            std::exit(2);
        }
        sink = out[0];
    }
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / calls;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: tail_bench ROUNDS CALLS SMALL_TEMPLATE LARGE_TEMPLATE\n");
        return 2;
    }
    int rounds = std::atoi(argv[1]), calls = std::atoi(argv[2]);
    template_file small = open_template(argv[3]), large = open_template(argv[4]);
    std::vector<double> small_alone, large_alone, small_read, large_read, alone_ratios, read_ratios;
    for (int r = 0; r < rounds; ++r) {
        double a = time_calls(small, calls, false), b = time_calls(large, calls, false);
        double c = time_calls(small, calls, true), d = time_calls(large, calls, true);
        small_alone.push_back(a);
        large_alone.push_back(b);
        small_read.push_back(c);
        large_read.push_back(d);
        alone_ratios.push_back(b / a);
        read_ratios.push_back(d / c);
    }
    std::printf("C++ tail: %.3f us a call (%lld-byte template), %.3f us (%lld-byte template) (goal <= 10); "
                "large / small: %.3f (goal <= 1.05); with the read of the last 512 bytes: %.3f us, %.3f us, "
                "large / small: %.3f\n",
                median(small_alone), static_cast<long long>(small.size), median(large_alone),
                static_cast<long long>(large.size), median(alone_ratios), median(small_read), median(large_read),
                median(read_ratios));
    return 0;
}
