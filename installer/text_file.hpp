// The host page as a text file, read and written through Python's own open():
// the platform's default encoding, universal newlines when reading, the
// platform's line terminator when writing, and Python's own error texts.
// `open` and `os` are looked up in the installer's namespace when used.
#pragma once

#include "frame/ref.hpp"

namespace zorvik::installer {

// `open(path, "r").readlines()`, the file closed afterwards.
Ref read_lines(PyObject* module, PyObject* path);

// `open(path, "r").read()`, the file closed afterwards.
Ref read_text(PyObject* module, PyObject* path);

// Makes `lines`, written one after the other in text mode, the new content of
// the file at `path`. The page is never emptied or half written: the text goes
// to a temporary file in the page's directory, which then replaces the page in
// one step, keeping its permission bits. A page that could not be opened for
// writing in place is refused with the error that opening would have given.
// On any failure the page is as it was and no temporary file is left.
void replace_lines(PyObject* module, PyObject* path, PyObject* lines);

}  // namespace zorvik::installer
