// The database server's client library, loaded at run time: one object that
// holds the library handle and a typed pointer per entry point, looked up
// once when it is loaded.
#pragma once

#include "IBClientApi.h"

#include <memory>
#include <string>

class TIBClientLibrary {
public:
    // The file the components load; the counterpart of gds32.dll.
    static constexpr char kDefaultFileName[] = "libfbclient.so.2";

    // Loads fileName (a bare name goes through the dynamic loader's search)
    // and looks up every entry point. Raises EIBClientError (message 1) when
    // the file cannot be loaded, EOSError when an entry point is missing;
    // only isc_rollback_retaining and fb_cancel_operation may be absent.
    explicit TIBClientLibrary(const std::string& fileName);
    ~TIBClientLibrary();
    TIBClientLibrary(const TIBClientLibrary&) = delete;
    TIBClientLibrary& operator=(const TIBClientLibrary&) = delete;

    const TIBEntryPoints& Api() const noexcept { return api_; }
    const std::string& FileName() const noexcept { return fileName_; }

    // The process's library, loaded by the first database component that is
    // created and shared by all of them; a failed load is tried again by the
    // next component.
    static TIBClientLibrary& Instance();
    // The file Instance() loads; takes effect only before the first load.
    static void SetFileName(std::string fileName);

private:
    struct Closer {
        void operator()(void* handle) const noexcept;
    };
    std::string fileName_;
    std::unique_ptr<void, Closer> handle_;
    TIBEntryPoints api_;
};
