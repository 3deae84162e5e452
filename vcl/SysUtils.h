// Base exception classes and small run-time helpers.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

// Root of every failure the program raises. Carries an 8-bit message and
// the code address at which it was constructed (for the start-up error box).
class Exception : public std::exception {
public:
    explicit Exception(std::string message);
    const std::string& Message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    // The class name as the start-up error box shows it.
    virtual const char* ClassName() const noexcept { return "Exception"; }
    const void* RaiseAddress() const noexcept { return address_; }

private:
    std::string message_;
    const void* address_;
};

#define VCL_DECLARE_EXCEPTION(Name, Base)                                  \
    class Name : public Base {                                             \
    public:                                                                \
        using Base::Base;                                                  \
        const char* ClassName() const noexcept override { return #Name; } \
    }

// A silent failure: the message loop drops it without a word.
VCL_DECLARE_EXCEPTION(EAbort, Exception);
VCL_DECLARE_EXCEPTION(EOutOfMemory, Exception);
VCL_DECLARE_EXCEPTION(EDatabaseError, Exception);
// The stored layout cannot be found or read.
VCL_DECLARE_EXCEPTION(EReadError, Exception);

// A failed call of the operating system.
class EOSError : public Exception {
public:
    EOSError(std::string message, int errorCode);
    const char* ClassName() const noexcept override { return "EOSError"; }
    int ErrorCode() const noexcept { return errorCode_; }

private:
    int errorCode_;
};

// "System Error.  Code: N." CR LF and the system's text; or
// "A call to an OS function failed" when the code is 0.
[[noreturn]] void RaiseLastOSError(int errorCode);

// Upper-case hexadecimal digits of value, zero-padded to at least digits.
std::string IntToHex(std::uint32_t value, int digits);

// The end of the session may come while the main thread waits in a call of
// the database layer (for a row that another transaction holds, or for a
// server that has gone silent). That layer names two procedures, which the
// run-time calls from a thread of its own, never from the main thread:
// - CancelWaitingCalls at the start of the end of the session: the call under
//   way fails as cancelled, and so does every later one of those that may be
//   cancelled; it is not called once the teardown has begun, and reaches
//   only the calls that the layer marks as cancellable, so the teardown's
//   own calls are never cancelled;
// - CloseConnectionsByForce a while later, when the process has still not
//   ended (a silent server takes no cancellation): closes the client side of
//   every connection, so that no call waits on one any longer.
// Either may block in the client library; neither is called with a lock held.
using TEndOfSessionProc = void (*)() noexcept;
void SetEndOfSessionProcs(TEndOfSessionProc cancelWaitingCalls,
                          TEndOfSessionProc closeConnectionsByForce) noexcept;
void CancelWaitingCalls() noexcept;
void CloseConnectionsByForce() noexcept;
