// Failures raised by the database components, and the one place where a
// failure status of the client library becomes a failure.
#pragma once

#include "IBClientApi.h"
#include "SysUtils.h"

#include <string>

class EIBError : public EDatabaseError {
public:
    EIBError(std::string message, long sqlCode, long ibErrorCode);
    const char* ClassName() const noexcept override { return "EIBError"; }
    // The SQL code of a server failure, or the number of a component check.
    long SQLCode() const noexcept { return sqlCode_; }
    // The first error code of the status vector; 0 for a component check.
    long IBErrorCode() const noexcept { return ibErrorCode_; }

private:
    long sqlCode_;
    long ibErrorCode_;
};

// A failure status of the client library.
class EIBInterBaseError : public EIBError {
public:
    using EIBError::EIBError;
    const char* ClassName() const noexcept override { return "EIBInterBaseError"; }
};

// A failure status with the SQL code -551 (no permission).
class EIBInterBaseRoleError : public EIBError {
public:
    using EIBError::EIBError;
    const char* ClassName() const noexcept override { return "EIBInterBaseRoleError"; }
};

// A check of the database components; its number stands in the SQL code.
class EIBClientError : public EIBError {
public:
    EIBClientError(int number, std::string message);
    const char* ClassName() const noexcept override { return "EIBClientError"; }
};

// The component checks, by number.
namespace IBMessages {
inline constexpr int kLibraryNotFound = 1;
inline constexpr char kLibraryNotFoundText[] =
    "InterBase library gds32.dll not found in the path. Please install InterBase to use this "
    "functionality";
inline constexpr int kIB6Function = 3;  // %s: the entry point
inline constexpr char kIB6FunctionText[] =
    "%s is an InterBase 6 function. Please upgrade to InterBase 6 to use this functonality";
inline constexpr int kDatabaseClosed = 15;
inline constexpr char kDatabaseClosedText[] = "Cannot perform operation -- DB is not open";
inline constexpr int kNotInTransaction = 18;
inline constexpr char kNotInTransactionText[] = "Transaction is not active";
inline constexpr int kInTransaction = 19;
inline constexpr char kInTransactionText[] = "Transaction is active";
inline constexpr int kNoDatabasesInTransaction = 21;
inline constexpr char kNoDatabasesInTransactionText[] =
    "No databases are listed in transaction component";
inline constexpr int kStringTooLarge = 119;  // %d: the text's length, %d: the parameter's
inline constexpr char kStringTooLargeText[] =
    "Trying to store a string of length %d into a field that can only contain %d";
}  // namespace IBMessages

// Replaces each "%s" or "%d" of format, in order, by the next argument.
std::string FormatIBMessage(const char* format, std::initializer_list<std::string> args);

// What a failure status becomes: the lines of isc_interprete joined by
// CR LF (no CR LF after a line that ends with LF), one final full stop
// removed; the SQL code of isc_sqlcode; the second element of the vector.
struct TIBFailure {
    std::string text;
    long sqlCode = 0;
    long errorCode = 0;
};
TIBFailure ComposeFailure(const TIBEntryPoints& api, const IscStatus* status);

// EIBInterBaseRoleError for the SQL code -551, EIBInterBaseError otherwise.
[[noreturn]] void RaiseFailure(const TIBFailure& failure);
[[noreturn]] void RaiseStatus(const TIBEntryPoints& api, const IscStatus* status);

// True when the vector reports a lost link to the server: the code of a
// lost connection, or of a failed read or write on it (what Linux reports).
bool HoldsLostLink(const IscStatus* status) noexcept;
// True when the vector holds the error code anywhere among its codes.
bool HoldsErrorCode(const IscStatus* status, long code) noexcept;

inline constexpr long kLostConnection = 335544741;      // isc_lost_db_connection
inline constexpr long kNetReadError = 335544726;        // isc_net_read_err
inline constexpr long kNetWriteError = 335544727;       // isc_net_write_err
inline constexpr long kBadStatementHandle = 335544485;  // isc_bad_stmt_handle
