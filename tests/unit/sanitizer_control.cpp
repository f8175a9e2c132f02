// Breaks a rule on purpose, as the control of the sanitizer builds: run with
// "heap" it writes past an allocation, with "signed" it overflows an int.
// Each run must end in the sanitizer's report; one that ends quietly shows
// a build that lost its sanitizers.
#include <climits>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "heap") == 0) {
        char* bytes = new char[4];
        volatile int at = 4;
        bytes[at] = 1;
        std::printf("%d\n", bytes[at]);
        delete[] bytes;
    } else if (argc == 2 && std::strcmp(argv[1], "signed") == 0) {
        volatile int big = INT_MAX;
        int sum = big + argc;
        std::printf("%d\n", sum);
    }
    return 0;
}
