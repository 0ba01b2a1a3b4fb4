// The type of the module's function objects: callable through vectorcall, with the
// attributes that Python tools read from functions. A function is made by the module's execute
// step (make_function in synthetic.cpp) from one FunctionRecord.
#pragma once

#include "binding.h"
#include "process_state.h"

#include <cstddef>

namespace synthetic {
namespace function_type_detail {

// What the collector follows from a function: its type, namespace and annotations, the members
// that can take part in a cycle (tests/test_surface.py,
// test_the_collector_frees_the_namespace_of_a_failed_import_through_its_functions).
inline int traverse(PyObject* op, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<SyntheticFunction*>(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->globals);
    Py_VISIT(self->annotations);
    return 0;
}

// Only the two members that can take part in a reference cycle are cleared: the namespace and
// the (mutable) annotations dict. The collector may clear a function that Python code can still
// reach (a weak-reference callback during the collection), so its name, qualified name, module
// name, doc and parameter names stay: every attribute and slot keeps answering, and a call then
// finds module-level names in the builtins only, by position or keyword (tests/test_hostile.py,
// test_a_cleared_function_still_answers_every_attribute_and_slot).
inline int clear(PyObject* op) {
    auto* self = reinterpret_cast<SyntheticFunction*>(op);
    Py_CLEAR(self->globals);
    Py_CLEAR(self->annotations);
    return 0;
}

inline void dealloc(PyObject* op) {
    PyTypeObject* type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    auto* self = reinterpret_cast<SyntheticFunction*>(op);
    clear(op);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    Py_CLEAR(self->module);
    Py_CLEAR(self->doc);
    for (PyObject*& name : self->param_names) Py_CLEAR(name);
    PyObject_GC_Del(op);
    Py_DECREF(type);
}

inline PyObject* repr(PyObject* op) {
    auto* self = reinterpret_cast<SyntheticFunction*>(op);
    return PyUnicode_FromFormat("<synthetic function %s>", self->record->name);
}

// "(name, name, ...)", from the record's parameters.
inline PyObject* get_text_signature(PyObject* op, void* /*closure*/) {
    const FunctionRecord& rec = *reinterpret_cast<SyntheticFunction*>(op)->record;
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return nullptr;
    // No reentry point: strs made from the record's C texts, appended to a list of its own.
    for (int i = 0; i < rec.arity(); ++i) {
        Ref name = Ref::steal(PyUnicode_FromString(rec.params[i].name));
        if (!name || PyList_Append(names.get(), name.get()) < 0) return nullptr;
    }
    Ref separator = Ref::steal(PyUnicode_FromString(", "));
    if (!separator) return nullptr;
    Ref joined = Ref::steal(PyUnicode_Join(separator.get(), names.get()));
    if (!joined) return nullptr;
    return PyUnicode_FromFormat("(%U)", joined.get());
}

// inspect.signature() reads this: every parameter positional-or-keyword, annotations as strings.
inline PyObject* get_signature(PyObject* op, void* /*closure*/) {
    const FunctionRecord& rec = *reinterpret_cast<SyntheticFunction*>(op)->record;
    SYNTHETIC_REENTRY("import");
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    SYNTHETIC_REENTRY("attribute");
    Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    if (!parameter) return nullptr;
    SYNTHETIC_REENTRY("attribute");
    Ref kind = Ref::steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
    if (!kind) return nullptr;
    Ref params = Ref::steal(PyList_New(0));
    if (!params) return nullptr;
    // Reentry point: each Parameter(...) call. The loop reads only the record (a constant) and
    // objects of its own, held by Refs.
    for (int i = 0; i < rec.arity(); ++i) {
        Ref args = Ref::steal(Py_BuildValue("(sO)", rec.params[i].name, kind.get()));
        if (!args) return nullptr;
        Ref kwargs = Ref::steal(Py_BuildValue("{ss}", "annotation", rec.params[i].annotation));
        if (!kwargs) return nullptr;
        SYNTHETIC_REENTRY("call");
        Ref made = Ref::steal(PyObject_Call(parameter.get(), args.get(), kwargs.get()));
        if (!made || PyList_Append(params.get(), made.get()) < 0) return nullptr;
    }
    SYNTHETIC_REENTRY("attribute");
    Ref signature_type = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!signature_type) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(1, params.get()));
    if (!args) return nullptr;
    Ref kwargs = Ref::steal(Py_BuildValue("{ss}", "return_annotation", rec.return_annotation));
    if (!kwargs) return nullptr;
    SYNTHETIC_REENTRY("call");
    return PyObject_Call(signature_type.get(), args.get(), kwargs.get());
}

// Pickled by name, as the interpreter pickles its own functions.
inline PyObject* reduce(PyObject* op, PyObject* /*unused*/) {
    return Py_NewRef(reinterpret_cast<SyntheticFunction*>(op)->qualname);
}

inline PyMemberDef members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(SyntheticFunction, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(SyntheticFunction, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(SyntheticFunction, module), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(SyntheticFunction, doc), Py_READONLY, nullptr},
    {"__annotations__", Py_T_OBJECT_EX, offsetof(SyntheticFunction, annotations), Py_READONLY,
     nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(SyntheticFunction, globals), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(SyntheticFunction, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline PyGetSetDef getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
#ifdef SYNTHETIC_REENTRY_HOOK
    // On the type, so that the module's namespace is the same in every build.
    {"_set_reentry_hook", set_reentry_hook, METH_O | METH_STATIC,
     "Test build only: call the hook with each reentry point's name (None: no hook)."},
#endif
    {nullptr, nullptr, 0, nullptr},
};

inline PyType_Slot slots[] = {
    // No Py_tp_doc: a doc on the type would hide each function's own __doc__ member.
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    // The classic call form: the keyword dict becomes names and values after the positional
    // arguments (keys that are not str refused with "keywords must be strings").
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, members},
    {Py_tp_getset, getset},
    {Py_tp_methods, methods},
    {0, nullptr},
};

inline PyType_Spec spec = {
    "quorvane.injection.synthetic.synthetic_function",
    sizeof(SyntheticFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

}  // namespace function_type_detail

// The function type, made once per interpreter and kept in `process`.
inline bool ready_function_type() {
    if (process.function_type != nullptr) return true;
    process.function_type =
        reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_type_detail::spec));
    return process.function_type != nullptr;
}

}  // namespace synthetic
