#include "analysis/draw_path.hpp"

#include "frame/objects.hpp"

#include <cstring>
#include <initializer_list>

namespace zorvik {
namespace {

// A function of random.Random as it was taken, and what a call of it reads
// from the function object. Each object is held, so that its address cannot
// be taken by a replacement once the original is dropped.
struct Function {
    Ref object;
    Ref code;
    Ref defaults;  // may be none
    Ref kwdefaults;

    bool kept() const noexcept {
        PyObject* f = object.get();
        return PyFunction_GET_CODE(f) == code.get() && PyFunction_GET_DEFAULTS(f) == defaults.get() &&
               PyFunction_GET_KW_DEFAULTS(f) == kwdefaults.get();
    }
};

// The standard draw path, taken at import.
struct DrawPath {
    Ref random_class;  // random.Random
    Ref base_class;    // _random.Random
    Ref globals;       // random's namespace, the globals of the functions below
    Function randint, randrange, randbelow;
    Ref index;         // random._index, which randrange calls
    Ref getrandbits, getstate, setstate;  // method descriptors of _random.Random
    Ref six;
    GeneratorMethods methods;
    // random.Random's version tag when its dicts and MRO were last found as
    // taken. A change to the class or a base gives it a new tag, never an old one.
    unsigned int verified_version = 0;
};

// Never destroyed: its references outlive the interpreter's objects.
DrawPath* taken = nullptr;

// Interned names, made at import.
struct Keys {
    PyObject* random;
    PyObject* randint;
    PyObject* randrange;
    PyObject* randbelow;
    PyObject* randbelow_with_getrandbits;
    PyObject* getrandbits;
    PyObject* getstate;
    PyObject* setstate;
    PyObject* index;
    PyObject* gauss_next;
    PyObject* random_class;
};
Keys keys;

// True when a lookup in `dict` with an exact str key runs no Python code: its
// keys are all exact str, so none has an `__eq__` of its own.
bool scan_plain_keys(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

// Namespaces found to hold plain keys, watched since, so that they need not
// be scanned at every check (a scan of random's namespace costs about as much
// as a short run). A dict is forgotten as soon as it gains a key that is not
// an exact str, is cloned into, cleared or freed.
class PlainNamespaces {
public:
    void start() noexcept {
        watcher_ = PyDict_AddWatcher(on_event);
        if (watcher_ < 0) PyErr_Clear();  // none left: every check scans
    }

    bool plain(PyObject* dict) noexcept {
        for (PyObject* known : known_)
            if (known == dict) return true;
        if (!scan_plain_keys(dict)) return false;
        remember(dict);
        return true;
    }

    // `dict` watched for good, and a flag that any change to it clears: what
    // a check found in it holds while the flag does.
    void pin(PyObject* dict) noexcept {
        if (watcher_ < 0) return;
        if (PyDict_Watch(watcher_, dict) < 0) {
            PyErr_Clear();
            return;
        }
        pinned_ = dict;
    }
    bool pinned_unchanged() const noexcept { return pinned_unchanged_; }
    void pinned_checked() noexcept { pinned_unchanged_ = pinned_ != nullptr; }

private:
    static constexpr int kKept = 8;

    void remember(PyObject* dict) noexcept {
        if (watcher_ < 0) return;
        PyObject*& slot = known_[next_];
        next_ = (next_ + 1) % kKept;
        if (slot != nullptr && slot != pinned_) PyDict_Unwatch(watcher_, slot);
        if (PyDict_Watch(watcher_, dict) < 0) {
            PyErr_Clear();
            slot = nullptr;
            return;
        }
        slot = dict;
    }

    static int on_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept;

    int watcher_ = -1;
    int next_ = 0;
    PyObject* known_[kKept] = {};  // borrowed: forgotten before they are freed
    PyObject* pinned_ = nullptr;   // held by the draw path
    bool pinned_unchanged_ = false;
};

PlainNamespaces plain_namespaces;

int PlainNamespaces::on_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept {
    if (dict == plain_namespaces.pinned_) plain_namespaces.pinned_unchanged_ = false;
    if (event == PyDict_EVENT_MODIFIED || event == PyDict_EVENT_DELETED) return 0;  // its keys stay
    if (event == PyDict_EVENT_ADDED && key != nullptr && PyUnicode_CheckExact(key)) return 0;
    for (PyObject*& known : plain_namespaces.known_)
        if (known == dict) known = nullptr;
    return 0;
}

bool plain_keys(PyObject* dict) noexcept { return plain_namespaces.plain(dict); }

// `dict[key]` for an exact str key in a dict of plain keys: runs no Python
// code and cannot fail.
Ref entry(PyObject* dict, PyObject* key) noexcept { return Ref::borrow(PyDict_GetItemWithError(dict, key)); }

// `type.__dict__[key]`; a class dict holds exact str keys alone (setattr on a
// class makes a str subclass an exact str).
Ref class_entry(PyObject* type, PyObject* key) {
    Ref dict = check(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type)));
    return entry(dict.get(), key);
}

// The type's version tag (0 when it cannot have one).
unsigned int version_tag(PyObject* type) noexcept {
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    if ((t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) == 0 && PyUnstable_Type_AssignVersionTag(t) == 0) return 0;
    return t->tp_version_tag;
}

// A C method of `type` named `name`, as the type itself defines it.
bool own_c_method(const Ref& descr, PyObject* type, const char* name) noexcept {
    if (!descr || !PyObject_TypeCheck(descr.get(), &PyMethodDescr_Type)) return false;
    auto* method = reinterpret_cast<PyMethodDescrObject*>(descr.get());
    return reinterpret_cast<PyObject*>(PyDescr_TYPE(method)) == type && method->d_method != nullptr &&
           std::strcmp(method->d_method->ml_name, name) == 0;
}

// `text` equals the str `value`.
bool str_is(PyObject* value, PyObject* text) {
    if (value == nullptr || !PyUnicode_Check(value)) return false;
    const int order = PyUnicode_Compare(value, text);
    if (order == -1 && PyErr_Occurred()) throw PyError{};
    return order == 0;
}

// A plain function defined in the body of random.Random, in random's source
// file: its code's qualified name is `Random.<name>` and its file random's
// own, its globals random's namespace, no closure, no keyword defaults, and
// the defaults the standard library gives it (randrange's `stop=None,
// step=_ONE`, the others none).
bool take_function(const Ref& object, const char* name, PyObject* globals, Function& into) {
    if (!object || !PyFunction_Check(object.get())) return false;
    PyObject* f = object.get();
    if (PyFunction_GET_GLOBALS(f) != globals || PyFunction_GET_CLOSURE(f) != nullptr ||
        PyFunction_GET_KW_DEFAULTS(f) != nullptr)
        return false;
    PyObject* code = PyFunction_GET_CODE(f);
    Ref qualname = check(PyObject_GetAttrString(code, "co_qualname"));
    Ref filename = check(PyObject_GetAttrString(code, "co_filename"));
    Ref expected = check(PyUnicode_FromFormat("Random.%s", name));
    Ref random_file = Ref::borrow(PyDict_GetItemWithError(globals, interned("__file__")));
    if (!str_is(qualname.get(), expected.get()) || !random_file || !str_is(filename.get(), random_file.get()))
        return false;
    PyObject* defaults = PyFunction_GET_DEFAULTS(f);
    if (std::strcmp(name, "randrange") == 0) {
        Ref one = Ref::borrow(PyDict_GetItemWithError(globals, interned("_ONE")));
        const bool standard = defaults != nullptr && PyTuple_CheckExact(defaults) && PyTuple_GET_SIZE(defaults) == 2 &&
                              PyTuple_GET_ITEM(defaults, 0) == Py_None && one && PyTuple_GET_ITEM(defaults, 1) == one.get() &&
                              PyLong_CheckExact(one.get()) && PyLong_AsLong(one.get()) == 1;
        if (!standard) return false;
    } else if (defaults != nullptr) {
        return false;
    }
    into = {object, Ref::borrow(code), Ref::borrow(defaults), Ref()};
    return true;
}

// `operator.index`, the C function of the `_operator` module.
bool is_operator_index(const Ref& f) {
    if (!f || !PyCFunction_Check(f.get())) return false;
    PyObject* self = PyCFunction_GET_SELF(f.get());
    if (self == nullptr || !PyModule_Check(self) ||
        std::strcmp(reinterpret_cast<PyCFunctionObject*>(f.get())->m_ml->ml_name, "index") != 0)
        return false;
    const char* module_name = PyModule_GetName(self);
    if (module_name == nullptr) {  // a module without a name is not _operator
        PyErr_Clear();
        return false;
    }
    return std::strcmp(module_name, "_operator") == 0;
}

void make_keys() {
    keys = {interned("random"),   interned("randint"),  interned("randrange"),
            interned("_randbelow"), interned("_randbelow_with_getrandbits"), interned("getrandbits"),
            interned("getstate"), interned("setstate"), interned("_index"),
            interned("gauss_next"), interned("Random")};
}

// random.Random's MRO is (Random, _random.Random, object).
bool mro_kept(const DrawPath& p) noexcept {
    PyObject* mro = reinterpret_cast<PyTypeObject*>(p.random_class.get())->tp_mro;
    return mro != nullptr && PyTuple_GET_SIZE(mro) == 3 && PyTuple_GET_ITEM(mro, 0) == p.random_class.get() &&
           PyTuple_GET_ITEM(mro, 1) == p.base_class.get() &&
           PyTuple_GET_ITEM(mro, 2) == reinterpret_cast<PyObject*>(&PyBaseObject_Type);
}

// What an attribute lookup on an instance finds through the classes: the
// taken functions on random.Random, getrandbits on its base alone.
bool classes_kept(DrawPath& p) {
    const unsigned int version = version_tag(p.random_class.get());
    if (version != 0 && version == p.verified_version) return true;
    PyObject* cls = p.random_class.get();
    const bool kept = mro_kept(p) && class_entry(cls, keys.randrange).get() == p.randrange.object.get() &&
                      class_entry(cls, keys.randbelow).get() == p.randbelow.object.get() &&
                      !class_entry(cls, keys.getrandbits) &&
                      class_entry(p.base_class.get(), keys.getrandbits).get() == p.getrandbits.get();
    if (kept) p.verified_version = version;
    return kept;
}

// randint finds `randrange`, randrange `_randbelow` and that `getrandbits`
// through the instance: none of them may be in its dict. A standard instance
// holds `gauss_next` alone.
bool instance_keeps_path(PyObject* generator) {
    Ref dict = check(PyObject_GenericGetDict(generator, nullptr));
    if (PyDict_GET_SIZE(dict.get()) == 1 && entry(dict.get(), keys.gauss_next)) return true;
    if (!scan_plain_keys(dict.get())) return false;
    for (PyObject* name : {keys.randrange, keys.randbelow, keys.getrandbits})
        if (entry(dict.get(), name)) return false;
    return true;
}

}  // namespace

bool take_draw_path(PyObject* random_module) {
    make_keys();
    plain_namespaces.start();
    if (!PyModule_CheckExact(random_module)) return false;
    DrawPath p;
    p.globals = Ref::borrow(PyModule_GetDict(random_module));
    if (!plain_keys(p.globals.get())) return false;
    p.random_class = entry(p.globals.get(), keys.random_class);
    if (!p.random_class || !PyType_Check(p.random_class.get())) return false;
    PyObject* cls = p.random_class.get();
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (type->tp_base == nullptr || std::strcmp(type->tp_base->tp_name, "_random.Random") != 0) return false;
    p.base_class = Ref::borrow(reinterpret_cast<PyObject*>(type->tp_base));
    PyObject* base = p.base_class.get();
    p.getrandbits = class_entry(base, keys.getrandbits);
    p.getstate = class_entry(base, keys.getstate);
    p.setstate = class_entry(base, keys.setstate);
    if (!own_c_method(p.getrandbits, base, "getrandbits") || !own_c_method(p.getstate, base, "getstate") ||
        !own_c_method(p.setstate, base, "setstate"))
        return false;
    Ref randbelow = class_entry(cls, keys.randbelow);
    if (randbelow.get() != class_entry(cls, keys.randbelow_with_getrandbits).get()) return false;
    PyObject* globals = p.globals.get();
    if (!take_function(class_entry(cls, keys.randint), "randint", globals, p.randint) ||
        !take_function(class_entry(cls, keys.randrange), "randrange", globals, p.randrange) ||
        !take_function(randbelow, "_randbelow_with_getrandbits", globals, p.randbelow))
        return false;
    p.index = entry(p.globals.get(), keys.index);
    if (!is_operator_index(p.index) || !mro_kept(p) || type->tp_getattro != PyObject_GenericGetAttr) return false;
    p.six = check(PyLong_FromLong(6));
    const PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(p.getrandbits.get())->d_method;
    const PyCFunction direct = (def->ml_flags & ~METH_COEXIST) == METH_O ? def->ml_meth : nullptr;
    p.methods = {p.getrandbits.get(), p.getstate.get(), p.setstate.get(), direct, p.six.get()};
    p.verified_version = version_tag(cls);
    if (p.verified_version == 0) return false;
    taken = new DrawPath(std::move(p));  // held for the life of the process
    plain_namespaces.pin(taken->globals.get());
    return true;
}

Ref standard_generator(PyObject* module) {
    if (taken == nullptr) return Ref();
    DrawPath& p = *taken;
    // Everything is held while the check runs, though no Python code runs in
    // it: each lookup below is in a dict of plain keys.
    Ref names = Ref::borrow(PyModule_GetDict(module));
    if (!plain_keys(names.get())) return Ref();
    Ref random_module = entry(names.get(), keys.random);
    if (!random_module || !PyModule_CheckExact(random_module.get())) return Ref();
    Ref random_names = Ref::borrow(PyModule_GetDict(random_module.get()));
    if (!plain_keys(random_names.get())) return Ref();
    Ref randint = entry(random_names.get(), keys.randint);
    if (!randint || !PyMethod_Check(randint.get()) || PyMethod_GET_FUNCTION(randint.get()) != p.randint.object.get())
        return Ref();
    Ref generator = Ref::borrow(PyMethod_GET_SELF(randint.get()));
    PyTypeObject* type = Py_TYPE(generator.get());
    if (reinterpret_cast<PyObject*>(type) != p.random_class.get() || type->tp_getattro != PyObject_GenericGetAttr)
        return Ref();
    if (!p.randint.kept() || !p.randrange.kept() || !p.randbelow.kept()) return Ref();
    // random's namespace, as the functions read it: looked at again only once
    // it has changed.
    if (!plain_namespaces.pinned_unchanged()) {
        if (p.globals.get() != random_names.get() && !plain_keys(p.globals.get())) return Ref();
        if (entry(p.globals.get(), keys.index).get() != p.index.get()) return Ref();
        plain_namespaces.pinned_checked();
    }
    if (!classes_kept(p) || !instance_keeps_path(generator.get())) return Ref();
    return generator;
}

const GeneratorMethods& generator_methods() noexcept {
    static const GeneratorMethods none;
    return taken != nullptr ? taken->methods : none;
}

}  // namespace zorvik
