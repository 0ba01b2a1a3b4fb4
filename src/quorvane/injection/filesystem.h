// filesystem_json: the filesystem probe's JSON document, written by the module namespace's
// `json.dumps` with sorted keys.
#pragma once

#include "name_lookup.h"

namespace synthetic {
namespace {

// The document's two fixed figures, made once by the import steps (make_disk_figures) and
// forgotten with the rest of what the module keeps when its interpreter exits
// (forget_process_state in synthetic.cpp).
struct DiskFigures {
    PyObject* disk_total_gb;   // 1024.0
    PyObject* inode_free_pct;  // 70.0
};
DiskFigures disk_figures;

// A failure part-way leaves the figures made so far in place; a retry makes the rest.
bool make_disk_figures() {
    if (disk_figures.disk_total_gb == nullptr &&
        (disk_figures.disk_total_gb = PyFloat_FromDouble(1024.0)) == nullptr) {
        return false;
    }
    if (disk_figures.inode_free_pct == nullptr &&
        (disk_figures.inode_free_pct = PyFloat_FromDouble(70.0)) == nullptr) {
        return false;
    }
    return true;
}

PyObject* filesystem_json_impl(SyntheticFunction* self, double disk_free_gb, double disk_free_pct) {
    Ref json = resolve(self, interned.json);
    if (!json) return nullptr;
    SYNTHETIC_REENTRY("attribute");
    Ref dumps = Ref::steal(PyObject_GetAttr(json.get(), interned.dumps));
    if (!dumps) return nullptr;
    Ref document = Ref::steal(PyDict_New());
    if (!document) return nullptr;
    Ref free_gb = Ref::steal(PyFloat_FromDouble(disk_free_gb));
    if (!free_gb) return nullptr;
    Ref free_pct = Ref::steal(PyFloat_FromDouble(disk_free_pct));
    if (!free_pct) return nullptr;
    if (PyDict_SetItem(document.get(), interned.disk_total_gb, disk_figures.disk_total_gb) < 0 ||
        PyDict_SetItem(document.get(), interned.disk_free_gb, free_gb.get()) < 0 ||
        PyDict_SetItem(document.get(), interned.disk_free_pct, free_pct.get()) < 0 ||
        PyDict_SetItem(document.get(), interned.inode_free_pct, disk_figures.inode_free_pct) < 0) {
        return nullptr;
    }
    PyObject* args[] = {document.get(), Py_True};
    SYNTHETIC_REENTRY("call");
    Ref result = Ref::steal(PyObject_Vectorcall(dumps.get(), args, 1, process.sort_keys_kwnames));
    if (!result) return nullptr;
    if (result.get() != Py_None && !PyUnicode_CheckExact(result.get())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str",
                     Py_TYPE(result.get())->tp_name);
        return nullptr;
    }
    return result.release();
}

}  // namespace
}  // namespace synthetic
