/*
 * Ends a connection, a transaction or a statement for the handle owners, each with one client call
 * whose status goes into a local vector and is dropped.
 */
#include "IBHandles.h"

#include <ibase.h>

void TIBDetach::End(const TIBEntryPoints& api, IscHandle* handle) noexcept
{
    TIBStatus status;
    api.isc_detach_database(status, handle);
}

void TIBRollback::End(const TIBEntryPoints& api, IscHandle* handle) noexcept
{
    TIBStatus status;
    api.isc_rollback_transaction(status, handle);
}

void TIBDropStatement::End(const TIBEntryPoints& api, IscHandle* handle) noexcept
{
    TIBStatus status;
    api.isc_dsql_free_statement(status, handle, DSQL_drop);
}
