/*
 * Loads the client library at run time and opens one attachment through two looked-up entry
 * points. A TClientLibrary must be made first and outlive each TAttachment, whose destructor calls
 * into it. Failures in either constructor are thrown, so an object that exists is ready for use.
 */
#include "fbattach.h"

#include <dlfcn.h>

#include <fstream>
#include <stdexcept>

namespace bench {

namespace {

// Appends a tag, a length byte and the bytes themselves: "SYSDBA" is stored with length 6. A value
// may therefore have at most 255 bytes.
void AddParameter(std::string& block, char name, const std::string& value)
{
    block += name;
    block += static_cast<char>(value.size());
    block += value;
}

}  // namespace

std::string ReadPassword(const char* path)
{
    std::ifstream file(path, std::ios::binary);
    std::string text;
    char buffer[256];
    // The last, partial read fails but still has a count: 300 bytes arrive as 256 and 44.
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0)
        text.append(buffer, static_cast<std::size_t>(file.gcount()));
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

void TClientLibrary::Closer::operator()(void* handle) const noexcept { dlclose(handle); }

TClientLibrary::TClientLibrary() : handle_(dlopen("libfbclient.so.2", RTLD_NOW | RTLD_LOCAL))
{
    if (!handle_)
        throw std::runtime_error(dlerror());
    attach_ = reinterpret_cast<AttachFn>(dlsym(handle_.get(), "isc_attach_database"));
    detach_ = reinterpret_cast<DetachFn>(dlsym(handle_.get(), "isc_detach_database"));
    if (attach_ == nullptr || detach_ == nullptr)
        throw std::runtime_error("libfbclient.so.2: entry points missing");
}

TAttachment::TAttachment(const TClientLibrary& library, const char* database,
                         const std::string& password)
    : detach_(library.Detach())
{
    std::string block(1, static_cast<char>(isc_dpb_version1));
    AddParameter(block, isc_dpb_user_name, "SYSDBA");
    AddParameter(block, isc_dpb_password, password);
    ISC_STATUS_ARRAY status = {};
    library.Attach()(status, 0, database, &handle_, static_cast<short>(block.size()),
                     block.data());
    if (status[0] == 1 && status[1] != 0)
        throw std::runtime_error("attach failed, error code " + std::to_string(status[1]));
}

TAttachment::~TAttachment()
{
    ISC_STATUS_ARRAY status = {};
    detach_(status, &handle_);
}

}  // namespace bench
