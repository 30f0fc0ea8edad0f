// The Add_strategy_Zorvik extension module. All of its work is its import:
// bind its attributes, then list the strategy in the host page.
#include "add_code_after_line.hpp"
#include "file_lock.hpp"
#include "frame/entry.hpp"
#include "frame/namespace.hpp"
#include "frame/objects.hpp"
#include "frame/single_init.hpp"
#include "text_file.hpp"
#include "texts.hpp"

namespace zorvik::installer {
namespace {

SingleInit guard{"Add_strategy_Zorvik"};

PyMethodDef module_functions[] = {
    bound_method<add_code_after_line, add_code_after_line_signature>(),
    {nullptr, nullptr, 0, nullptr},
};

// The page's directory: the one a packed host unpacks its resources into
// (`sys._MEIPASS`) when there is one, else the directory of this module's file.
Ref page_directory(PyObject* module) {
    Ref os_path = getattr(global(module, "os"), "path");
    Ref own_directory =
        call_method(os_path, "dirname", call_method(os_path, "abspath", global(module, "__file__")));
    PyObject* unpacked = PyObject_GetAttrString(global(module, "sys").get(), "_MEIPASS");
    if (unpacked != nullptr) return Ref::steal(unpacked);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
    PyErr_Clear();
    return own_directory;
}

// True when the page already holds the strategy's entry. A page that cannot
// be read counts as not listing it: add_code_after_line then reports why.
bool page_lists_strategy(PyObject* module, const Ref& page) {
    FileLock reading(page.get(), FileLock::Kind::page);
    try {
        PageFile file(module, page.get());
        return py_in(read_text(file), py_str(kEntry));
    } catch (const PyError&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return false;
    }
}

// Every import in a new process would otherwise add one more copy of the
// entry, so a page that lists the strategy is left as it is. The check and
// the insertion are one step under the entry lock: installers running at
// once add the entry once.
void list_strategy(PyObject* module, const Ref& page, const Ref& code) {
    FileLock entry(entry_lock_path(module, page.get()).get(), FileLock::Kind::lock_file);
    if (page_lists_strategy(module, page)) {
        print_object(module, check(PyUnicode_FromFormat(kAlreadyListedMessage, page.get())));
        return;
    }
    call(global(module, "add_code_after_line"), page, code, py_str(kAnchor));
}

bool import_steps(PyObject* module) {
    bind_attribute(module, "os", check(PyImport_ImportModule("os")));
    bind_attribute(module, "sys", check(PyImport_ImportModule("sys")));
    check_status(PyModule_AddFunctions(module, module_functions));
    Ref code = py_str(kCode1);
    bind_attribute(module, "code1", code);
    Ref base_path = page_directory(module);
    bind_attribute(module, "base_path", base_path);
    Ref page = call_method(getattr(global(module, "os"), "path"), "join", base_path,
                           py_str(kPageName));
    bind_attribute(module, "file_path_html", page);
    list_strategy(module, page, code);
    return true;
}

using Definition = SingleInitModule<guard, import_steps>;

}  // namespace
}  // namespace zorvik::installer

PyMODINIT_FUNC PyInit_Add_strategy_Zorvik(void) { return zorvik::installer::Definition::init(); }
