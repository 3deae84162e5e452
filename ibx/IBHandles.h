// Move-only owners of the client library's handles. Each ends its handle
// when it is destroyed while still holding one, and absorbs the outcome:
// a connection is detached, a transaction rolled back (never committed
// behind the caller's back), a statement dropped. The components end their
// handles explicitly; the owners are the safety net.
#pragma once

#include "IBClientApi.h"

#include <utility>

struct TIBDetach {
    static void End(const TIBEntryPoints& api, IscHandle* handle) noexcept;
};
struct TIBRollback {
    static void End(const TIBEntryPoints& api, IscHandle* handle) noexcept;
};
struct TIBDropStatement {
    static void End(const TIBEntryPoints& api, IscHandle* handle) noexcept;
};

template <class Ending>
class TIBHandle {
public:
    explicit TIBHandle(const TIBEntryPoints& api) noexcept : api_(&api) {}
    TIBHandle(TIBHandle&& other) noexcept
        : api_(other.api_), handle_(std::exchange(other.handle_, 0))
    {
    }
    TIBHandle& operator=(TIBHandle&& other) noexcept
    {
        if (this != &other) {
            Reset();
            api_ = other.api_;
            handle_ = std::exchange(other.handle_, 0);
        }
        return *this;
    }
    TIBHandle(const TIBHandle&) = delete;
    TIBHandle& operator=(const TIBHandle&) = delete;
    ~TIBHandle() { Reset(); }

    // The place of the handle, for the calls that fill it in or use it.
    IscHandle* Place() noexcept { return &handle_; }
    bool Held() const noexcept { return handle_ != 0; }
    // Gives the handle up without a call (it has been ended, or is dead).
    void Forget() noexcept { handle_ = 0; }
    // Ends a held handle, ignoring the outcome.
    void Reset() noexcept
    {
        if (handle_ != 0)
            Ending::End(*api_, &handle_);
        handle_ = 0;
    }

private:
    const TIBEntryPoints* api_;
    IscHandle handle_ = 0;
};

using TIBAttachmentHandle = TIBHandle<TIBDetach>;
using TIBTransactionHandle = TIBHandle<TIBRollback>;
using TIBStatementHandle = TIBHandle<TIBDropStatement>;

// A status vector, cleared.
struct TIBStatus {
    IscStatus vector[kStatusLength] = {};
    operator IscStatus*() noexcept { return vector; }
};
