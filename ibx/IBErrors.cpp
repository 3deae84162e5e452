/*
 * Turns the status vector of a failed client call into an exception, and tells callers whether a
 * vector carries a given error code. RaiseStatus chains the two steps: ComposeFailure copies text
 * and codes out of the vector, RaiseFailure throws them. A TIBFailure owns its text, so it can be
 * composed first and thrown after the vector has been reused.
 */
#include "IBErrors.h"

#include <ibase.h>

#include <type_traits>

static_assert(std::is_same_v<ISC_STATUS, IscStatus>);
static_assert(std::is_same_v<ISC_LONG, IscLong>);
static_assert(ISC_STATUS_LENGTH == kStatusLength);
static_assert(isc_lost_db_connection == kLostConnection);
static_assert(isc_net_read_err == kNetReadError);
static_assert(isc_net_write_err == kNetWriteError);
static_assert(isc_bad_stmt_handle == kBadStatementHandle);

EIBError::EIBError(std::string message, long sqlCode, long ibErrorCode)
    : EDatabaseError(std::move(message)), sqlCode_(sqlCode), ibErrorCode_(ibErrorCode)
{
}

EIBClientError::EIBClientError(int number, std::string message)
    : EIBError(std::move(message), number, 0)
{
}

std::string FormatIBMessage(const char* format, std::initializer_list<std::string> args)
{
    std::string text;
    auto arg = args.begin();
    // With the arguments 12 and 10, "length %d into %d" becomes "length 12 into 10"; placeholders
    // beyond the last argument are copied unchanged.
    for (const char* p = format; *p != '\0'; ++p) {
        if (p[0] == '%' && (p[1] == 's' || p[1] == 'd') && arg != args.end()) {
            text += *arg++;
            ++p;
        } else {
            text += *p;
        }
    }
    return text;
}

TIBFailure ComposeFailure(const TIBEntryPoints& api, const IscStatus* status)
{
    TIBFailure failure;
    failure.sqlCode = api.isc_sqlcode(status);
    failure.errorCode = static_cast<long>(status[1]);

    // isc_interprete moves the pointer on; it does not write the vector.
    IscStatus* next = const_cast<IscStatus*>(status);
    static constexpr std::size_t kLineSize = 20480;
    // isc_interprete takes no buffer size, so the line must have room for the longest message.
    std::string line(kLineSize, '\0');
    while (api.isc_interprete(line.data(), &next) > 0) {
        if (!failure.text.empty() && failure.text.back() != '\n')
            failure.text += "\r\n";
        // c_str() ends at the terminator; appending line itself would add all 20480 bytes.
        failure.text += line.c_str();
    }
    if (!failure.text.empty() && failure.text.back() == '.')
        failure.text.pop_back();
    return failure;
}

void RaiseFailure(const TIBFailure& failure)
{
    if (failure.sqlCode == -551)
        throw EIBInterBaseRoleError(failure.text, failure.sqlCode, failure.errorCode);
    throw EIBInterBaseError(failure.text, failure.sqlCode, failure.errorCode);
}

void RaiseStatus(const TIBEntryPoints& api, const IscStatus* status)
{
    RaiseFailure(ComposeFailure(api, status));
}

bool HoldsErrorCode(const IscStatus* status, long code) noexcept
{
    // Walk the clusters: a tag, then its argument (two for a counted string).
    for (int i = 0; i < kStatusLength - 1 && status[i] != isc_arg_end;) {
        // The loop ends one element early, so status[i + 1] stays inside the vector.
        const IscStatus tag = status[i];
        if (tag == isc_arg_warning)
            break;  // warnings follow the errors
        if (tag == isc_arg_gds && status[i + 1] == code)
            return true;
        // A counted string takes three elements (tag, length, pointer): from i = 2 the next tag is
        // at 5, otherwise at 4.
        i += tag == isc_arg_cstring ? 3 : 2;
    }
    return false;
}

bool HoldsLostLink(const IscStatus* status) noexcept
{
    return HoldsErrorCode(status, kLostConnection) || HoldsErrorCode(status, kNetReadError) ||
           HoldsErrorCode(status, kNetWriteError);
}
