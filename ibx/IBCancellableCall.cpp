#include "IBCancellableCall.h"

#include "IBErrors.h"
#include "IBHandles.h"

#include <ibase.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

struct TCallState {
    std::mutex mutex;
    const TIBEntryPoints* api = nullptr;  // of the marked call under way
    IscHandle attachment = 0;
    bool cancelled = false;               // no further marked call is made
    bool cancelSent = false;              // to the call under way
    std::vector<std::pair<const TIBEntryPoints*, IscHandle>> open;  // attachments
};

TCallState& State()
{
    static TCallState state;
    return state;
}

void Cancel(const TIBEntryPoints& api, IscHandle attachment, unsigned short option) noexcept
{
    TIBStatus status;
    api.fb_cancel_operation(status, &attachment, option);
}

}  // namespace

TIBCancellableCall::TIBCancellableCall(const TIBEntryPoints& api, IscHandle attachment)
{
    TCallState& state = State();
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (state.cancelled) {
        const IscStatus cancelled[] = {isc_arg_gds, isc_cancelled, isc_arg_end};
        RaiseStatus(api, cancelled);
    }
    state.api = &api;
    state.attachment = attachment;
    state.cancelSent = false;
}

TIBCancellableCall::~TIBCancellableCall()
{
    TCallState& state = State();
    const std::lock_guard<std::mutex> lock(state.mutex);
    // Disabling clears a cancellation that is still pending on the
    // attachment; enabling again restores the default.
    if (state.cancelSent) {
        Cancel(*state.api, state.attachment, fb_cancel_disable);
        Cancel(*state.api, state.attachment, fb_cancel_enable);
    }
    state.api = nullptr;
    state.attachment = 0;
    state.cancelSent = false;
}

void IBCancelCall() noexcept
{
    TCallState& state = State();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.cancelled = true;
    if (state.api != nullptr && state.attachment != 0 && state.api->fb_cancel_operation != nullptr) {
        Cancel(*state.api, state.attachment, fb_cancel_raise);
        state.cancelSent = true;
    }
}

void IBAttachmentOpened(const TIBEntryPoints& api, IscHandle attachment)
{
    TCallState& state = State();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.open.emplace_back(&api, attachment);
}

void IBAttachmentClosed(IscHandle attachment) noexcept
{
    TCallState& state = State();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.open.erase(std::remove_if(state.open.begin(), state.open.end(),
                                    [attachment](const auto& entry) { return entry.second == attachment; }),
                     state.open.end());
}

void IBAbortConnections() noexcept
{
    TCallState& state = State();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.cancelled = true;
    for (const auto& [api, attachment] : state.open)
        if (api->fb_cancel_operation != nullptr)
            Cancel(*api, attachment, fb_cancel_abort);
}
