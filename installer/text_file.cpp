#include "text_file.hpp"

#include "frame/error_scope.hpp"
#include "frame/namespace.hpp"
#include "frame/objects.hpp"

namespace zorvik::installer {
namespace {

// Runs `cleanup` while the current Python exception is in flight and puts that
// exception back afterwards; a failure of the cleanup itself is dropped.
template <class Cleanup>
void cleanup_keeping_error(Cleanup&& cleanup) noexcept {
    ErrorSetAside pending;
    try {
        cleanup();
    } catch (...) {
    }
}

// `with file: body()`: the file is closed whether or not the body fails. When
// both fail, the error of close wins and carries the body's as its context,
// as in Python.
template <class Body>
void with_file(const Ref& file, Body&& body) {
    try {
        body();
    } catch (const PyError&) {
        Ref body_error = Ref::steal(PyErr_GetRaisedException());
        Ref closed = Ref::steal(PyObject_CallMethod(file.get(), "close", nullptr));
        if (!closed) {
            Ref close_error = Ref::steal(PyErr_GetRaisedException());
            PyException_SetContext(close_error.get(), body_error.release());  // steals it
            PyErr_SetRaisedException(close_error.release());
        } else {
            PyErr_SetRaisedException(body_error.release());
        }
        throw;
    }
    call_method(file, "close");
}

// The opener handed to open(): os.open with O_NONBLOCK added where the
// platform has it, so that opening a FIFO or a device never waits for a peer
// (the page is then refused as not a regular file).
PyObject* nonblocking_open(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "opener takes a path and flags");
        return nullptr;
    }
    try {
        Ref os = global(module, "os");
        Ref flags = Ref::borrow(args[1]);
        if (PyObject_HasAttrString(os.get(), "O_NONBLOCK"))
            flags = check(PyNumber_Or(flags.get(), getattr(os, "O_NONBLOCK").get()));
        return call_method(os, "open", args[0], flags).release();
    } catch (const PyError&) {
        return nullptr;
    }
}

PyMethodDef nonblocking_open_def = {"nonblocking_open",
                                    reinterpret_cast<PyCFunction>(
                                        reinterpret_cast<void (*)(void)>(nonblocking_open)),
                                    METH_FASTCALL, nullptr};

bool is_regular_file(PyObject* module, const Ref& file) {
    Ref st = call_method(global(module, "os"), "fstat", call_method(file, "fileno"));
    Ref stat = check(PyImport_ImportModule("stat"));
    return truthy(call_method(stat, "S_ISREG", getattr(st, "st_mode")));
}

// `open(path, mode, opener=nonblocking_open)` through the namespace's open,
// refusing anything but a regular file (a directory gets open()'s own
// IsADirectoryError). A file descriptor is used as it is.
Ref open_file(PyObject* module, PyObject* path_or_fd, const char* mode) {
    Ref opener = check(PyCFunction_New(&nonblocking_open_def, module));
    Ref keywords = check(Py_BuildValue("(s)", "opener"));
    PyObject* argv[] = {nullptr, path_or_fd, py_str(mode).release(), opener.get()};
    Ref mode_text = Ref::steal(argv[2]);
    Ref file = check(PyObject_Vectorcall(global(module, "open").get(), argv + 1,
                                         2 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.get()));
    bool regular = false;
    try {
        regular = is_regular_file(module, file);
    } catch (const PyError&) {
        cleanup_keeping_error([&] { call_method(file, "close"); });
        throw;
    }
    if (!regular) {
        call_method(file, "close");
        PyErr_Format(PyExc_OSError, "Not a regular file: %R", path_or_fd);
        throw PyError{};
    }
    return file;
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
// rewrite would have raised. Returns the page's status.
Ref writable_page_status(PyObject* module, PyObject* path) {
    Ref probe = open_file(module, path, "ab");
    Ref status;
    with_file(probe, [&] { status = call_method(global(module, "os"), "fstat",
                                                call_method(probe, "fileno")); });
    return status;
}

// `open(descriptor, mode)`; the descriptor is closed when that fails, and
// otherwise belongs to the file.
Ref open_descriptor(PyObject* module, const Ref& os, const Ref& descriptor, const char* mode) {
    try {
        return call(global(module, "open"), descriptor, py_str(mode));
    } catch (const PyError&) {
        cleanup_keeping_error([&] { call_method(os, "close", descriptor); });
        throw;
    }
}

// The file's buffers, then the system's: its bytes are on disk.
void flush_to_disk(const Ref& os, const Ref& file) {
    call_method(file, "flush");
    call_method(os, "fsync", call_method(file, "fileno"));
}

// `file.read()` of a file opened in binary mode.
Ref read_all_bytes(const Ref& file) {
    Ref content = call_method(file, "read");
    if (!PyBytes_Check(content.get())) {
        PyErr_SetString(PyExc_TypeError, "the page did not read as bytes");
        throw PyError{};
    }
    return content;
}

bool same_attribute(const Ref& a, const Ref& b, const char* name) {
    return py_eq(getattr(a, name), getattr(b, name));
}

// Whether putting a new file in the page's place keeps what the page is: it
// has no second name, the new file gets the page's owner and group, and it
// carries no extended attributes (an ACL, a label, a user's tag) that a new
// file would not. Where that cannot be told, the page is rewritten in place.
bool replacing_keeps_identity(const Ref& os, const Ref& page, const Ref& page_status,
                              const Ref& new_file_status) {
    if (!py_eq(getattr(page_status, "st_nlink"), py_int(1))) return false;
    if (!same_attribute(page_status, new_file_status, "st_uid") ||
        !same_attribute(page_status, new_file_status, "st_gid"))
        return false;
    if (!PyObject_HasAttrString(os.get(), "listxattr")) return true;
    PyObject* names = PyObject_CallMethod(os.get(), "listxattr", "O", page.get());
    if (names == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw PyError{};
        PyErr_Clear();
        return false;
    }
    return !truthy(Ref::steal(names));
}

// The new text in a new file, which then takes the page's place in one step.
void write_and_replace(PyObject* module, const Ref& os, const Ref& descriptor,
                       const Ref& temporary, const Ref& page, const Ref& page_status,
                       PyObject* lines) {
    Ref file = open_descriptor(module, os, descriptor, "w");
    with_file(file, [&] {
        call_method(file, "writelines", lines);
        flush_to_disk(os, file);
    });
    Ref permission_bits = check(
        PyNumber_And(getattr(page_status, "st_mode").get(), py_int(07777).get()));
    call_method(os, "chmod", temporary, permission_bits);
    call_method(os, "replace", temporary, page);
}

// Makes the directory entry of a new file durable. Where a directory cannot
// be opened (Windows), the file's own sync is all there is.
void sync_directory(const Ref& os, const Ref& directory) {
    PyObject* fd = PyObject_CallMethod(os.get(), "open", "OO", directory.get(),
                                       getattr(os, "O_RDONLY").get());
    if (fd == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw PyError{};
        PyErr_Clear();
        return;
    }
    Ref descriptor = Ref::steal(fd);
    try {
        call_method(os, "fsync", descriptor);
    } catch (const PyError&) {
        cleanup_keeping_error([&] { call_method(os, "close", descriptor); });
        throw;
    }
    call_method(os, "close", descriptor);
}

Ref read_bytes(PyObject* module, const Ref& page) {
    Ref file = open_file(module, page.get(), "rb");
    Ref content;
    with_file(file, [&] { content = read_all_bytes(file); });
    return content;
}

// Puts the old bytes back where a failed rewrite changed them. Only the
// changed span is written: the bytes the failed write never reached stay as
// they are, so a limit that stopped that write (a file size limit) does not
// stop the repair.
void restore(PyObject* module, const Ref& os, const Ref& page, const Ref& old) {
    Ref file = open_file(module, page.get(), "r+b");
    with_file(file, [&] {
        Ref now = read_all_bytes(file);
        const char* a = PyBytes_AS_STRING(old.get());
        const char* b = PyBytes_AS_STRING(now.get());
        const Py_ssize_t old_size = PyBytes_GET_SIZE(old.get());
        const Py_ssize_t now_size = PyBytes_GET_SIZE(now.get());
        const Py_ssize_t common = old_size < now_size ? old_size : now_size;
        Py_ssize_t first = 0;
        while (first < common && a[first] == b[first]) ++first;
        Py_ssize_t end = old_size;  // past the last byte to write
        if (now_size >= old_size)
            while (end > first && a[end - 1] == b[end - 1]) --end;
        if (end > first) {
            call_method(file, "seek", check(PyLong_FromSsize_t(first)));
            Ref span = check(PyBytes_FromStringAndSize(a + first, end - first));
            call_method(file, "write", span);
        }
        if (now_size != old_size)
            call_method(file, "truncate", check(PyLong_FromSsize_t(old_size)));
        flush_to_disk(os, file);
    });
}

// After a failed rewrite that could not be undone: an OSError that says
// where the old text is, with the failure and the failed repair as context.
[[noreturn]] void raise_copy_kept(Ref write_error, const Ref& temporary) {
    Ref repair_error = Ref::steal(PyErr_GetRaisedException());
    Ref message = Ref::steal(PyUnicode_FromFormat(
        "%S (the page could not be put back; its old text is kept in %R)", write_error.get(),
        temporary.get()));
    if (!message) {
        PyErr_SetRaisedException(write_error.release());
        throw PyError{};
    }
    PyErr_SetObject(PyExc_OSError, message.get());
    Ref kept = Ref::steal(PyErr_GetRaisedException());
    // PyException_SetContext takes over the context's reference.
    if (repair_error) {
        PyException_SetContext(repair_error.get(), write_error.release());
        PyException_SetContext(kept.get(), repair_error.release());
    } else {
        PyException_SetContext(kept.get(), write_error.release());
    }
    PyErr_SetRaisedException(kept.release());
    throw PyError{};
}

// The page rewritten where it is, so that its owner, its other names and its
// extended attributes stay. First a complete copy of the old bytes goes to
// disk beside it; a failed rewrite is undone, and the copy is removed once
// the page is written and synced. Should even the repair fail, the copy stays
// (`copy_kept`) and the error names it.
void rewrite_in_place(PyObject* module, const Ref& os, const Ref& descriptor,
                      const Ref& temporary, const Ref& page, const Ref& directory,
                      PyObject* lines, bool& copy_kept) {
    Ref old;
    Ref copy = open_descriptor(module, os, descriptor, "wb");
    with_file(copy, [&] {
        old = read_bytes(module, page);
        call_method(copy, "write", old);
        flush_to_disk(os, copy);
    });
    sync_directory(os, directory);

    try {
        Ref file = open_file(module, page.get(), "r+");
        with_file(file, [&] {
            call_method(file, "writelines", lines);
            call_method(file, "truncate");  // the new text may be shorter than the old
            flush_to_disk(os, file);
        });
    } catch (const PyError&) {
        Ref write_error = Ref::steal(PyErr_GetRaisedException());
        try {
            restore(module, os, page, old);
        } catch (const PyError&) {
            copy_kept = true;
            raise_copy_kept(std::move(write_error), temporary);
        }
        PyErr_SetRaisedException(write_error.release());
        throw;
    }
    call_method(os, "remove", temporary);
}

}  // namespace

Ref read_lines(PyObject* module, PyObject* path) { return read_with(module, path, "readlines"); }

Ref read_text(PyObject* module, PyObject* path) { return read_with(module, path, "read"); }

void replace_lines(PyObject* module, PyObject* path, PyObject* lines) {
    Ref page_status = writable_page_status(module, path);

    Ref os = global(module, "os");
    Ref os_path = getattr(os, "path");
    // Rewrite the file a symbolic link points to, not the link itself.
    Ref page = call_method(os, "fsdecode", call_method(os_path, "realpath", path));
    Ref directory = call_method(os_path, "dirname", page);
    Ref prefix = check(PyUnicode_FromFormat(".%S.", call_method(os_path, "basename", page).get()));

    // mkstemp makes the file exclusively, readable by its owner only, and
    // opens it in binary mode on every platform (text translation is left to
    // open()). It is the new page, or the copy of the old one.
    Ref tempfile = check(PyImport_ImportModule("tempfile"));
    Ref made = call_method(tempfile, "mkstemp", py_str(".tmp"), prefix, directory);
    Ref descriptor = Ref::borrow(PyTuple_GetItem(made.get(), 0));
    Ref temporary = Ref::borrow(PyTuple_GetItem(made.get(), 1));
    if (!descriptor || !temporary) throw PyError{};

    bool copy_kept = false;
    try {
        Ref new_file_status;
        try {
            new_file_status = call_method(os, "fstat", descriptor);
        } catch (const PyError&) {
            cleanup_keeping_error([&] { call_method(os, "close", descriptor); });
            throw;
        }
        if (replacing_keeps_identity(os, page, page_status, new_file_status))
            write_and_replace(module, os, descriptor, temporary, page, page_status, lines);
        else
            rewrite_in_place(module, os, descriptor, temporary, page, directory, lines,
                             copy_kept);
    } catch (const PyError&) {
        if (!copy_kept) cleanup_keeping_error([&] { call_method(os, "remove", temporary); });
        throw;
    }
}

}  // namespace zorvik::installer
