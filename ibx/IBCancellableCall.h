// Client calls that another thread may cancel. The end of the session can
// come while the main thread waits in a call of an apply (for a row that
// another transaction holds, or for a slow server). The calls that may wait
// are made through a connection's TIBCancelState, which marks them while
// they run; IBCancelWaitingCalls, called from any thread, cancels the marked
// call under way on every connection (fb_cancel_operation with
// fb_cancel_raise): it then fails as cancelled, and so does every later
// marked call on those connections, at once, without reaching the client
// library. Calls that are not marked (the ends of the components, the forced
// close) are never cancelled.
#pragma once

#include "IBClientApi.h"

// An argument of the parameter's own type, converted where it is passed.
template <class T>
struct TIBArgument {
    using Type = T;
};

// The cancellation state of one connection, known process-wide from its
// construction to its destruction.
class TIBCancelState {
public:
    explicit TIBCancelState(const TIBEntryPoints& api);
    // Waits for a cancellation that is still being sent to this connection.
    ~TIBCancelState();
    TIBCancelState(const TIBCancelState&) = delete;
    TIBCancelState& operator=(const TIBCancelState&) = delete;

    // The attachment, known to IBCloseConnectionsByForce from the return of
    // the attach until the return of the detach.
    void Opened(IscHandle attachment) noexcept;
    void Closed() noexcept;

    // Makes one client call that may wait, marked while it runs: function
    // (status, args...). On a cancelled connection the call is not made and
    // status holds the cancelled failure. Returns the call's result, nonzero
    // on failure.
    template <class... Types>
    IscStatus Call(IscStatus (*function)(IscStatus*, Types...), IscStatus* status,
                   typename TIBArgument<Types>::Type... args)
    {
        const TMark mark(*this);
        if (!mark.Made())
            return Cancelled(status);
        return function(status, args...);
    }

private:
    // The mark of one call. Its end unmarks the call, waits until a raise
    // that another thread is sending to it has returned, and withdraws a
    // raise that was sent (fb_cancel_disable, then fb_cancel_enable): one
    // that reached the server when the call there was past its last look for
    // a cancellation would stay pending and fail the connection's next call.
    class TMark {
    public:
        explicit TMark(TIBCancelState& state) noexcept;
        ~TMark();
        TMark(const TMark&) = delete;
        TMark& operator=(const TMark&) = delete;
        // False on a cancelled connection: no call may be made.
        bool Made() const noexcept { return made_; }

    private:
        TIBCancelState& state_;
        bool made_;
    };

    static IscStatus Cancelled(IscStatus* status) noexcept;

    friend void IBCancelWaitingCalls() noexcept;
    friend void IBCloseConnectionsByForce() noexcept;

    const TIBEntryPoints& api_;
    // Guarded by the registry's mutex:
    IscHandle attachment_ = 0;    // while open
    bool cancelled_ = false;      // no further marked call is made
    bool marked_ = false;         // a marked call is under way
    bool raiseInFlight_ = false;  // another thread is sending a raise to it
    bool raiseSent_ = false;      // a raise was sent during the marked call
};

// Cancels the marked call under way on every connection, if any, and marks
// every connection cancelled for the rest of its life.
void IBCancelWaitingCalls() noexcept;

// The last resort at the end of the session, from any thread, when a call
// does not return although it was cancelled, or is not one that may be
// cancelled (a server that has gone silent cannot even take the
// cancellation): closes the client side of every open connection
// (fb_cancel_operation with fb_cancel_abort), so that whatever call waits on
// one fails at once, and marks every connection cancelled. The server rolls
// back what was not committed.
void IBCloseConnectionsByForce() noexcept;
