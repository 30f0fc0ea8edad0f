#include "text_file.hpp"

#include "frame/namespace.hpp"
#include "frame/objects.hpp"

namespace zorvik::installer {
namespace {

// Runs `cleanup` while the current Python exception is in flight and puts that
// exception back afterwards; a failure of the cleanup itself is dropped.
template <class Cleanup>
void cleanup_keeping_error(Cleanup&& cleanup) noexcept {
    PyObject* error = PyErr_GetRaisedException();
    try {
        cleanup();
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_SetRaisedException(error);
}

// `with file: body()`: the file is closed whether or not the body fails. When
// both fail, the error of close wins and carries the body's as its context,
// as in Python.
template <class Body>
void with_file(const Ref& file, Body&& body) {
    try {
        body();
    } catch (const PyError&) {
        PyObject* body_error = PyErr_GetRaisedException();
        PyObject* closed = PyObject_CallMethod(file.get(), "close", nullptr);
        if (closed == nullptr) {
            PyObject* close_error = PyErr_GetRaisedException();
            PyException_SetContext(close_error, body_error);  // steals body_error
            PyErr_SetRaisedException(close_error);
        } else {
            Py_DECREF(closed);
            PyErr_SetRaisedException(body_error);
        }
        throw;
    }
    call_method(file, "close");
}

Ref open_file(PyObject* module, PyObject* path_or_fd, const char* mode) {
    return call(global(module, "open"), path_or_fd, py_str(mode));
}

Ref read_with(PyObject* module, PyObject* path, const char* method) {
    Ref file = open_file(module, path, "r");
    Ref content;
    with_file(file, [&] { content = call_method(file, method); });
    return content;
}

// Opening the page for appending asks the system the same question as
// opening it for writing ("may this file be written in place?") without
// emptying it, so a read-only page fails here with the very error the plain
// rewrite would have raised.
void refuse_unwritable_page(PyObject* module, PyObject* path) {
    Ref probe = open_file(module, path, "ab");
    call_method(probe, "close");
}

}  // namespace

Ref read_lines(PyObject* module, PyObject* path) { return read_with(module, path, "readlines"); }

Ref read_text(PyObject* module, PyObject* path) { return read_with(module, path, "read"); }

void replace_lines(PyObject* module, PyObject* path, PyObject* lines) {
    refuse_unwritable_page(module, path);

    Ref os = global(module, "os");
    Ref os_path = getattr(os, "path");
    // Replace the file a symbolic link points to, not the link itself.
    Ref page = call_method(os, "fsdecode", call_method(os_path, "realpath", path));
    Ref directory = call_method(os_path, "dirname", page);
    Ref prefix = check(PyUnicode_FromFormat(".%S.", call_method(os_path, "basename", page).get()));
    Ref permission_bits =
        check(PyNumber_And(getattr(call_method(os, "stat", page), "st_mode").get(),
                           py_int(07777).get()));

    // mkstemp makes the file exclusively, readable by its owner only, and
    // opens it in binary mode on every platform (text translation is left to
    // open() below).
    Ref tempfile = check(PyImport_ImportModule("tempfile"));
    Ref made = call_method(tempfile, "mkstemp", py_str(".tmp"), prefix, directory);
    Ref descriptor = Ref::borrow(PyTuple_GetItem(made.get(), 0));
    Ref temporary = Ref::borrow(PyTuple_GetItem(made.get(), 1));
    if (!descriptor || !temporary) throw PyError{};

    try {
        Ref file;
        try {
            file = open_file(module, descriptor.get(), "w");
        } catch (const PyError&) {
            cleanup_keeping_error([&] { call_method(os, "close", descriptor); });
            throw;
        }
        with_file(file, [&] {
            call_method(file, "writelines", lines);
            call_method(file, "flush");
            call_method(os, "fsync", call_method(file, "fileno"));
        });
        call_method(os, "chmod", temporary, permission_bits);
        call_method(os, "replace", temporary, page);
    } catch (const PyError&) {
        cleanup_keeping_error([&] { call_method(os, "remove", temporary); });
        throw;
    }
}

}  // namespace zorvik::installer
