// Whether `random.randint(0, 36)`, as the module's namespace resolves it now,
// is the standard library's: the path Python takes from that expression down
// to the generator's C method `getrandbits`, object by object, exactly as the
// import found it.
//
// Native draws stand in for that path only while it is unchanged. A change
// anywhere on it (a function's code, defaults or keyword defaults, a global
// they read, the class's attribute lookup, its MRO, an entry of the instance's
// dict, `random` or its `randint` in the namespace) sends draws through Python.
// Equal outputs never make a replacement "the original".
#pragma once

#include "frame/ref.hpp"

namespace zorvik {

// Takes the draw path of `random` (the module the import bound) as the
// standard one, when its objects are the standard library's own: the class
// functions defined in `random` itself, `_index` the C `operator.index`, and
// the base class's C methods. Runs no Python code. False (and no native draws
// for the life of the process) when they are not.
bool take_draw_path(PyObject* random_module);

// The generator behind `random.randint` in `module`'s namespace while the
// path down to it is the one taken at import; otherwise none. Runs no Python
// code: a dict that a lookup could run a key's `__eq__` in (one holding a key
// that is not an exact str) already means none, since Python would run that
// code at every draw.
Ref standard_generator(PyObject* module);

// The C methods of the generator's base class (borrowed, held for the life
// of the process), valid once take_draw_path has succeeded.
struct GeneratorMethods {
    PyObject* getrandbits = nullptr;
    PyObject* getstate = nullptr;
    PyObject* setstate = nullptr;
    PyCFunction getrandbits_direct = nullptr;  // its C function, when it takes its one argument directly
    PyObject* six = nullptr;                   // the int 6, getrandbits' argument for a wheel number
};
const GeneratorMethods& generator_methods() noexcept;

}  // namespace zorvik
