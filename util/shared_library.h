#pragma once

#include <bit>
#include <string>

namespace levrano::util {

/// A shared library loaded at run time for the one task that needs it, so that programs which
/// never open such a file do not pay its loading and static initialisers at start-up.
/// `soname` is the name the library was linked under ("libheif.so.1"); `feature` names what
/// needs it in the messages ("HEIF"). The library stays mapped once loaded (a later load is a
/// reference count), as a linked library would.
class SharedLibrary {
  public:
    /// Throws LevranoError(Unsupported): "<feature> support needs <soname>, which cannot be
    /// loaded: <the loader's reason>".
    SharedLibrary(std::string soname, std::string feature);
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    /// The function `name` of type `Function`; throws LevranoError(Unsupported) naming the
    /// library and the function when the library lacks it. Use LEVRANO_LIBRARY_FUNCTION so that
    /// the type comes from the library's own declaration of the same name.
    template <class Function>
    Function* Find(const char* name) const {
        return std::bit_cast<Function*>(FindSymbol(name));
    }

  private:
    [[nodiscard]] void* FindSymbol(const char* name) const;

    void* handle_ = nullptr;
    std::string soname_;
    std::string feature_;
};

}  // namespace levrano::util

/// The function `name` from `library`, typed by the declaration of `name` in the library's header
/// (the compiler checks every call; the header's declaration is never linked).
#define LEVRANO_LIBRARY_FUNCTION(library, name) (library).Find<decltype(name)>(#name)
