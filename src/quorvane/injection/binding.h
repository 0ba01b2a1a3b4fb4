// The call binding shared by every function of the synthetic module.
//
// A function is described by a FunctionRecord: its name, doc text, parameters (each with a
// kind that says how the argument is tested or converted) and a body. The binding binds the
// caller's arguments to the record's parameters, converts and tests them, and hands the body a
// Bound of typed values. The body never parses arguments. Each record gets two entries,
// compiled for its signature and made together by `entries_for` (the end of this file): its
// vectorcall entry (`record_vectorcall`), for every call from outside, and its inner entry
// (`record_inner_entry`), for a call from one of the module's own bodies that dispatches to it.
// Both bind and check alike.
//
// The call path, from outside: the interpreter calls `fn->vectorcall` (record_vectorcall),
// which binds in `bind_and_run` and calls the body through `rec.body.call` (BodyAdapter, which
// only unpacks the bound values into the body's own parameters). From a body: `fn->inner_entry`
// (record_inner_entry), then the same two steps. An entry is a template over its record: the
// record as a constant reduces the binding to what that signature needs, which one entry that
// reads its record at run time (`fn->record`) cannot (bench/README.md, "The call entries", has
// the figures).
#pragma once

#include "call_depth.h"
#include "handles.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace synthetic {

// How a parameter is tested or converted before the body runs: the exact kinds take exactly
// that built-in type (a subclass is refused), the converted kinds take what the conversion takes.
enum class Kind : unsigned char {
    ExactStr,
    ExactDict,
    ExactList,
    // An exact int unchanged, else anything with a number protocol through int().
    ConvertedInt,
    // A number read as a double (PyFloat_AsDouble): a float, else __float__, else __index__; a
    // str is refused.
    ConvertedReal,
    Any,  // untested
};
inline constexpr size_t kKindCount = static_cast<size_t>(Kind::Any) + 1;

inline constexpr int kMaxParams = 4;

// The word that names each kind in a doc's signature line, by kind; none for the untested kind.
inline constexpr const char* kKindWords[] = {"str", "dict", "list", "int", "double", ""};
static_assert(std::size(kKindWords) == kKindCount, "a word for every kind");

constexpr const char* kind_word(Kind kind) {
    return kKindWords[static_cast<size_t>(kind)];
}

struct Param {
    const char* name;
    Kind kind;
    const char* annotation;
};

struct SyntheticFunction;

namespace binding_detail {
template <auto Impl>
struct BodyAdapter;
}  // namespace binding_detail

// The function object of a body that calls the module's own functions at their inner entries.
// Only the binding makes one, and only for a body that names it as its first parameter; an
// inner entry takes one from its caller. So the bodies that can reach an inner entry are
// exactly those whose signature says so, and `Body::dispatches` reads that signature.
class Dispatcher {
  public:
    // The function itself, implicitly, for the name lookups of the body.
    operator SyntheticFunction*() const { return fn_; }

  private:
    explicit Dispatcher(SyntheticFunction* fn) : fn_(fn) {}
    SyntheticFunction* fn_;

    template <auto Impl>
    friend struct binding_detail::BodyAdapter;
};

// The values of a call to a function of N parameters: `obj[i]` for object kinds and `real[i]`
// for real parameters. Each argument is held by a strong reference of the call's own (replaced
// by its int() conversion for an integer parameter): a caller may drop its own references,
// even the array it passed, while Python code runs during the call (tests/test_hostile.py,
// test_arguments_dropped_by_the_caller_mid_call_stay_alive). Sized by the arity, so that a
// call releases no more slots than it bound.
template <int N>
struct Bound {
    static_assert(N > 0, "every function takes at least one parameter");
    Ref obj[N];      // every slot is set by the binding
    double real[N];  // set for real parameters only
};

// A function's body as the binding calls it, with what the body itself takes: its parameter
// count, which parameters are doubles (the real kind) rather than objects, and whether it takes
// its function as Dispatcher (it calls other functions of the module at their inner entries).
// `body_of<impl>` derives all of it from the body's own signature.
struct Body {
    PyObject* (*call)(SyntheticFunction* self, const Ref* obj, const double* real);
    int arity;
    bool takes_real[kMaxParams];
    bool dispatches;
};

namespace binding_detail {

template <typename P, size_t I>
P bound_value(const Ref* obj, const double* real) {
    if constexpr (std::is_same_v<P, double>) {
        return real[I];
    } else {
        static_assert(std::is_same_v<P, PyObject*>, "a body takes PyObject* or double values");
        return obj[I].get();
    }
}

template <typename Self, typename... P, PyObject* (*Impl)(Self, P...)>
struct BodyAdapter<Impl> {
    static_assert(sizeof...(P) <= kMaxParams);
    static_assert(std::is_same_v<Self, SyntheticFunction*> || std::is_same_v<Self, Dispatcher>,
                  "a body takes its function as SyntheticFunction* or as Dispatcher");
    static constexpr bool dispatches = std::is_same_v<Self, Dispatcher>;
    [[gnu::always_inline]] static Self self_of(SyntheticFunction* self) {
        if constexpr (dispatches) {
            return Dispatcher(self);
        } else {
            return self;
        }
    }
    template <size_t... I>
    [[gnu::always_inline]] static PyObject* call_with(SyntheticFunction* self, const Ref* obj,
                                                      const double* real,
                                                      std::index_sequence<I...> /*indices*/) {
        return Impl(self_of(self), bound_value<P, I>(obj, real)...);
    }
    static PyObject* call(SyntheticFunction* self, const Ref* obj, const double* real) {
        return call_with(self, obj, real, std::index_sequence_for<P...>{});
    }
    static constexpr Body body = {call, sizeof...(P), {std::is_same_v<P, double>...}, dispatches};
};

}  // namespace binding_detail

template <auto Impl>
inline constexpr Body body_of = binding_detail::BodyAdapter<Impl>::body;

struct FunctionRecord {
    const char* name;
    // The doc below its signature line (empty: the doc is that line alone); the line itself
    // is made from the rows below at import (make_doc in synthetic.cpp).
    const char* doc;
    const char* return_annotation;
    Param params[kMaxParams];
    Body body;

    // The number of parameters: the leading rows of `params` that have a name.
    constexpr int arity() const {
        int n = 0;
        while (n < kMaxParams && params[n].name != nullptr) ++n;
        return n;
    }

    // The body takes one value per parameter: a double exactly where the kind is real.
    constexpr bool body_fits() const {
        if (body.arity != arity()) return false;
        for (int i = 0; i < arity(); ++i) {
            if (body.takes_real[i] != (params[i].kind == Kind::ConvertedReal)) return false;
        }
        return true;
    }
};

// The entry for a call from one of the module's own bodies (record_inner_entry).
using InnerEntry = PyObject* (*)(Dispatcher caller, SyntheticFunction* fn, PyObject* const* args,
                                 Py_ssize_t nargs);

// The function objects: callable through vectorcall, with the attributes that Python tools
// read from functions. `globals` is the module namespace, searched by the bodies at call time.
struct SyntheticFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;  // its record's vectorcall entry
    InnerEntry inner_entry;     // its record's inner entry
    const FunctionRecord* record;
    PyObject* param_names[kMaxParams];  // interned, one per parameter (strong)
    PyObject* globals;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;
};

namespace binding_detail {

inline PyObject* count_error(const FunctionRecord& rec, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 rec.name, "exactly", static_cast<Py_ssize_t>(rec.arity()),
                 rec.arity() == 1 ? "" : "s", given);
    return nullptr;
}

// The exact built-in type that a parameter of each kind must have, by kind; none for the kinds
// that convert or take anything.
inline constexpr PyTypeObject* kKindTypes[] = {&PyUnicode_Type, &PyDict_Type, &PyList_Type,
                                               nullptr,         nullptr,      nullptr};
static_assert(std::size(kKindTypes) == kKindCount, "a type or none for every kind");

inline PyTypeObject* kind_type(Kind kind) {
    return kKindTypes[static_cast<size_t>(kind)];
}

inline void incorrect_type(const char* param, const char* expected, PyObject* value) {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
                 expected, Py_TYPE(value)->tp_name);
}

// The note on the TypeError for an argument whose type is a subclass of the one its kind asks for.
inline constexpr char kSubclassNote[] =
    "Instances of subclasses of built-in types are refused here: this argument must be of "
    "the exact built-in type, which is stricter than PEP 484 type hints require.";

// Adds kSubclassNote to the pending exception through its add_note method; a failure to add it
// is dropped (PyErr_SetRaisedException replaces it). Only a refused argument comes here, so the
// note's str is made at the call.
inline void attach_subclass_note() {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    SYNTHETIC_REENTRY("call");
    Ref added = Ref::steal(PyObject_CallMethod(exc.get(), "add_note", "s", kSubclassNote));
    PyErr_SetRaisedException(exc.release());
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

// Finds `key` among names[first, last): by text for an exact str (a key identical to a name has
// its text), by the interpreter's equality for a str subclass (which may run Python code and
// fail; it is never identical to a name, an exact str). Reentry points: each comparison and its
// truth test; `names` (the function's own, which the call holds) and `key` (held by the call's
// kwnames) are all that is read again after them.
inline int find_name(PyObject* const* names, int first, int last, PyObject* key) {
    if (PyUnicode_CheckExact(key)) {
        for (int i = first; i < last; ++i) {
            if (same_text(names[i], key)) return i;
        }
        return kNoMatch;
    }
    for (int i = first; i < last; ++i) {
        SYNTHETIC_REENTRY("comparison");
        Ref eq = Ref::steal(PyObject_RichCompare(key, names[i], Py_EQ));
        if (!eq) return kFailed;
        SYNTHETIC_REENTRY("truth test");
        int truth = PyObject_IsTrue(eq.get());
        if (truth < 0) return kFailed;
        if (truth) return i;
    }
    return kNoMatch;
}

// The common keyword call: every keyword is one of the interned parameter names, for a
// parameter not bound by position, and together they fill every slot. Runs no Python code.
// Returns false, with nothing raised, for any other call, which `bind_keywords` then binds from
// the start.
[[gnu::always_inline]] inline bool bind_interned_keywords(int arity, PyObject* const* names,
                                                          PyObject* const* args, Py_ssize_t nargs,
                                                          PyObject* kwnames, PyObject** slots) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    if (nargs + nkw != arity) return false;
    for (int i = 0; i < arity; ++i) slots[i] = i < nargs ? args[i] : nullptr;
    // No reentry point: names compared by identity only.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1;
        for (int i = static_cast<int>(nargs); i < arity; ++i) {
            if (names[i] == key) slot = i;
        }
        if (slot < 0 || slots[slot] != nullptr) return false;
        slots[slot] = args[nargs + k];
    }
    return true;
}

// Binds one keyword argument for `bind_keywords`, whose tuples hold `key` and `value` while
// Python code runs here (the function holds `names`). Returns false with an exception set.
inline bool bind_keyword(const FunctionRecord& rec, PyObject* const* names, int npos, PyObject* key,
                         PyObject* value, Ref* out) {
    const int arity = rec.arity();
    int slot = kNoMatch;
    for (int i = npos; i < arity; ++i) {
        if (names[i] == key) {
            slot = i;
            break;
        }
    }
    if (slot == kNoMatch) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", rec.name);
            return false;
        }
        slot = find_name(names, npos, arity, key);
        if (slot == kFailed) return false;
    }
    if (slot != kNoMatch) {
        // A later keyword for the same parameter (only a native caller, or a str subclass
        // equal to several names, can pass one) takes its place.
        out[slot] = Ref::new_ref(value);
        return true;
    }
    slot = find_name(names, 0, npos, key);
    if (slot == kFailed) return false;
    if (slot != kNoMatch) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     rec.name, key);
        return false;
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", rec.name, key);
    return false;
}

// Binds a call that passed keyword arguments. Comparing a str-subclass keyword name runs
// Python code, which may free the caller's array and names: both are held in a tuple of the
// call's own first, and every value is read from there (tests/test_binding.py,
// test_keywords_bind_from_the_calls_own_copy_when_a_keyword_name_frees_the_callers_array).
// Returns false with an exception set.
[[gnu::noinline]] inline bool bind_keywords(const FunctionRecord& rec, PyObject* const* names,
                                            PyObject* const* caller_args, Py_ssize_t nargs,
                                            PyObject* caller_kwnames, Ref* out) {
    const int arity = rec.arity();
    if (nargs > arity) {
        count_error(rec, nargs);
        return false;
    }
    Ref kwnames = Ref::xnew_ref(caller_kwnames);
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames.get());
    Ref stack = Ref::steal(PyTuple_New(nargs + nkw));
    if (!stack) return false;
    for (Py_ssize_t i = 0; i < nargs + nkw; ++i) {
        PyTuple_SET_ITEM(stack.get(), i, Py_NewRef(caller_args[i]));
    }
    PyObject* const* args = &PyTuple_GET_ITEM(stack.get(), 0);
    const int npos = static_cast<int>(nargs);
    for (int i = 0; i < npos; ++i) out[i] = Ref::new_ref(args[i]);
    for (int i = npos; i < arity; ++i) out[i] = Ref();
    // Reentry points: bind_keyword's comparisons of a str-subclass name, and the release of a
    // value a later keyword replaces. Each step reads its key and value from the call's own
    // tuples again.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames.get(), k);
        if (!bind_keyword(rec, names, npos, key, args[nargs + k], out)) return false;
    }
    for (int i = npos; i < arity; ++i) {
        if (!out[i]) {
            count_error(rec, i);
            return false;
        }
    }
    return true;
}

// The conversions, in parameter order: int() of an integer parameter that is not an exact int,
// the double of a real parameter. Returns false with an exception set. Reentry points: each
// conversion, and the release of the value int() replaces; every value is read from the call's
// own slots, after the previous conversion.
[[gnu::always_inline]] inline bool convert_arguments(const FunctionRecord& rec, Ref* obj,
                                                     double* real) {
    for (int i = 0; i < rec.arity(); ++i) {
        const Param& p = rec.params[i];
        PyObject* value = obj[i].get();
        if (p.kind == Kind::ConvertedInt) {
            if (PyLong_CheckExact(value)) continue;
            if (!PyNumber_Check(value)) {
                incorrect_type(p.name, "int", value);
                return false;
            }
            SYNTHETIC_REENTRY("conversion");
            obj[i] = Ref::steal(PyNumber_Long(value));
            if (!obj[i]) return false;
        } else if (p.kind == Kind::ConvertedReal) {
            if (PyFloat_CheckExact(value)) {
                real[i] = PyFloat_AS_DOUBLE(value);
                continue;
            }
            SYNTHETIC_REENTRY("conversion");
            double d = PyFloat_AsDouble(value);
            if (d == -1.0 && PyErr_Occurred()) return false;
            real[i] = d;
        }
    }
    return true;
}

// The exact-type tests, in parameter order, once every conversion has been made. Returns false
// with an exception set. Reentry point: the note's add_note call, after which the loop ends.
[[gnu::always_inline]] inline bool check_exact_types(const FunctionRecord& rec, const Ref* obj) {
    for (int i = 0; i < rec.arity(); ++i) {
        const Param& p = rec.params[i];
        PyTypeObject* expected = kind_type(p.kind);
        if (expected == nullptr) continue;
        PyObject* value = obj[i].get();
        if (Py_TYPE(value) == expected) continue;
        incorrect_type(p.name, expected->tp_name, value);
        if (PyType_IsSubtype(Py_TYPE(value), expected)) attach_subclass_note();
        return false;
    }
    return true;
}

// Binds, converts and tests the arguments of a call to `rec`, then runs its body.
template <const FunctionRecord* Table, size_t I>
[[gnu::always_inline]] inline PyObject* bind_and_run(SyntheticFunction* self, PyObject* const* args,
                                                     Py_ssize_t nargs, PyObject* kwnames) {
    constexpr const FunctionRecord& rec = Table[I];
    constexpr int arity = rec.arity();
    Bound<arity> bound;
    // An empty names tuple (only a native caller passes one) takes the keyword path, which
    // binds it as the positional path would.
    if (kwnames == nullptr) {
        if (nargs != arity) return count_error(rec, nargs);
        for (int i = 0; i < arity; ++i) bound.obj[i] = Ref::new_ref(args[i]);
    } else {
        PyObject* slots[kMaxParams];
        if (bind_interned_keywords(arity, self->param_names, args, nargs, kwnames, slots)) {
            for (int i = 0; i < arity; ++i) bound.obj[i] = Ref::new_ref(slots[i]);
        } else if (!bind_keywords(rec, self->param_names, args, nargs, kwnames, bound.obj)) {
            return nullptr;
        }
    }
    if (!convert_arguments(rec, bound.obj, bound.real) || !check_exact_types(rec, bound.obj)) {
        return nullptr;
    }
    return rec.body.call(self, bound.obj, bound.real);
}

}  // namespace binding_detail

// The vectorcall entry of the function described by Table[I]. The record is a constant here,
// so the positional path, the conversions and the tests reduce to what that signature needs.
template <const FunctionRecord* Table, size_t I>
PyObject* record_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
    CallDepth depth;
    if (!depth.enter()) return nullptr;
    // The caller's reference to the function may go while the body runs Python code (a
    // partial whose state is replaced mid-call): the call holds one of its own
    // (tests/test_hostile.py, "respond: the function object itself").
    Ref self = Ref::new_ref(callable);
    PyObject* result =
        binding_detail::bind_and_run<Table, I>(reinterpret_cast<SyntheticFunction*>(self.get()),
                                               args, PyVectorcall_NARGS(nargsf), kwnames);
    depth.leave();
    return result;
}

// The entry for a call from one of the module's own bodies (respond to its builders and to
// _ok): the binding, conversions and tests of a call from outside, without its hold on the
// function, which the calling body has (it holds the function it looked up). Only a body that
// takes Dispatcher can call one, since the entry asks its caller for one.
//
// The depth count is skipped exactly where no cycle can pass: the entry of a body that cannot
// itself call an inner entry (it does not take Dispatcher) counts nothing, and any call that
// body makes back into the module goes through a vectorcall entry, which counts. The entry of a
// body that does take Dispatcher (respond) counts, so a cycle made of inner entries alone (a
// builder rebound to respond itself) still passes a count on every round
// (tests/test_hostile.py, test_every_rebinding_ends_in_an_exception_and_the_module_still_works).
template <const FunctionRecord* Table, size_t I>
PyObject* record_inner_entry(Dispatcher /*caller*/, SyntheticFunction* fn, PyObject* const* args,
                             Py_ssize_t nargs) {
    if constexpr (Table[I].body.dispatches) {
        CallDepth depth;
        if (!depth.enter()) return nullptr;
        PyObject* result = binding_detail::bind_and_run<Table, I>(fn, args, nargs, nullptr);
        depth.leave();
        return result;
    } else {
        return binding_detail::bind_and_run<Table, I>(fn, args, nargs, nullptr);
    }
}

// Both entries of one record.
struct Entries {
    vectorcallfunc vectorcall;
    InnerEntry inner_entry;
};

// The entries of every record of Table, in the table's order.
template <const FunctionRecord* Table, size_t... I>
constexpr std::array<Entries, sizeof...(I)> entries_for(std::index_sequence<I...> /*indices*/) {
    return {{{record_vectorcall<Table, I>, record_inner_entry<Table, I>}...}};
}

}  // namespace synthetic
