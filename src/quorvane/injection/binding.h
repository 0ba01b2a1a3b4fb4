// The call binding shared by every function of the synthetic module.
//
// A function is described by a FunctionRecord: its name, doc text, parameters (each with a
// kind that says how the argument is tested or converted) and a body. One vectorcall entry
// binds the caller's arguments to the record's parameters, converts and
// tests them, and hands the body a Bound of typed values. The body never parses arguments.
// Each record gets its own instance of that entry (`record_vectorcall`), compiled for its
// signature.
#pragma once

#include "handles.h"

namespace synthetic {

// How a parameter is tested or converted before the body runs.
enum class Kind : unsigned char {
    Text,     // exactly str
    Dict,     // exactly dict
    List,     // exactly list
    Integer,  // exact int unchanged, else anything with a number protocol through int()
    Real,     // anything float() accepts, read as a double
    Any,      // untested
};

inline constexpr int kMaxParams = 4;

struct Param {
    const char* name;
    Kind kind;
    const char* annotation;
};

struct SyntheticFunction;

// The values a body receives: `obj[i]` for object kinds (borrowed from the caller, or owned by
// `converted[i]` after an int conversion) and `real[i]` for real parameters.
struct Bound {
    PyObject* obj[kMaxParams];  // every slot up to the arity is set by the binding
    double real[kMaxParams];    // set for real parameters only
    Ref converted[kMaxParams];
};

using Body = PyObject* (*)(SyntheticFunction* self, const Bound& args);

struct FunctionRecord {
    const char* name;
    const char* doc;
    const char* text_signature;
    const char* return_annotation;
    int arity;
    Param params[kMaxParams];
    Body body;
};

// The function objects: callable through vectorcall, with the attributes that Python tools
// read from functions. `globals` is the module namespace, searched by the bodies at call time.
struct SyntheticFunction {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionRecord* record;
    PyObject* const* param_names;  // interned, one per parameter; process lifetime
    PyObject* globals;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;
};

namespace binding_detail {

inline constexpr const char kSubclassNote[] =
    "Instances of subclasses of built-in types are refused here: this argument must be of the "
    "exact built-in type, which is stricter than PEP 484 type hints require.";

inline PyObject* count_error(const FunctionRecord& rec, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 rec.name, "exactly", static_cast<Py_ssize_t>(rec.arity), rec.arity == 1 ? "" : "s",
                 given);
    return nullptr;
}

inline const char* kind_type_name(Kind kind) {
    switch (kind) {
        case Kind::Text:
            return PyUnicode_Type.tp_name;
        case Kind::Dict:
            return PyDict_Type.tp_name;
        case Kind::List:
            return PyList_Type.tp_name;
        default:
            return "int";
    }
}

inline PyTypeObject* kind_type(Kind kind) {
    switch (kind) {
        case Kind::Text:
            return &PyUnicode_Type;
        case Kind::Dict:
            return &PyDict_Type;
        default:
            return &PyList_Type;
    }
}

inline void incorrect_type(const char* param, const char* expected, PyObject* value) {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
                 expected, Py_TYPE(value)->tp_name);
}

// Adds the subclass note to the pending exception through its add_note method; a failure to
// add it is dropped. The method name and the note are made once and kept for the process.
inline void attach_subclass_note() {
    static PyObject* method_name = nullptr;
    static PyObject* note = nullptr;
    PyObject* exc = PyErr_GetRaisedException();
    if (method_name == nullptr) method_name = PyUnicode_InternFromString("add_note");
    if (note == nullptr) note = PyUnicode_FromString(kSubclassNote);
    Ref added;
    if (method_name != nullptr && note != nullptr) {
        added = Ref::steal(PyObject_CallMethodOneArg(exc, method_name, note));
    }
    if (!added) PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

// Text equality of two exact str objects, as the interpreter compares them.
inline bool same_text(PyObject* a, PyObject* b) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (length != PyUnicode_GET_LENGTH(b)) return false;
    int kind = PyUnicode_KIND(a);
    if (kind != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(length) * static_cast<size_t>(kind)) == 0;
}

inline constexpr int kNoMatch = -1;
inline constexpr int kFailed = -2;

// Finds `key` among names[first, last): identity first, then text for an exact str, or the
// interpreter's equality for a str subclass (which may run Python code and fail).
inline int find_name(PyObject* const* names, int first, int last, PyObject* key) {
    for (int i = first; i < last; ++i) {
        if (names[i] == key) return i;
    }
    if (PyUnicode_CheckExact(key)) {
        for (int i = first; i < last; ++i) {
            if (same_text(names[i], key)) return i;
        }
        return kNoMatch;
    }
    for (int i = first; i < last; ++i) {
        Ref eq = Ref::steal(PyObject_RichCompare(key, names[i], Py_EQ));
        if (!eq) return kFailed;
        int truth = PyObject_IsTrue(eq.get());
        if (truth < 0) return kFailed;
        if (truth) return i;
    }
    return kNoMatch;
}

// The common keyword call: every keyword is one of the interned parameter names, for a
// parameter not bound by position, and together they fill every slot. Returns false, with
// nothing raised, for any other call, which `bind_keywords` then binds from the start.
[[gnu::always_inline]] inline bool bind_interned_keywords(int arity, PyObject* const* names,
                                                          PyObject* const* args, Py_ssize_t nargs,
                                                          PyObject* kwnames, Bound& out) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    if (nargs + nkw != arity) return false;
    for (int i = 0; i < arity; ++i) out.obj[i] = i < nargs ? args[i] : nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1;
        for (int i = static_cast<int>(nargs); i < arity; ++i) {
            if (names[i] == key) slot = i;
        }
        if (slot < 0 || out.obj[slot] != nullptr) return false;
        out.obj[slot] = args[nargs + k];
    }
    return true;
}

// Binds a call that passed keyword arguments, reading the caller's array in place. Returns
// false with an exception set.
[[gnu::noinline]] inline bool bind_keywords(const FunctionRecord& rec, PyObject* const* names,
                                            PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames, Bound& out) {
    const int arity = rec.arity;
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    if (nargs > arity) {
        count_error(rec, nargs);
        return false;
    }
    const int npos = static_cast<int>(nargs);
    for (int i = 0; i < npos; ++i) out.obj[i] = args[i];
    for (int i = npos; i < arity; ++i) out.obj[i] = nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        int slot = kNoMatch;
        for (int i = npos; i < arity; ++i) {
            if (names[i] == key) {
                slot = i;
                break;
            }
        }
        if (slot == kNoMatch && !PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", rec.name);
            return false;
        }
        if (slot == kNoMatch) slot = find_name(names, npos, arity, key);
        if (slot == kFailed) return false;
        if (slot != kNoMatch) {
            // A later keyword for the same parameter (only a native caller, or a str subclass
            // equal to several names, can pass one) takes its place.
            out.obj[slot] = value;
            continue;
        }
        slot = find_name(names, 0, npos, key);
        if (slot == kFailed) return false;
        if (slot != kNoMatch) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         rec.name, key);
            return false;
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", rec.name,
                     key);
        return false;
    }
    for (int i = npos; i < arity; ++i) {
        if (out.obj[i] == nullptr) {
            count_error(rec, i);
            return false;
        }
    }
    return true;
}

// Conversions in parameter order, then the exact-type tests in parameter order.
[[gnu::always_inline]] inline bool convert_and_check(const FunctionRecord& rec, Bound& b) {
    for (int i = 0; i < rec.arity; ++i) {
        const Param& p = rec.params[i];
        PyObject* value = b.obj[i];
        if (p.kind == Kind::Integer) {
            if (PyLong_CheckExact(value)) continue;
            if (!PyNumber_Check(value)) {
                incorrect_type(p.name, "int", value);
                return false;
            }
            b.converted[i] = Ref::steal(PyNumber_Long(value));
            if (!b.converted[i]) return false;
            b.obj[i] = b.converted[i].get();
        } else if (p.kind == Kind::Real) {
            if (PyFloat_CheckExact(value)) {
                b.real[i] = PyFloat_AS_DOUBLE(value);
                continue;
            }
            double d = PyFloat_AsDouble(value);
            if (d == -1.0 && PyErr_Occurred()) return false;
            b.real[i] = d;
        }
    }
    for (int i = 0; i < rec.arity; ++i) {
        const Param& p = rec.params[i];
        if (p.kind != Kind::Text && p.kind != Kind::Dict && p.kind != Kind::List) continue;
        PyObject* value = b.obj[i];
        PyTypeObject* expected = kind_type(p.kind);
        if (Py_TYPE(value) == expected) continue;
        incorrect_type(p.name, kind_type_name(p.kind), value);
        if (PyType_IsSubtype(Py_TYPE(value), expected)) attach_subclass_note();
        return false;
    }
    return true;
}

}  // namespace binding_detail

// The vectorcall entry of the function described by Table[I]. The record is a constant here,
// so the positional path, the conversions and the tests reduce to what that signature needs.
template <const FunctionRecord* Table, int I>
PyObject* record_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
    constexpr const FunctionRecord& rec = Table[I];
    auto* self = reinterpret_cast<SyntheticFunction*>(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Bound bound;
    if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
        if (nargs != rec.arity) return binding_detail::count_error(rec, nargs);
        for (int i = 0; i < rec.arity; ++i) bound.obj[i] = args[i];
    } else if (!binding_detail::bind_interned_keywords(rec.arity, self->param_names, args, nargs,
                                                       kwnames, bound) &&
               !binding_detail::bind_keywords(rec, self->param_names, args, nargs, kwnames,
                                              bound)) {
        return nullptr;
    }
    if (!binding_detail::convert_and_check(rec, bound)) return nullptr;
    return rec.body(self, bound);
}

// The classic call slot: the keyword dict becomes a names tuple and values after the
// positional arguments, as the interpreter's own call path does.
inline PyObject* function_call(PyObject* callable, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<SyntheticFunction*>(callable);
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* const* positional = reinterpret_cast<PyTupleObject*>(args)->ob_item;
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        return self->vectorcall(callable, positional, static_cast<size_t>(nargs), nullptr);
    }
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return nullptr;
        }
    }
    Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
    Ref kwnames = Ref::steal(PyTuple_New(nkw));
    if (!kwnames) return nullptr;
    // A tuple keeps the values alive, and unchangeable, while the binding runs Python code.
    Ref stack = Ref::steal(PyTuple_New(nargs + nkw));
    if (!stack) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i)
        PyTuple_SET_ITEM(stack.get(), i, Py_NewRef(positional[i]));
    // Nothing here runs Python code, so the dict keeps its size while it is read.
    pos = 0;
    Py_ssize_t k = 0;
    while (k < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
        PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
        PyTuple_SET_ITEM(stack.get(), nargs + k, Py_NewRef(value));
        ++k;
    }
    return self->vectorcall(callable, reinterpret_cast<PyTupleObject*>(stack.get())->ob_item,
                            static_cast<size_t>(nargs), kwnames.get());
}

}  // namespace synthetic
