// One attach through the bare client library (libfbclient.so.2, loaded at
// run time as the program loads it), shared by bench_attach and bench_bareqt.
#pragma once

#include <ibase.h>

#include <memory>
#include <string>

namespace bench {

// The file's text without a trailing newline; empty when it cannot be read.
std::string ReadPassword(const char* path);

// libfbclient.so.2, unloaded on destruction. Throws std::runtime_error when
// the library or its attach and detach entry points are missing.
class TClientLibrary {
public:
    TClientLibrary();

    using AttachFn = ISC_STATUS (*)(ISC_STATUS*, short, const ISC_SCHAR*, isc_db_handle*, short,
                                    const ISC_SCHAR*);
    using DetachFn = ISC_STATUS (*)(ISC_STATUS*, isc_db_handle*);
    AttachFn Attach() const noexcept { return attach_; }
    DetachFn Detach() const noexcept { return detach_; }

private:
    struct Closer {
        void operator()(void* handle) const noexcept;
    };
    std::unique_ptr<void, Closer> handle_;
    AttachFn attach_ = nullptr;
    DetachFn detach_ = nullptr;
};

// An attachment as SYSDBA with a password, detached on destruction (which
// must come before the library's). Throws std::runtime_error when the attach
// fails.
class TAttachment {
public:
    TAttachment(const TClientLibrary& library, const char* database, const std::string& password);
    ~TAttachment();
    TAttachment(const TAttachment&) = delete;
    TAttachment& operator=(const TAttachment&) = delete;

private:
    TClientLibrary::DetachFn detach_;
    isc_db_handle handle_ = 0;
};

}  // namespace bench
