#include "add_code_after_line.hpp"

#include "frame/namespace.hpp"
#include "file_lock.hpp"
#include "frame/objects.hpp"
#include "text_file.hpp"
#include "texts.hpp"

#include <new>

namespace zorvik::installer {
namespace {

const char* const parameters[] = {"file_path", "code_to_add", "target_line"};

// The page's lines with `code_to_add` after the first line holding
// `target_line`, or an empty Ref when no line holds it. The matching line
// gives up its line feed: `code_to_add` brings its own.
Ref insert_after_first_match(PyObject* lines, PyObject* code_to_add, PyObject* target_line) {
    Ref output = new_list();
    Ref line_feed = py_str("\n");
    bool found = false;
    Ref iterator = check(PyObject_GetIter(lines));
    while (Ref line = Ref::steal(PyIter_Next(iterator.get()))) {
        append_to(output, line);
        // The substring test is made for every line, also after the match.
        if (py_in(line, target_line) && !found) {
            if (truthy(call_method(line, "endswith", line_feed))) {
                Ref stripped = call_method(line, "rstrip", line_feed);
                check_status(PyList_SetItem(output.get(), PyList_GET_SIZE(output.get()) - 1,
                                            stripped.release()));
            }
            append_to(output, code_to_add);
            found = true;
        }
    }
    if (PyErr_Occurred()) throw PyError{};
    return found ? output : Ref{};
}

void add_or_report(PyObject* module, PyObject* file_path, PyObject* code_to_add,
                   PyObject* target_line) {
    // Held from the read to the rename or rewrite: a second installer reads
    // the page only once this one's text is in place.
    FileLock lock(file_path, FileLock::Kind::page);
    // The page is resolved once; what is written is the file read here.
    PageFile page(module, file_path);
    Ref lines = read_lines(page);
    Ref output = insert_after_first_match(lines.get(), code_to_add, target_line);
    if (!output) {
        print_object(module, check(PyUnicode_FromFormat(kNotFoundMessage, target_line)));
        return;
    }
    replace_lines(page, output.get());
}

}  // namespace

const Signature<3> add_code_after_line_signature{"add_code_after_line", parameters};

Ref add_code_after_line(PyObject* module, PyObject* const* args) {
    bool failed = false;
    try {
        add_or_report(module, args[0], args[1], args[2]);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        failed = true;
    } catch (const PyError&) {
        failed = true;
    }
    if (failed) {
        // The Exception family is reported; KeyboardInterrupt, SystemExit and
        // the like go on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyError{};
        Ref error = Ref::steal(PyErr_GetRaisedException());
        print_object(module, check(PyUnicode_FromFormat(kErrorMessage, error.get())));
    }
    return Ref::borrow(Py_None);
}

}  // namespace zorvik::installer
