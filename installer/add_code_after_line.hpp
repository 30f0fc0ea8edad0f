// add_code_after_line(file_path, code_to_add, target_line): inserts
// `code_to_add` after the first line of a text file that contains
// `target_line`, reporting only through printed lines.
#pragma once

#include "frame/binder.hpp"
#include "frame/ref.hpp"

namespace zorvik::installer {

Ref add_code_after_line(PyObject* module, PyObject* const* args);

extern const Signature<3> add_code_after_line_signature;

}  // namespace zorvik::installer
