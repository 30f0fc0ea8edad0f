#include "analysis/shared_generator.hpp"

#include "analysis/wheel_sift.hpp"
#include "frame/objects.hpp"

#include <initializer_list>

namespace zorvik {
namespace {

// The standard `random` objects, taken the first time a run asks for them.
struct Originals {
    PyObject* module = nullptr;        // the `random` module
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
bool originals_taken = false;

// Interned names, made once: lookups with them skip making and hashing a str.
struct Keys {
    PyObject* random = interned("random");
    PyObject* randint = interned("randint");
    PyObject* randrange = interned("randrange");
    PyObject* randbelow = interned("_randbelow");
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

void take_originals() {
    Ref module = Ref::steal(PyImport_ImportModule("random"));
    if (!module) return;
    Ref random_class = Ref::steal(PyObject_GetAttrString(module.get(), "Random"));
    if (!random_class || !PyType_Check(random_class.get())) return;
    auto* type = reinterpret_cast<PyTypeObject*>(random_class.get());
    PyObject* base = reinterpret_cast<PyObject*>(type->tp_base);
    const Keys& k = keys();
    Originals o;
    o.randint = class_entry(random_class.get(), k.randint);
    o.randrange = class_entry(random_class.get(), k.randrange);
    o.randbelow = class_entry(random_class.get(), k.randbelow);
    o.getrandbits = class_entry(base, k.getrandbits);
    o.getstate = class_entry(base, k.getstate);
    o.setstate = class_entry(base, k.setstate);
    for (PyObject* f : {o.randint, o.randrange, o.randbelow, o.getrandbits, o.getstate, o.setstate})
        if (f == nullptr) return;
    if (!PyObject_TypeCheck(o.getrandbits, &PyMethodDescr_Type)) return;
    for (PyObject* f : {o.randint, o.randrange, o.randbelow, o.getrandbits, o.getstate, o.setstate})
        Py_INCREF(f);  // kept for the life of the process
    o.module = module.release();
    o.random_class = random_class.release();
    o.base_class = Py_NewRef(base);
    o.usable = true;
    originals = o;
}

const Originals& the_originals() {
    if (!originals_taken) {
        originals_taken = true;
        try {
            take_originals();
        } catch (const PyError&) {
        }
        PyErr_Clear();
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

// Nor may they be replaced on random.Random or _random.Random. A type's
// version tag changes whenever the type or a base is modified, so once the
// classes have been looked at, an unchanged tag answers for them.
unsigned int verified_version = 0;

bool classes_keep_draw_path(const Originals& o) {
    auto* type = reinterpret_cast<PyTypeObject*>(o.random_class);
    const bool tagged = (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0 && type->tp_version_tag != 0;
    if (tagged && type->tp_version_tag == verified_version) return true;
    const Keys& k = keys();
    const bool kept = class_entry(o.random_class, k.randrange) == o.randrange &&
                      class_entry(o.random_class, k.randbelow) == o.randbelow &&
                      class_entry(o.random_class, k.getrandbits) == nullptr &&
                      class_entry(o.base_class, k.getrandbits) == o.getrandbits;
    if (kept && tagged) verified_version = type->tp_version_tag;
    return kept;
}

Ref six_bits() { return py_int(6); }

}  // namespace

PyObject* standard_generator(PyObject* module) {
    const Originals& o = the_originals();
    if (!o.usable) return nullptr;
    const Keys& k = keys();
    PyObject* random_module = entry(PyModule_GetDict(module), k.random);
    if (random_module != o.module || !PyModule_CheckExact(random_module)) return nullptr;
    PyObject* randint = entry(PyModule_GetDict(random_module), k.randint);
    if (randint == nullptr || !PyMethod_Check(randint) || PyMethod_GET_FUNCTION(randint) != o.randint)
        return nullptr;
    PyObject* generator = PyMethod_GET_SELF(randint);
    if (reinterpret_cast<PyObject*>(Py_TYPE(generator)) != o.random_class) return nullptr;
    if (!classes_keep_draw_path(o) || instance_overrides_draw_path(generator)) return nullptr;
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

WheelDraws::WheelDraws(PyObject* generator, long long hold_after) noexcept
    : generator_(generator), live_draws_left_(hold_after) {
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
        since_check_ += twister_.end() - twister_.begin();
        if (since_check_ >= kCheckEvery) {
            check_signals();  // holds afresh, numbers ready
        } else {
            twister_.refill();
        }
        return {twister_.begin(), twister_.end()};
    }
    if (++since_check_ >= kCheckEvery) check_signals();
    if (--live_draws_left_ < 0) {
        hold();
        return {twister_.begin(), twister_.end()};
    }
    live_number_ = static_cast<unsigned char>(live_draw());
    return {&live_number_, &live_number_ + 1};
}

int WheelDraws::live_draw() {
    for (;;) {
        const long r = getrandbits6(generator_, getrandbits_, getrandbits_descr_);
        if (r < 37) return static_cast<int>(r);
    }
}

void WheelDraws::hold() {
    Ref state = call(the_originals().getstate, generator_);
    Mt19937 mt;
    if (!PyTuple_Check(state.get()) || PyTuple_GET_SIZE(state.get()) != Mt19937::kWords + 1) {
        PyErr_SetString(PyExc_SystemError, "unexpected state of the random generator");
        throw PyError{};
    }
    for (int i = 0; i < Mt19937::kWords; ++i) {
        const unsigned long word = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(state.get(), i));
        if (word == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw PyError{};
        mt.words[i] = static_cast<std::uint32_t>(word);
    }
    const long index = PyLong_AsLong(PyTuple_GET_ITEM(state.get(), Mt19937::kWords));
    if (index == -1 && PyErr_Occurred()) throw PyError{};
    if (index < 0 || index > Mt19937::kWords) {
        PyErr_SetString(PyExc_SystemError, "unexpected state of the random generator");
        throw PyError{};
    }
    mt.index = static_cast<int>(index);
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

void WheelDraws::check_signals() {
    since_check_ = 0;
    const bool was_held = held_;
    release();
    check_status(PyErr_CheckSignals());
    // A signal handler may have drawn from the generator: carry on from the
    // live state.
    if (was_held) hold();
}

}  // namespace zorvik
