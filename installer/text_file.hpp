// The host page as a text file, read and written through Python's own open():
// the platform's default encoding, universal newlines when reading, the
// platform's line terminator when writing, and Python's own error texts.
// `open` and `os` are looked up in the installer's namespace when used.
#pragma once

#include "frame/ref.hpp"
#include "page_file.hpp"

namespace zorvik::installer {

// `open(page, "r").readlines()`, the file closed afterwards; a page that is
// not a regular file is refused.
Ref read_lines(PageFile& page);

// `open(page, "r").read()`, the file closed afterwards.
Ref read_text(PageFile& page);

// Makes `lines`, written one after the other in text mode, the new content of
// the page, never leaving it emptied or half written. Where a new file can
// take the page's place without changing what the page is (one name, the same
// owner and group, no extended attributes), the text goes to a temporary file
// beside it, which then replaces the page in one step, keeping its permission
// bits. Otherwise the page is rewritten in place after a complete copy of its
// old bytes is synced to disk beside it; a failed rewrite is undone. Pages
// that are not regular files are refused without waiting on them, and one
// that could not be opened for writing in place is refused with the error
// that opening would have given. Whatever the page's path names must be the
// file that was read (PageFile): a page swapped meanwhile is refused. On any
// failure the page is as it was and no file is left beside it (unless even
// undoing the rewrite failed: then the copy stays, and the error names it).
void replace_lines(PageFile& page, PyObject* lines);

}  // namespace zorvik::installer
