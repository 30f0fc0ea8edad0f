#include "text_file.hpp"

#include "frame/namespace.hpp"
#include "frame/objects.hpp"
#include "page_file.hpp"

namespace zorvik::installer {
namespace {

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

Ref read_with(PageFile& page, const char* method) {
    Ref file = page.open("r");
    Ref content;
    with_file(file, [&] { content = call_method(file, method); });
    return content;
}

// Opening the page for appending asks the system the same question as
// opening it for writing ("may this file be written in place?") without
// emptying it, so a read-only page fails here with the very error the plain
// rewrite would have raised. Returns the page's status.
Ref writable_page_status(PageFile& page) {
    Ref probe = page.open("ab");
    Ref status;
    with_file(probe, [&] { status = call_method(global(page.module(), "os"), "fstat",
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

// Sets the permission bits of the file open as `file` through its descriptor
// where the platform can, so that a link put in place of `name` meanwhile
// changes nothing else; else (Windows) through `name`.
void set_permission_bits(const Ref& os, const Ref& file, const Ref& name, const Ref& bits) {
    Ref chmod = getattr(os, "chmod");
    if (py_in(getattr(os, "supports_fd"), chmod))
        call(chmod, call_method(file, "fileno"), bits);
    else
        call(chmod, name, bits);
}

// The new text in a new file, which then takes the page's place in one step,
// once the page's path is seen to name the file that was read.
void write_and_replace(const PageFile& page, const Ref& os, const Ref& descriptor,
                       const Ref& temporary, const Ref& page_status, PyObject* lines) {
    Ref permission_bits = check(
        PyNumber_And(getattr(page_status, "st_mode").get(), py_int(07777).get()));
    Ref file = open_descriptor(page.module(), os, descriptor, "w");
    with_file(file, [&] {
        call_method(file, "writelines", lines);
        flush_to_disk(os, file);
        set_permission_bits(os, file, temporary, permission_bits);
    });
    page.check_still_named();
    call_method(os, "replace", temporary, page.path());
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

Ref read_bytes(PageFile& page) {
    Ref file = page.open("rb");
    Ref content;
    with_file(file, [&] { content = read_all_bytes(file); });
    return content;
}

// Puts the old bytes back where a failed rewrite changed them. Only the
// changed span is written: the bytes the failed write never reached stay as
// they are, so a limit that stopped that write (a file size limit) does not
// stop the repair.
void restore(PageFile& page, const Ref& os, const Ref& old) {
    Ref file = page.open("r+b");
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
void rewrite_in_place(PageFile& page, const Ref& os, const Ref& descriptor,
                      const Ref& temporary, const Ref& directory, PyObject* lines,
                      bool& copy_kept) {
    Ref old;
    Ref copy = open_descriptor(page.module(), os, descriptor, "wb");
    with_file(copy, [&] {
        old = read_bytes(page);
        call_method(copy, "write", old);
        flush_to_disk(os, copy);
    });
    sync_directory(os, directory);

    Ref file = page.open("r+");  // a failure here has changed nothing yet
    try {
        with_file(file, [&] {
            call_method(file, "writelines", lines);
            call_method(file, "truncate");  // the new text may be shorter than the old
            flush_to_disk(os, file);
        });
    } catch (const PyError&) {
        Ref write_error = Ref::steal(PyErr_GetRaisedException());
        try {
            restore(page, os, old);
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

Ref read_lines(PageFile& page) { return read_with(page, "readlines"); }

Ref read_text(PageFile& page) { return read_with(page, "read"); }

void replace_lines(PageFile& page, PyObject* lines) {
    Ref page_status = writable_page_status(page);

    // The file a symbolic link points to is rewritten, not the link itself.
    Ref os = global(page.module(), "os");
    Ref os_path = getattr(os, "path");
    Ref directory = call_method(os_path, "dirname", page.path());
    Ref prefix = check(
        PyUnicode_FromFormat(".%S.", call_method(os_path, "basename", page.path()).get()));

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
        if (replacing_keeps_identity(os, page.path(), page_status, new_file_status))
            write_and_replace(page, os, descriptor, temporary, page_status, lines);
        else
            rewrite_in_place(page, os, descriptor, temporary, directory, lines, copy_kept);
    } catch (const PyError&) {
        if (!copy_kept) cleanup_keeping_error([&] { call_method(os, "remove", temporary); });
        throw;
    }
}

}  // namespace zorvik::installer
