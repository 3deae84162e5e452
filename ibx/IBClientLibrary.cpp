/*
 * Loads the database client library with dlopen and fills a table of typed function pointers from
 * it, one per symbol name. The process-wide object is built from the configured file name on the
 * first request and handed out again on later ones, so a changed name counts only until a load has
 * succeeded. A constructor that throws leaves the holder empty, which lets the next request load
 * afresh.
 */
#include "IBClientLibrary.h"

#include "IBErrors.h"

#include <ibase.h>

#include <dlfcn.h>

#include <optional>
#include <type_traits>

static_assert(std::is_same_v<FB_API_HANDLE, IscHandle>);

namespace {

// What Windows reports for a missing entry point (ERROR_PROC_NOT_FOUND).
constexpr int kProcNotFound = 127;

std::string& ConfiguredFileName()
{
    static std::string name = TIBClientLibrary::kDefaultFileName;
    return name;
}

std::optional<TIBClientLibrary>& LoadedInstance()
{
    static std::optional<TIBClientLibrary> instance;
    return instance;
}

template <class F>
void LookUp(void* handle, const std::string& fileName, const char* symbol, F*& entry,
            bool required)
{
    // Clears an error left by an earlier call, so that the text read after a failed dlsym belongs
    // to this symbol.
    dlerror();
    void* address = dlsym(handle, symbol);
    if (address == nullptr && required) {
        const char* reason = dlerror();
        throw EOSError("System Error.  Code: " + std::to_string(kProcNotFound) + ".\r\n" +
                           (reason != nullptr ? std::string(reason)
                                              : fileName + ": undefined symbol: " + symbol),
                       kProcNotFound);
    }
    // An optional symbol that was not found is stored as a null pointer, which callers must test
    // before the call.
    entry = reinterpret_cast<F*>(address);
}

}  // namespace

void TIBClientLibrary::Closer::operator()(void* handle) const noexcept
{
    dlclose(handle);
}

TIBClientLibrary::TIBClientLibrary(const std::string& fileName) : fileName_(fileName)
{
    handle_.reset(dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle_)
        throw EIBClientError(IBMessages::kLibraryNotFound, IBMessages::kLibraryNotFoundText);

    void* h = handle_.get();
// The member name doubles as the symbol name. A missing required entry throws out of the
// constructor; handle_ is complete by then, so its deleter still closes the library.
#define IBX_LOOK_UP(name, required) LookUp(h, fileName_, #name, api_.name, required)
    IBX_LOOK_UP(isc_attach_database, true);
    IBX_LOOK_UP(isc_detach_database, true);
    IBX_LOOK_UP(isc_database_info, true);
    IBX_LOOK_UP(isc_vax_integer, true);
    IBX_LOOK_UP(isc_sqlcode, true);
    IBX_LOOK_UP(isc_interprete, true);
    IBX_LOOK_UP(isc_start_multiple, true);
    IBX_LOOK_UP(isc_commit_retaining, true);
    IBX_LOOK_UP(isc_rollback_retaining, false);
    IBX_LOOK_UP(isc_commit_transaction, true);
    IBX_LOOK_UP(isc_rollback_transaction, true);
    IBX_LOOK_UP(isc_dsql_alloc_statement2, true);
    IBX_LOOK_UP(isc_dsql_prepare, true);
    IBX_LOOK_UP(isc_dsql_sql_info, true);
    IBX_LOOK_UP(isc_dsql_describe_bind, true);
    IBX_LOOK_UP(isc_dsql_execute, true);
    IBX_LOOK_UP(isc_dsql_free_statement, true);
    IBX_LOOK_UP(fb_cancel_operation, false);
#undef IBX_LOOK_UP
}

TIBClientLibrary::~TIBClientLibrary() = default;

TIBClientLibrary& TIBClientLibrary::Instance()
{
    std::optional<TIBClientLibrary>& instance = LoadedInstance();
    if (!instance)
        instance.emplace(ConfiguredFileName());
    return *instance;
}

void TIBClientLibrary::SetFileName(std::string fileName)
{
    ConfiguredFileName() = std::move(fileName);
}
