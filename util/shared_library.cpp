#include "util/shared_library.h"

#include <dlfcn.h>
#include <utility>

#include "util/error.h"

namespace levrano::util {
namespace {

std::string LoaderReason() {
    const char* reason = dlerror();
    return reason != nullptr ? reason : "unknown reason";
}

}  // namespace

SharedLibrary::SharedLibrary(std::string soname, std::string feature)
    : soname_(std::move(soname)), feature_(std::move(feature)) {
    // Never unloaded: decoders may leave worker threads or exit handlers in the library's code,
    // and a second file then costs no second run of its initialisers.
    handle_ = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle_ == nullptr) {
        throw LevranoError(
            ErrorNumber::Unsupported,
            feature_ + " support needs " + soname_ + ", which cannot be loaded: " + LoaderReason());
    }
}

SharedLibrary::~SharedLibrary() {
    dlclose(handle_);
}

void* SharedLibrary::FindSymbol(const char* name) const {
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr) {
        throw LevranoError(ErrorNumber::Unsupported, feature_ + " support needs " + soname_ +
                                                         " with " + name +
                                                         ", which it lacks: " + LoaderReason());
    }
    return symbol;
}

}  // namespace levrano::util
