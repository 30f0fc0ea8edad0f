// Advisory locks that serialise the installers writing one page: an
// exclusive lock on an open file (flock on POSIX, LockFileEx on Windows),
// taken with the interpreter's lock released while it waits.
//
// Two locks guard a page. The page lock is the page file itself, held from
// reading the page to renaming or rewriting it, and also while the page is
// only read, so that no installer reads a half rewritten page. The entry
// lock is a lock file beside the page (`.index.html.lock`), held from the
// check for the strategy's entry to the end of its insertion; the lock file
// is made for the purpose and removed again on release. Both are taken by
// the `zorvik` command as well (zorvik_host/safe_files.py), always the entry
// lock first.
#pragma once

#include "frame/ref.hpp"

#include <cstdint>

namespace zorvik::installer {

class FileLock {
public:
    enum class Kind { page, lock_file };

    // Locks the file at `path` (str, bytes or path-like), waiting for other
    // holders. A file that cannot be opened or locked (missing, not a regular
    // file, on a file system without locks) is left unlocked: whoever reads
    // or writes it next reports why.
    FileLock(PyObject* path, Kind kind);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const noexcept { return handle_ != kNone; }

private:
#ifdef _WIN32
    using Handle = void*;
    static inline Handle const kNone = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
#else
    using Handle = int;
    static constexpr Handle kNone = -1;
    Kind kind_;  // a lock file is removed on release (on Windows it stays)
#endif
    Handle handle_ = kNone;
    Ref path_;  // the file system path (bytes on POSIX, str on Windows)
};

// `.<name>.lock` beside the file that `page` names after symbolic links are
// resolved, through the module's `os.path`; None (which locks nothing) where
// `page` names no file.
Ref entry_lock_path(PyObject* module, PyObject* page);

}  // namespace zorvik::installer
