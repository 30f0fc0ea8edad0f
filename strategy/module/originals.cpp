// The originals registry: which function object the import registered under
// each of the module's names, so that a native shortcut can tell whether the
// name still holds it.
#include "module/functions.hpp"

#include "frame/namespace.hpp"

#include <cstddef>
#include <string_view>

namespace zorvik {
namespace {

const PyMethodDef* registered = nullptr;  // the functions the import registered
PyObject* originals[kMaxFunctions];      // in their order, owned for the life of the process

// A name still_original is asked about: its interned key and the original,
// found once per literal (the cache is keyed by the literal's address, as
// name_key's is; a call asks about a few names, several times over).
struct Asked {
    const char* literal;
    PyObject* key;
    PyObject* original;
};

Asked asked_about(const char* name) {
    static Asked cache[16];  // constant-initialised: no guard
    static int used = 0;
    for (int i = 0; i < used; ++i)
        if (cache[i].literal == name) return cache[i];
    const Asked made{name, name_key(name), original_function(name)};
    if (used < 16) cache[used++] = made;
    return made;
}

}  // namespace

void keep_originals(PyObject* module, const PyMethodDef* functions) {
    for (std::size_t i = 0; i < kMaxFunctions && functions[i].ml_name != nullptr; ++i)
        originals[i] = getattr(module, functions[i].ml_name).release();
    registered = functions;
}

PyObject* original_function(const char* name) {
    if (registered == nullptr) return nullptr;
    for (std::size_t i = 0; i < kMaxFunctions && registered[i].ml_name != nullptr; ++i)
        if (std::string_view(registered[i].ml_name) == name) return originals[i];
    return nullptr;
}

bool still_original(const Ref& found, const char* name) {
    return found && found.get() == asked_about(name).original;
}

bool still_original(PyObject* module, const char* name) {
    const Asked asked = asked_about(name);
    Ref found = dict_entry(PyModule_GetDict(module), asked.key);
    return found && found.get() == asked.original;
}

}  // namespace zorvik
