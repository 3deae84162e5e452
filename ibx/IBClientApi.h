// The entry points of the InterBase client API that the database components
// call, as typed pointers into the loaded client library. The types are
// spelled with standard types so that no header depends on ibase.h; the
// sources that include ibase.h check that they agree with it.
#pragma once

#include <cstdint>

using IscStatus = std::intptr_t;   // ISC_STATUS
using IscLong = std::int32_t;      // ISC_LONG
using IscHandle = std::uint32_t;   // FB_API_HANDLE: database, transaction, statement

// Length of a status vector.
inline constexpr int kStatusLength = 20;

// A pointer per entry point. The XSQLDA arguments are passed as void*.
struct TIBEntryPoints {
    IscStatus (*isc_attach_database)(IscStatus*, short, const char*, IscHandle*, short,
                                     const char*) = nullptr;
    IscStatus (*isc_detach_database)(IscStatus*, IscHandle*) = nullptr;
    IscStatus (*isc_database_info)(IscStatus*, IscHandle*, short, const char*, short,
                                   char*) = nullptr;
    IscLong (*isc_vax_integer)(const char*, short) = nullptr;
    IscLong (*isc_sqlcode)(const IscStatus*) = nullptr;
    IscLong (*isc_interprete)(char*, IscStatus**) = nullptr;
    IscStatus (*isc_start_multiple)(IscStatus*, IscHandle*, short, void*) = nullptr;
    IscStatus (*isc_commit_retaining)(IscStatus*, IscHandle*) = nullptr;
    // Absent from client libraries older than InterBase 6.
    IscStatus (*isc_rollback_retaining)(IscStatus*, IscHandle*) = nullptr;
    IscStatus (*isc_commit_transaction)(IscStatus*, IscHandle*) = nullptr;
    IscStatus (*isc_rollback_transaction)(IscStatus*, IscHandle*) = nullptr;
    IscStatus (*isc_dsql_alloc_statement2)(IscStatus*, IscHandle*, IscHandle*) = nullptr;
    IscStatus (*isc_dsql_prepare)(IscStatus*, IscHandle*, IscHandle*, unsigned short,
                                  const char*, unsigned short, void*) = nullptr;
    IscStatus (*isc_dsql_sql_info)(IscStatus*, IscHandle*, short, const char*, short,
                                   char*) = nullptr;
    IscStatus (*isc_dsql_describe_bind)(IscStatus*, IscHandle*, unsigned short,
                                        void*) = nullptr;
    IscStatus (*isc_dsql_execute)(IscStatus*, IscHandle*, IscHandle*, unsigned short,
                                  const void*) = nullptr;
    IscStatus (*isc_dsql_free_statement)(IscStatus*, IscHandle*, unsigned short) = nullptr;
    // Absent from client libraries older than Firebird 2.5; may be called
    // from another thread while a call on the same attachment is under way.
    IscStatus (*fb_cancel_operation)(IscStatus*, IscHandle*, unsigned short) = nullptr;
};
