// One module object per process, one interpreter per process.
//
// The create slot hands back the module object made the first time; the exec
// slot runs the import steps once. Functions are added by the exec slot, not
// through the definition's list of methods, so that a later create (after the
// module was dropped from sys.modules) does not rebind them.
#pragma once

#include "native_error.hpp"
#include "ref.hpp"

#include <cstdint>

namespace zorvik {

class SingleInit {
public:
    explicit constexpr SingleInit(const char* module_name) : name_(module_name) {}

    // Py_mod_create: refuse a second interpreter, else reuse the one module.
    PyObject* create(PyObject* module_spec);

    // Py_mod_exec: runs `steps(module)` the first time only. A failed run
    // forgets the module so that a later import starts afresh.
    template <class Steps>
    int exec(PyObject* module, Steps&& steps) noexcept {
        if (ready_) {
            if (module == module_) return 0;
            return refuse_reinit();
        }
        if (module_ != nullptr && module != module_) return refuse_reinit();
        bool ok = false;
        try {
            ok = warn_on_version_mismatch() && steps(module);
        } catch (...) {
            set_error_for_current_exception("internal error during import");
            ok = false;
        }
        if (!ok) {
            Py_CLEAR(module_);
            return -1;
        }
        ready_ = true;
        return 0;
    }

    const char* name() const noexcept { return name_; }

private:
    int refuse_reinit();
    bool warn_on_version_mismatch();

    const char* name_;
    PyObject* module_ = nullptr;  // owned for the life of the process
    bool ready_ = false;
    std::int64_t interpreter_ = -1;
};

// The module definition of a single-init module whose import runs `Steps`:
//   PyMODINIT_FUNC PyInit_X(void) { return SingleInitModule<guard, steps>::init(); }
template <SingleInit& Guard, bool (*Steps)(PyObject*)>
struct SingleInitModule {
    static PyObject* create(PyObject* module_spec, PyModuleDef*) { return Guard.create(module_spec); }
    static int exec(PyObject* module) { return Guard.exec(module, Steps); }

    static inline PyModuleDef_Slot slots[] = {
        {Py_mod_create, reinterpret_cast<void*>(create)},
        {Py_mod_exec, reinterpret_cast<void*>(exec)},
        {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
        {0, nullptr},
    };
    static inline PyModuleDef definition = {
        PyModuleDef_HEAD_INIT, Guard.name(), nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
    };

    static PyObject* init() { return PyModuleDef_Init(&definition); }
};

// `module.name = value`, as an import statement or assignment binds it.
inline void bind_attribute(PyObject* module, const char* name, const Ref& value) {
    check_status(PyModule_AddObjectRef(module, name, value.get()));
}

// The definition of the class itself (inline: both modules compile it).
inline PyObject* SingleInit::create(PyObject* module_spec) {
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return nullptr;
    if (interpreter_ == -1) {
        interpreter_ = id;
    } else if (interpreter_ != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (module_ != nullptr) return Py_NewRef(module_);
    PyObject* name = PyObject_GetAttrString(module_spec, "name");
    if (name == nullptr) return nullptr;
    module_ = PyModule_NewObject(name);
    Py_DECREF(name);
    return Py_XNewRef(module_);
}

inline int SingleInit::refuse_reinit() {
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 name_);
    return -1;
}

inline bool SingleInit::warn_on_version_mismatch() {
    const int major = static_cast<int>((Py_Version >> 24) & 0xff);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compiletime version %d.%d of module '%.100s' does not match "
                            "runtime version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, name_, major, minor) == 0;
}

}  // namespace zorvik
