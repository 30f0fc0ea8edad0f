#include "analysis/shared_generator.hpp"

#include "analysis/wheel_sift.hpp"
#include "frame/objects.hpp"
#include "rules/wheel.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace zorvik {
namespace {

// The standard `random` objects, taken when first seen and verified then.
struct Originals {
    PyObject* random_class = nullptr;  // random.Random
    PyObject* base_class = nullptr;    // _random.Random
    PyObject* randint = nullptr;       // functions of random.Random
    PyObject* randrange = nullptr;
    PyObject* randbelow = nullptr;
    PyObject* getrandbits = nullptr;   // method descriptors of _random.Random
    PyObject* getstate = nullptr;
    PyObject* setstate = nullptr;
    bool usable = false;
};

Originals originals;
// random.Random's version tag when the objects last failed verification: while
// the class keeps it, they are not tried again.
unsigned int failed_version = 0;

// Interned names, made once: lookups with them skip making and hashing a str.
struct Keys {
    PyObject* random = interned("random");
    PyObject* randint = interned("randint");
    PyObject* randrange = interned("randrange");
    PyObject* randbelow = interned("_randbelow");
    PyObject* randbelow_with_getrandbits = interned("_randbelow_with_getrandbits");
    PyObject* getrandbits = interned("getrandbits");
    PyObject* getstate = interned("getstate");
    PyObject* setstate = interned("setstate");
    PyObject* gauss_next = interned("gauss_next");
};

const Keys& keys() {
    static const Keys made;
    return made;
}

// `dict[key]`, borrowed, or nullptr; never raises.
PyObject* entry(PyObject* dict, PyObject* key) {
    PyObject* found = PyDict_GetItemWithError(dict, key);
    if (found == nullptr) PyErr_Clear();
    return found;
}

// `type.__dict__[key]`, borrowed, or nullptr.
PyObject* class_entry(PyObject* type, PyObject* key) {
    Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type)));
    if (!dict) return nullptr;
    return entry(dict.get(), key);  // the type keeps it alive
}

// The type's version tag (0 when it cannot have one).
unsigned int version_tag(PyObject* type) {
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    if ((t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) == 0 && PyUnstable_Type_AssignVersionTag(t) == 0) return 0;
    return t->tp_version_tag;
}

// A C method of `type` named `name`, as the type itself defines it.
bool own_c_method(PyObject* descr, PyObject* type, const char* name) {
    if (descr == nullptr || !PyObject_TypeCheck(descr, &PyMethodDescr_Type)) return false;
    auto* method = reinterpret_cast<PyMethodDescrObject*>(descr);
    return reinterpret_cast<PyObject*>(PyDescr_TYPE(method)) == type && method->d_method != nullptr &&
           std::strcmp(method->d_method->ml_name, name) == 0;
}

// `state` as getstate() gives it, into `mt`; false when it has another shape.
bool read_state(PyObject* state, Mt19937& mt) {
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != Mt19937::kWords + 1) return false;
    for (int i = 0; i < Mt19937::kWords; ++i) {
        const unsigned long word = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(state, i));
        if (word == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw PyError{};
        mt.words[i] = static_cast<std::uint32_t>(word);
    }
    const long index = PyLong_AsLong(PyTuple_GET_ITEM(state, Mt19937::kWords));
    if (index == -1 && PyErr_Occurred()) throw PyError{};
    if (index < 0 || index > Mt19937::kWords) return false;
    mt.index = static_cast<int>(index);
    return true;
}

// randint(0, 36) through the class's own functions on a fresh instance gives
// the numbers and leaves the state that the C methods' Twister does.
bool draws_as_the_twister_does(const Originals& o) {
    Ref generator = check(PyObject_CallNoArgs(o.random_class));
    if (reinterpret_cast<PyObject*>(Py_TYPE(generator.get())) != o.random_class) return false;
    Mt19937 mt;
    if (!read_state(call(o.getstate, generator).get(), mt)) return false;
    HeldTwister twister;
    twister.start(mt);
    const unsigned char* next = twister.begin();
    for (int i = 0; i < 200; ++i) {
        if (next == twister.end()) {
            twister.refill();
            next = twister.begin();
        }
        Ref drawn = call(o.randint, generator, small_int(0), small_int(36));
        if (!PyLong_CheckExact(drawn.get()) || PyLong_AsLong(drawn.get()) != *next++) return false;
    }
    Mt19937 after;
    if (!read_state(call(o.getstate, generator).get(), after)) return false;
    const Mt19937& expected = twister.state(next);
    return after.index == expected.index && std::equal(after.words, after.words + Mt19937::kWords, expected.words);
}

// Takes random.Random and its base as they stand, and keeps them only if
// they are the standard library's: the three C methods are the base's own,
// `_randbelow` is `_randbelow_with_getrandbits`, and a fresh generator draws
// through `randint` exactly what the C methods' Twister gives.
void take_originals() {
    // From sys.modules when it is there: a draw path that fails the check is
    // checked again at every draw, and an import costs far more than a look.
    Ref module = Ref::steal(PyImport_GetModule(keys().random));
    if (!module) {
        if (PyErr_Occurred()) throw PyError{};
        module = check(PyImport_ImportModule("random"));
    }
    Ref random_class = check(PyObject_GetAttrString(module.get(), "Random"));
    if (!PyType_Check(random_class.get())) return;
    const unsigned int version = version_tag(random_class.get());
    if (version != 0 && version == failed_version) return;
    auto* type = reinterpret_cast<PyTypeObject*>(random_class.get());
    PyObject* base = reinterpret_cast<PyObject*>(type->tp_base);
    const Keys& k = keys();
    Originals o;
    o.random_class = random_class.get();
    o.base_class = base;
    o.randint = class_entry(random_class.get(), k.randint);
    o.randrange = class_entry(random_class.get(), k.randrange);
    o.randbelow = class_entry(random_class.get(), k.randbelow);
    o.getrandbits = class_entry(base, k.getrandbits);
    o.getstate = class_entry(base, k.getstate);
    o.setstate = class_entry(base, k.setstate);
    bool standard = base != nullptr && class_entry(random_class.get(), k.getrandbits) == nullptr &&
                    own_c_method(o.getrandbits, base, "getrandbits") &&
                    own_c_method(o.getstate, base, "getstate") && own_c_method(o.setstate, base, "setstate");
    for (PyObject* f : {o.randint, o.randrange, o.randbelow})
        standard = standard && f != nullptr && PyFunction_Check(f);
    standard = standard && o.randbelow == class_entry(random_class.get(), k.randbelow_with_getrandbits);
    // Strong references while the check below runs Python code.
    Ref held[] = {Ref::borrow(base), Ref::borrow(o.randint), Ref::borrow(o.randrange), Ref::borrow(o.randbelow),
                  Ref::borrow(o.getrandbits), Ref::borrow(o.getstate), Ref::borrow(o.setstate)};
    standard = standard && draws_as_the_twister_does(o);
    // The check may itself have changed the class: its version tag says it has
    // not (a change to the class or its base gives it a new tag, never an old one).
    standard = standard && version != 0 && version_tag(random_class.get()) == version;
    if (!standard) {
        failed_version = version;
        return;
    }
    for (Ref& r : held) r.release();  // kept for the life of the process
    o.random_class = random_class.release();
    o.usable = true;
    originals = o;
}

// An ordinary exception from the check (a replaced function that raises)
// only means the objects are not the standard ones; anything else, such as
// KeyboardInterrupt from a signal handler that ran meanwhile, passes on.
const Originals& the_originals() {
    if (!originals.usable) {
        try {
            take_originals();
        } catch (const PyError&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            PyErr_Clear();
        }
    }
    return originals;
}

// random.randint is a bound method, so what it finds through its instance
// is `randrange`, `_randbelow` and `getrandbits`: none of them may be set on
// the instance itself. A standard instance holds `gauss_next` alone.
bool instance_overrides_draw_path(PyObject* generator) {
    Ref dict = Ref::steal(PyObject_GenericGetDict(generator, nullptr));
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    const Keys& k = keys();
    if (PyDict_GET_SIZE(dict.get()) == 1 && entry(dict.get(), k.gauss_next) != nullptr) return false;
    for (PyObject* name : {k.randrange, k.randbelow, k.getrandbits})
        if (entry(dict.get(), name) != nullptr) return true;
    return false;
}

// Nor may they be replaced on random.Random or _random.Random since. A type's
// version tag changes whenever the type or a base is modified, so once the
// classes have been looked at, an unchanged tag answers for them.
unsigned int verified_version = 0;

bool classes_keep_draw_path(const Originals& o) {
    const unsigned int version = version_tag(o.random_class);
    if (version != 0 && version == verified_version) return true;
    const Keys& k = keys();
    const bool kept = class_entry(o.random_class, k.randrange) == o.randrange &&
                      class_entry(o.random_class, k.randbelow) == o.randbelow &&
                      class_entry(o.random_class, k.getrandbits) == nullptr &&
                      class_entry(o.base_class, k.getrandbits) == o.getrandbits;
    if (kept) verified_version = version;
    return kept;
}

Ref six_bits() { return py_int(6); }

}  // namespace

Ref standard_generator(PyObject* module) {
    const Originals& o = the_originals();
    if (!o.usable) return Ref();
    const Keys& k = keys();
    PyObject* random_module = entry(PyModule_GetDict(module), k.random);
    if (random_module == nullptr || !PyModule_CheckExact(random_module)) return Ref();
    PyObject* randint = entry(PyModule_GetDict(random_module), k.randint);
    if (randint == nullptr || !PyMethod_Check(randint) || PyMethod_GET_FUNCTION(randint) != o.randint)
        return Ref();
    Ref generator = Ref::borrow(PyMethod_GET_SELF(randint));
    if (reinterpret_cast<PyObject*>(Py_TYPE(generator.get())) != o.random_class) return Ref();
    if (!classes_keep_draw_path(o) || instance_overrides_draw_path(generator.get())) return Ref();
    return generator;
}

void Mt19937::regenerate() noexcept {
    constexpr int kShift = 397;
    constexpr std::uint32_t kMatrix = 0x9908b0dfU, kUpper = 0x80000000U, kLower = 0x7fffffffU;
    auto twist = [&](int at, int next, int far) {
        const std::uint32_t y = (words[at] & kUpper) | (words[next] & kLower);
        words[at] = words[far] ^ (y >> 1) ^ ((y & 1U) ? kMatrix : 0U);
    };
    int k = 0;
    for (; k < kWords - kShift; ++k) twist(k, k + 1, k + kShift);
    for (; k < kWords - 1; ++k) twist(k, k + 1, k + kShift - kWords);
    twist(kWords - 1, 0, kShift - 1);
    index = 0;
}

void HeldTwister::start(const Mt19937& state) noexcept {
    mt_ = state;
    sift(mt_.index);
    // A block used up to its end is regenerated here rather than at the first
    // draw; the state reported once that draw is made is the same.
    if (count_ == 0) refill();
}

namespace {

// The wheel number a word gives, 37 or more for one randint rejects.
unsigned char six_top_bits(std::uint32_t word) noexcept {
    return static_cast<unsigned char>(Mt19937::temper(word) >> 26);
}

}  // namespace

void HeldTwister::sift(int from) noexcept {
    // The six top bits of every word in a plain pass (it vectorises), then the
    // ones randint keeps, moved to the front.
    first_ = from;
    unsigned char draws[Mt19937::kWords];
    const int count = Mt19937::kWords - from;
    for (int i = 0; i < count; ++i) draws[i] = six_top_bits(mt_.words[from + i]);
    count_ = keep_wheel_numbers(draws, count, numbers_);
}

const Mt19937& HeldTwister::state(const unsigned char* reached) noexcept {
    // Just past the word of the last number drawn, found again by counting.
    int taken = static_cast<int>(reached - numbers_);
    int index = first_;
    while (taken > 0) taken -= six_top_bits(mt_.words[index++]) < 37;
    mt_.index = index;
    return mt_;
}

void HeldTwister::refill() noexcept {
    do {
        mt_.regenerate();
        sift(0);
    } while (count_ == 0);
}

namespace {

// getrandbits(6) on `generator`, through the C function when we have it.
long getrandbits6(PyObject* generator, PyCFunction direct, PyObject* descr) {
    static PyObject* const six = six_bits().release();
    Ref bits = direct != nullptr ? check(direct(generator, six)) : call(descr, generator, six);
    PyObject* answer = bits.get();
    if (PyLong_CheckExact(answer) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(answer)))
        return static_cast<long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(answer)));
    const long value = PyLong_AsLong(answer);
    if (value == -1 && PyErr_Occurred()) throw PyError{};
    return value;
}

PyCFunction one_argument_function(PyObject* descr) {
    const PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(descr)->d_method;
    return def != nullptr && (def->ml_flags & ~METH_COEXIST) == METH_O ? def->ml_meth : nullptr;
}

}  // namespace

int live_wheel_number(PyObject* generator) {
    PyObject* descr = the_originals().getrandbits;
    PyCFunction direct = one_argument_function(descr);
    for (;;) {
        const long r = getrandbits6(generator, direct, descr);
        if (r < 37) return static_cast<int>(r);
    }
}

WheelDraws::WheelDraws(Ref generator, long long hold_after, const NativeGround& ground)
    : generator_(std::move(generator)), ground_(ground), live_draws_left_(hold_after) {
    getrandbits_descr_ = the_originals().getrandbits;
    getrandbits_ = one_argument_function(getrandbits_descr_);
}

WheelDraws::~WheelDraws() {
    if (!held_) return;
    // Leaving by an exception: still hand the generator its state.
    PyObject* pending = PyErr_GetRaisedException();
    try {
        release();
    } catch (const PyError&) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
}

NumberSpan WheelDraws::more(const unsigned char* reached) {
    reached_ = reached;
    if (held_) {
        if (CheckPoints::due(twister_.end() - twister_.begin())) {
            check_point();  // holds afresh, numbers ready
        } else {
            twister_.refill();
        }
        return {twister_.begin(), twister_.end()};
    }
    if (CheckPoints::due(kLiveDrawUnits)) check_point();
    if (--live_draws_left_ < 0) {
        hold();
        return {twister_.begin(), twister_.end()};
    }
    live_number_ = static_cast<unsigned char>(live_draw());
    return {&live_number_, &live_number_ + 1};
}

int WheelDraws::live_draw() {
    for (;;) {
        const long r = getrandbits6(generator_.get(), getrandbits_, getrandbits_descr_);
        if (r < 37) return static_cast<int>(r);
    }
}

void WheelDraws::hold() {
    Ref state = call(the_originals().getstate, generator_);
    Mt19937 mt;
    if (!read_state(state.get(), mt)) {
        PyErr_SetString(PyExc_SystemError, "unexpected state of the random generator");
        throw PyError{};
    }
    twister_.start(mt);
    reached_ = twister_.begin();
    held_ = true;
}

void WheelDraws::release() {
    if (!held_) return;
    held_ = false;
    const Mt19937& mt = twister_.state(reached_);
    Ref state = check(PyTuple_New(Mt19937::kWords + 1));
    for (int i = 0; i < Mt19937::kWords; ++i)
        PyTuple_SET_ITEM(state.get(), i, check(PyLong_FromUnsignedLong(mt.words[i])).release());
    PyTuple_SET_ITEM(state.get(), Mt19937::kWords, py_int(mt.index).release());
    call(the_originals().setstate, generator_, state);
}

void WheelDraws::check_point() {
    const bool was_held = held_;
    release();
    CheckPoints::pass();
    // Anything may have changed: the namespace, the classes, the generator's
    // state. Go on natively only with the very generator held so far.
    Ref now = ground_.generator(ground_.module);
    if (ground_.more_runs != nullptr && more_runs_) more_runs_ = ground_.more_runs(ground_.module);
    if (now.get() != generator_.get()) {
        more_runs_ = false;
        generator_ = Ref();  // may run finalizers; the run trusts nothing from here on
        throw DrawsHandedOver{};
    }
    if (was_held) hold();
}

}  // namespace zorvik
