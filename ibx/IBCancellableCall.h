// Client calls that another thread may cancel. The end of the session can
// come while the main thread waits in a call of an apply (for a row that
// another transaction holds, or for a slow server); such calls are marked
// with a TIBCancellableCall, and IBCancelCall, called from any thread,
// cancels the one under way (fb_cancel_operation with fb_cancel_raise): it
// then fails as cancelled. From that moment every further marked call fails
// at once, without reaching the server. Calls that are not marked (the ends
// of the components at teardown) are never cancelled.
#pragma once

#include "IBClientApi.h"

class TIBCancellableCall {
public:
    // Marks the calls on attachment until the end of the scope; raises the
    // cancelled failure when a cancellation has come already. One at a time.
    TIBCancellableCall(const TIBEntryPoints& api, IscHandle attachment);
    // A cancellation sent during the call is withdrawn: one that reached the
    // server only after the call had ended there would stay pending and
    // make the attachment's next call fail (the client library itself
    // refuses a cancellation while no call runs).
    ~TIBCancellableCall();
    TIBCancellableCall(const TIBCancellableCall&) = delete;
    TIBCancellableCall& operator=(const TIBCancellableCall&) = delete;
};

// Cancels the marked call under way, if any, and every later one.
void IBCancelCall() noexcept;

// The attachments that are open, for IBAbortConnections.
void IBAttachmentOpened(const TIBEntryPoints& api, IscHandle attachment);
void IBAttachmentClosed(IscHandle attachment) noexcept;

// The last resort at the end of the session, from any thread, when a call
// does not return although it was cancelled, or is not one that may be
// cancelled (a server that has gone silent cannot even take the
// cancellation): closes the client side of every open connection
// (fb_cancel_operation with fb_cancel_abort), so that whatever call waits on
// one fails at once. The server rolls back what was not committed.
void IBAbortConnections() noexcept;
