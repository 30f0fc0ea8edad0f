#include "page_file.hpp"

#include "frame/namespace.hpp"
#include "frame/objects.hpp"
#include "texts.hpp"

#include <utility>

namespace zorvik::installer {
namespace {

// `flags | os.<name>` where the platform has that flag.
Ref with_flag(const Ref& os, Ref flags, const char* name) {
    if (!PyObject_HasAttrString(os.get(), name)) return flags;
    return check(PyNumber_Or(flags.get(), getattr(os, name).get()));
}

// `flags & ~os.<name>` where the platform has that flag.
Ref without_flag(const Ref& os, Ref flags, const char* name) {
    if (!PyObject_HasAttrString(os.get(), name)) return flags;
    Ref inverted = check(PyNumber_Invert(getattr(os, name).get()));
    return check(PyNumber_And(flags.get(), inverted.get()));
}

// The opener handed to open(); its `self` is (module, resolved path). It opens
// the resolved path whatever open() passes, with O_NONBLOCK (a FIFO or device
// never holds the installer; it is then refused as not a regular file) and
// O_NOFOLLOW (a link put in the page's place is not followed), and without
// O_CREAT and O_TRUNC. An OSError names the path open() was given.
PyObject* page_opener(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "opener takes a path and flags");
        return nullptr;
    }
    try {
        Ref os = global(PyTuple_GET_ITEM(self, 0), "os");
        Ref flags = Ref::borrow(args[1]);
        flags = with_flag(os, std::move(flags), "O_NONBLOCK");
        flags = with_flag(os, std::move(flags), "O_NOFOLLOW");
        flags = without_flag(os, std::move(flags), "O_CREAT");
        flags = without_flag(os, std::move(flags), "O_TRUNC");
        PyObject* fd = PyObject_CallMethod(os.get(), "open", "OO", PyTuple_GET_ITEM(self, 1),
                                           flags.get());
        if (fd == nullptr && PyErr_ExceptionMatches(PyExc_OSError)) {
            Ref error = Ref::steal(PyErr_GetRaisedException());
            if (PyObject_SetAttrString(error.get(), "filename", args[0]) < 0) return nullptr;
            PyErr_SetRaisedException(error.release());
        }
        return fd;
    } catch (const PyError&) {
        return nullptr;
    }
}

PyMethodDef page_opener_def = {"page_opener",
                               reinterpret_cast<PyCFunction>(
                                   reinterpret_cast<void (*)(void)>(page_opener)),
                               METH_FASTCALL, nullptr};

Ref identity_of(const Ref& status) {
    return check(PyTuple_Pack(2, getattr(status, "st_dev").get(),
                              getattr(status, "st_ino").get()));
}

// Whether the pending error is the OSError of O_NOFOLLOW meeting a link.
bool is_link_refused() {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
    Ref error = Ref::steal(PyErr_GetRaisedException());
    Ref errno_module = Ref::steal(PyImport_ImportModule("errno"));
    bool loop = false;
    if (errno_module && PyObject_HasAttrString(errno_module.get(), "ELOOP")) {
        Ref code = Ref::steal(PyObject_GetAttrString(error.get(), "errno"));
        Ref eloop = Ref::steal(PyObject_GetAttrString(errno_module.get(), "ELOOP"));
        loop = code && eloop && PyObject_RichCompareBool(code.get(), eloop.get(), Py_EQ) == 1;
    }
    PyErr_Clear();  // a failure of the look itself leaves the open's own error
    PyErr_SetRaisedException(error.release());
    return loop;
}

bool is_regular(const Ref& status) {
    Ref stat = check(PyImport_ImportModule("stat"));
    return truthy(call_method(stat, "S_ISREG", getattr(status, "st_mode")));
}

}  // namespace

PageFile::PageFile(PyObject* module, PyObject* given)
    : module_(module), given_(Ref::borrow(given)) {
    Ref os = global(module, "os");
    // An empty path names no file (open fails with "No such file"), where
    // realpath would make it the current directory.
    Ref path = call_method(os, "fspath", given);
    const Py_ssize_t length = PyObject_Length(path.get());
    if (length < 0) throw PyError{};
    resolved_ = call_method(os, "fsdecode",
                            length == 0 ? path : call_method(getattr(os, "path"), "realpath", path));
    Ref self = check(PyTuple_Pack(2, module, resolved_.get()));
    opener_ = check(PyCFunction_New(&page_opener_def, self.get()));
}

Ref PageFile::open(const char* mode) {
    Ref keywords = check(Py_BuildValue("(s)", "opener"));
    Ref mode_text = py_str(mode);
    PyObject* argv[] = {nullptr, given_.get(), mode_text.get(), opener_.get()};
    Ref file = Ref::steal(PyObject_Vectorcall(global(module_, "open").get(), argv + 1,
                                              2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              keywords.get()));
    if (!file) {
        if (identity_ && is_link_refused()) raise_replaced();
        throw PyError{};
    }
    try {
        Ref status = call_method(global(module_, "os"), "fstat", call_method(file, "fileno"));
        if (!is_regular(status)) {
            PyErr_Format(PyExc_OSError, kNotRegularMessage, given_.get());
            throw PyError{};
        }
        if (identity_)
            check_same(status);
        else
            identity_ = identity_of(status);
    } catch (const PyError&) {
        cleanup_keeping_error([&] { call_method(file, "close"); });
        throw;
    }
    return file;
}

void PageFile::check_same(const Ref& status) const {
    if (identity_ && py_eq(identity_of(status), identity_)) return;
    raise_replaced();
}

// The refusal of a page that is not the file read, with the error that showed
// it (if any) as its context.
void PageFile::raise_replaced() const {
    Ref cause = Ref::steal(PyErr_GetRaisedException());
    PyErr_Format(PyExc_OSError, kReplacedMessage, given_.get());
    if (cause) {
        Ref refusal = Ref::steal(PyErr_GetRaisedException());
        PyException_SetContext(refusal.get(), cause.release());  // steals it
        PyErr_SetRaisedException(refusal.release());
    }
    throw PyError{};
}

void PageFile::check_still_named() const {
    check_same(call_method(global(module_, "os"), "lstat", resolved_));
}

}  // namespace zorvik::installer
