#include "IBCancellableCall.h"

#include "IBHandles.h"

#include <ibase.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

// Every connection's state. No lock is held across a call of the client
// library: under the mutex only decisions are taken and copies made.
struct TRegistry {
    std::mutex mutex;
    std::condition_variable raiseReturned;
    std::vector<TIBCancelState*> states;
};

TRegistry& Registry()
{
    static TRegistry registry;
    return registry;
}

void Send(const TIBEntryPoints& api, IscHandle attachment, unsigned short option) noexcept
{
    TIBStatus status;
    api.fb_cancel_operation(status, &attachment, option);
}

}  // namespace

TIBCancelState::TIBCancelState(const TIBEntryPoints& api) : api_(api)
{
    TRegistry& registry = Registry();
    const std::lock_guard<std::mutex> lock(registry.mutex);
    registry.states.push_back(this);
}

TIBCancelState::~TIBCancelState()
{
    TRegistry& registry = Registry();
    std::unique_lock<std::mutex> lock(registry.mutex);
    registry.raiseReturned.wait(lock, [this] { return !raiseInFlight_; });
    registry.states.erase(std::remove(registry.states.begin(), registry.states.end(), this),
                          registry.states.end());
}

void TIBCancelState::Opened(IscHandle attachment) noexcept
{
    const std::lock_guard<std::mutex> lock(Registry().mutex);
    attachment_ = attachment;
}

void TIBCancelState::Closed() noexcept
{
    const std::lock_guard<std::mutex> lock(Registry().mutex);
    attachment_ = 0;
}

IscStatus TIBCancelState::Cancelled(IscStatus* status) noexcept
{
    std::fill(status, status + kStatusLength, 0);
    status[0] = isc_arg_gds;
    status[1] = isc_cancelled;
    status[2] = isc_arg_end;
    return status[1];
}

TIBCancelState::TMark::TMark(TIBCancelState& state) noexcept : state_(state)
{
    const std::lock_guard<std::mutex> lock(Registry().mutex);
    made_ = !state_.cancelled_;
    state_.marked_ = made_;
    state_.raiseSent_ = false;
}

TIBCancelState::TMark::~TMark()
{
    if (!made_)
        return;
    TRegistry& registry = Registry();
    bool withdraw = false;
    IscHandle attachment = 0;
    {
        std::unique_lock<std::mutex> lock(registry.mutex);
        // No new cancellation targets the call from here on; one that is
        // being sent must have returned before the next call is made.
        state_.marked_ = false;
        registry.raiseReturned.wait(lock, [this] { return !state_.raiseInFlight_; });
        withdraw = state_.raiseSent_;
        state_.raiseSent_ = false;
        attachment = state_.attachment_;
    }
    // Disabling clears a cancellation that is still pending on the
    // attachment; enabling again restores the default.
    if (withdraw) {
        Send(state_.api_, attachment, fb_cancel_disable);
        Send(state_.api_, attachment, fb_cancel_enable);
    }
}

void IBCancelWaitingCalls() noexcept
{
    TRegistry& registry = Registry();
    std::vector<std::pair<TIBCancelState*, IscHandle>> targets;
    {
        const std::lock_guard<std::mutex> lock(registry.mutex);
        targets.reserve(registry.states.size());
        for (TIBCancelState* state : registry.states) {
            state->cancelled_ = true;
            if (state->marked_ && !state->raiseInFlight_ && state->attachment_ != 0 &&
                state->api_.fb_cancel_operation != nullptr) {
                // The mark's end waits for this raise, so the state stays.
                state->raiseInFlight_ = true;
                state->raiseSent_ = true;
                targets.emplace_back(state, state->attachment_);
            }
        }
    }
    for (const auto& [state, attachment] : targets) {
        Send(state->api_, attachment, fb_cancel_raise);
        {
            const std::lock_guard<std::mutex> lock(registry.mutex);
            state->raiseInFlight_ = false;
        }
        registry.raiseReturned.notify_all();
    }
}

void IBCloseConnectionsByForce() noexcept
{
    TRegistry& registry = Registry();
    std::vector<std::pair<const TIBEntryPoints*, IscHandle>> targets;
    {
        const std::lock_guard<std::mutex> lock(registry.mutex);
        targets.reserve(registry.states.size());
        for (TIBCancelState* state : registry.states) {
            state->cancelled_ = true;
            if (state->attachment_ != 0 && state->api_.fb_cancel_operation != nullptr)
                targets.emplace_back(&state->api_, state->attachment_);
        }
    }
    // Only copies are used: the library outlives every connection, and a
    // handle detached in the meantime only gets an error back.
    for (const auto& [api, attachment] : targets)
        Send(*api, attachment, fb_cancel_abort);
}
