#include "file_lock.hpp"

#include "frame/namespace.hpp"
#include "frame/objects.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace zorvik::installer {
namespace {

// The path as the file system takes it, or an empty Ref for what names no
// file (a descriptor, None): such a "page" is left to open() to judge.
Ref file_system_path(PyObject* path) {
    PyObject* converted = nullptr;
#ifdef _WIN32
    if (Ref given = Ref::steal(PyOS_FSPath(path))) {
        if (!PyBytes_Check(given.get())) return given;
        converted = PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(given.get()),
                                                     PyBytes_GET_SIZE(given.get()));
    }
    if (converted != nullptr) return Ref::steal(converted);
#else
    if (PyUnicode_FSConverter(path, &converted)) return Ref::steal(converted);
#endif
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyError{};
    PyErr_Clear();
    return Ref{};
}

#ifdef _WIN32

// Windows locks are mandatory for the bytes they cover, so the lock covers
// one byte far beyond any page: readers of the page are never refused.
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

struct Identity {
    DWORD volume = 0, high = 0, low = 0;
    bool operator==(const Identity&) const = default;
};

bool identity_of(HANDLE handle, Identity& out) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return false;
    out = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

HANDLE open_for_lock(const wchar_t* path, bool create) {
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool lock(HANDLE handle) {
    OVERLAPPED where{};
    where.OffsetHigh = kLockOffsetHigh;
    BOOL done;
    Py_BEGIN_ALLOW_THREADS
    done = LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &where);
    Py_END_ALLOW_THREADS
    return done != 0;
}

// Whether `path` still names the locked file (another installer may have
// renamed a new page into its place while this one waited).
bool still_named(const wchar_t* path, HANDLE handle) {
    Identity locked, named;
    if (!identity_of(handle, locked)) return false;
    HANDLE again = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (again == INVALID_HANDLE_VALUE) return false;
    const bool same = identity_of(again, named) && named == locked;
    CloseHandle(again);
    return same;
}

#else

int open_for_lock(const char* path, bool create) {
    // O_NONBLOCK: a FIFO in the page's place must not hold the installer.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT | O_NOFOLLOW : 0);
    int fd;
    do fd = ::open(path, flags, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Waits for the lock with the interpreter's lock released. A signal that
// interrupts the wait runs its Python handler; should that raise (Ctrl-C),
// the wait ends with that exception (the descriptor is closed first).
bool lock(int fd) {
    for (;;) {
        int status, error;
        Py_BEGIN_ALLOW_THREADS
        status = ::flock(fd, LOCK_EX);
        error = errno;
        Py_END_ALLOW_THREADS
        if (status == 0) return true;
        if (error != EINTR) return false;
        if (PyErr_CheckSignals() < 0) {
            ::close(fd);
            throw PyError{};
        }
    }
}

bool still_named(const char* path, int fd) {
    struct stat locked, named;
    return ::fstat(fd, &locked) == 0 && ::stat(path, &named) == 0 &&
           locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
}

bool is_regular(int fd) {
    struct stat status;
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

#endif

}  // namespace

#ifdef _WIN32

FileLock::FileLock(PyObject* path, Kind kind) {
    path_ = file_system_path(path);
    if (!path_) return;
    wchar_t* wide = PyUnicode_AsWideCharString(path_.get(), nullptr);
    if (wide == nullptr) throw PyError{};
    for (;;) {
        HANDLE handle = open_for_lock(wide, kind == Kind::lock_file);
        if (handle == INVALID_HANDLE_VALUE) break;
        if (!lock(handle)) {
            CloseHandle(handle);
            break;
        }
        if (still_named(wide, handle)) {
            handle_ = handle;
            break;
        }
        CloseHandle(handle);
    }
    PyMem_Free(wide);
}

FileLock::~FileLock() {
    // The lock file stays: Windows removes an open file only once every
    // handle is closed, which would let a waiting installer lock a file that
    // is on its way out. Closing the handle releases the lock.
    if (handle_ != kNone) CloseHandle(handle_);
}

#else

FileLock::FileLock(PyObject* path, Kind kind) : kind_(kind) {
    path_ = file_system_path(path);
    if (!path_) return;
    const char* name = PyBytes_AS_STRING(path_.get());
    for (;;) {
        const int fd = open_for_lock(name, kind == Kind::lock_file);
        if (fd < 0) break;
        if (!is_regular(fd) || !lock(fd)) {
            ::close(fd);
            break;
        }
        if (still_named(name, fd)) {
            handle_ = fd;
            break;
        }
        ::close(fd);  // replaced or removed while waiting: lock what the name holds now
    }
}

FileLock::~FileLock() {
    if (handle_ == kNone) return;
    // Removed while still locked, so that a waiter that then gets the lock
    // finds the name gone and starts over with a new lock file.
    if (kind_ == Kind::lock_file) ::unlink(PyBytes_AS_STRING(path_.get()));
    ::close(handle_);
}

#endif

Ref entry_lock_path(PyObject* module, PyObject* page) {
    try {
        Ref os_path = getattr(global(module, "os"), "path");
        Ref real =
            call_method(global(module, "os"), "fsdecode", call_method(os_path, "realpath", page));
        Ref name =
            check(PyUnicode_FromFormat(".%S.lock", call_method(os_path, "basename", real).get()));
        return call_method(os_path, "join", call_method(os_path, "dirname", real), name);
    } catch (const PyError&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();  // a path that names no file (a NUL in it): add_code_after_line says why
        return Ref::borrow(Py_None);
    }
}

}  // namespace zorvik::installer
