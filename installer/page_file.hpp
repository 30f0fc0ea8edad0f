// The host page found once and held to while it is edited.
//
// The path the caller gave is resolved once, every symbolic link followed, to
// the file it names. Every opening of the page opens that resolved path and
// follows no link there, and the first one notes which file it found (its
// device and inode, as os.fstat gives them; on Windows Python fills these
// from GetFileInformationByHandle: the volume serial number and the file
// index). Every later opening must find that same file, and the path a new
// page is renamed onto is checked for it just before the rename. A page that
// is swapped for another file or for a link while the installer works on it
// is therefore refused, never written, and neither file is changed.
#pragma once

#include "frame/error_scope.hpp"
#include "frame/ref.hpp"

namespace zorvik::installer {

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

class PageFile {
public:
    // Resolves `given` through the namespace's `os.path.realpath`; what is not
    // a path (None, a descriptor, a name with a NUL) fails there.
    PageFile(PyObject* module, PyObject* given);

    // `open(given, mode)` through the namespace's open, of the resolved path:
    // no link followed, never waiting on a FIFO or device, never creating or
    // emptying the file. Errors name the path as given. Anything but a regular
    // file is refused, and so is a file other than the one opened first, or
    // a link put in its place.
    Ref open(const char* mode);

    // Raises unless the resolved path still names the file opened first.
    void check_still_named() const;

    PyObject* module() const noexcept { return module_; }
    const Ref& path() const noexcept { return resolved_; }  // str

private:
    void check_same(const Ref& status) const;
    [[noreturn]] void raise_replaced() const;

    PyObject* module_;
    Ref given_;
    Ref resolved_;
    Ref opener_;
    Ref identity_;  // (st_dev, st_ino) of the file opened first; none before that
};

}  // namespace zorvik::installer
