// One attach through the bare client library, timed in-process from the
// start of main: loading the library, the attach with user name and
// password, nothing else. The baseline for the database part of start-up.
//
//   bench_attach DATABASE PASSWORD_FILE
//   prints: attach_us=<microseconds>, load_us=<of which loading the library>
#include <ibase.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using AttachFn = ISC_STATUS (*)(ISC_STATUS*, short, const ISC_SCHAR*, isc_db_handle*, short,
                                const ISC_SCHAR*);
using DetachFn = ISC_STATUS (*)(ISC_STATUS*, isc_db_handle*);

void AddParameter(std::string& block, char name, const std::string& value)
{
    block += name;
    block += static_cast<char>(value.size());
    block += value;
}

}  // namespace

int main(int argc, char* argv[])
{
    const auto start = std::chrono::steady_clock::now();
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_attach DATABASE PASSWORD_FILE\n");
        return 2;
    }
    std::string password;
    if (std::FILE* file = std::fopen(argv[2], "rb")) {
        char buffer[256];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            password.append(buffer, n);
        std::fclose(file);
    }
    if (!password.empty() && password.back() == '\n')
        password.pop_back();

    void* library = dlopen("libfbclient.so.2", RTLD_NOW);
    if (library == nullptr) {
        std::fprintf(stderr, "bench_attach: %s\n", dlerror());
        return 1;
    }
    const auto loaded = std::chrono::steady_clock::now();
    const auto attach = reinterpret_cast<AttachFn>(dlsym(library, "isc_attach_database"));
    const auto detach = reinterpret_cast<DetachFn>(dlsym(library, "isc_detach_database"));
    if (attach == nullptr || detach == nullptr) {
        std::fprintf(stderr, "bench_attach: entry points missing\n");
        return 1;
    }

    std::string block(1, static_cast<char>(isc_dpb_version1));
    AddParameter(block, isc_dpb_user_name, "SYSDBA");
    AddParameter(block, isc_dpb_password, password);
    ISC_STATUS_ARRAY status = {};
    isc_db_handle handle = 0;
    attach(status, 0, argv[1], &handle, static_cast<short>(block.size()), block.data());
    const auto end = std::chrono::steady_clock::now();
    if (status[0] == 1 && status[1] != 0) {
        std::fprintf(stderr, "bench_attach: attach failed, error code %ld\n",
                     static_cast<long>(status[1]));
        return 1;
    }
    const auto micros = [](auto from, auto to) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
    };
    std::printf("attach_us=%lld\nload_us=%lld\n", micros(start, end), micros(start, loaded));
    detach(status, &handle);
    return 0;
}
