// One attach through the bare client library, timed in-process from the
// start of main: loading the library, the attach with user name and
// password, nothing else. The baseline for the database part of start-up.
//
//   bench_attach DATABASE PASSWORD_FILE
//   prints: attach_us=<microseconds>, load_us=<of which loading the library>
#include "fbattach.h"

#include <chrono>
#include <cstdio>
#include <exception>

int main(int argc, char* argv[])
{
    const auto start = std::chrono::steady_clock::now();
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_attach DATABASE PASSWORD_FILE\n");
        return 2;
    }
    try {
        const std::string password = bench::ReadPassword(argv[2]);
        const bench::TClientLibrary library;
        const auto loaded = std::chrono::steady_clock::now();
        const bench::TAttachment attachment(library, argv[1], password);
        const auto end = std::chrono::steady_clock::now();
        const auto micros = [](auto from, auto to) {
            return static_cast<long long>(
                std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
        };
        std::printf("attach_us=%lld\nload_us=%lld\n", micros(start, end), micros(start, loaded));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_attach: %s\n", e.what());
        return 1;
    }
    return 0;
}
