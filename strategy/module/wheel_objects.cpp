// The wheel's Python objects, built once from the number sets of rules/wheel.hpp.
#include "module/wheel_objects.hpp"

#include "frame/objects.hpp"

#include <vector>

namespace zorvik {
namespace {

// Builds the wheel's Python objects into one shared struct, which `wheel()` hands out by
// reference. `build_wheel_objects` must run before a reader uses it. Inside the builder the small
// ints come first, because the tuples and dicts made later take their numbers from them through
// `small_int`.
WheelObjects objects;
bool built = false;

PyObject* tuple_of(const std::vector<int>& numbers) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(numbers.size())));
    // PyTuple_SET_ITEM steals a reference, so each cached int gets a new one and the cache keeps
    // its own.
    for (std::size_t i = 0; i < numbers.size(); ++i)
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), Py_NewRef(small_int(numbers[i])));
    return t.release();
}

template <class Keep>
std::vector<int> numbers_where(Keep keep) {
    std::vector<int> kept;
    // Starting at 1 keeps zero out of the even numbers, though 0 % 2 == 0 would pass that test.
    for (int n = 1; n <= 36; ++n)
        if (keep(n)) kept.push_back(n);
    return kept;
}

PyObject* frozenset_of(const std::array<int, 18>& numbers) {
    // The Ref owns the temporary tuple and drops it once the frozenset holds its numbers.
    Ref t = Ref::steal(tuple_of(std::vector<int>(numbers.begin(), numbers.end())));
    return check(PyFrozenSet_New(t.get())).release();
}

}  // namespace

const WheelObjects& wheel() { return objects; }

void build_wheel_objects() {
    if (built) return;
    for (int n = 0; n <= 36; ++n) objects.small_ints[n] = py_int(n).release();
    for (int o = 0; o < kOptionCount; ++o) objects.option_names[o] = interned(kOptionNames[o]);
    objects.red_set = frozenset_of(kRedNumbers);
    objects.black_set = frozenset_of(kBlackNumbers);

    auto in = [](const std::array<int, 18>& set) {
        // Captures the caller's array by reference, so that array must outlive the returned test.
        return [&set](int n) {
            for (int m : set)
                if (m == n) return true;
            return false;
        };
    };
    objects.winning_even[kRed] = tuple_of(numbers_where(in(kRedNumbers)));
    objects.winning_even[kBlack] = tuple_of(numbers_where(in(kBlackNumbers)));
    objects.winning_even[kEven] = tuple_of(numbers_where([](int n) { return n % 2 == 0; }));
    objects.winning_even[kOdd] = tuple_of(numbers_where([](int n) { return n % 2 == 1; }));
    objects.winning_even[kHigh] = tuple_of(numbers_where([](int n) { return n >= 19; }));
    objects.winning_even[kLow] = tuple_of(numbers_where(is_low));

    Ref by_number = check(PyDict_New());
    Ref by_column = check(PyDict_New());
    objects.column_numbers[0] = nullptr;
    for (int c = 1; c <= 3; ++c) {
        objects.column_numbers[c] = tuple_of(numbers_where([c](int n) { return column_of(n) == c; }));
        // The dict takes its own references, so it shares this tuple with `column_numbers`.
        check_status(PyDict_SetItem(by_column.get(), small_int(c), objects.column_numbers[c]));
    }
    for (int n = 1; n <= 36; ++n)
        check_status(PyDict_SetItem(by_number.get(), small_int(n), small_int(column_of(n))));
    objects.number_to_column = by_number.release();
    objects.column_to_numbers = by_column.release();
    objects.first_three = check(PySlice_New(nullptr, small_int(3), nullptr)).release();
    built = true;
}

}  // namespace zorvik
