// respond: the probes it recognises, one row each (the probe constant's name and substring, the
// builder, the parameters it reads), and the dispatcher that finds a command's probe and answers
// it with _ok(builder(...)).
#pragma once

#include "dmesg_xid.h"
#include "filesystem.h"
#include "inventory.h"
#include "name_lookup.h"

#include <algorithm>
#include <cstring>

namespace synthetic {
namespace {

// Defined with the records in synthetic.cpp, the one file that includes this one: _ok's body,
// and the interned name of the function whose body is Impl.
PyObject* ok_impl(SyntheticFunction* self, PyObject* stdout_text);
template <auto Impl>
PyObject* name_of();

// A copy of HEALTHY as bound now, updated with the caller's parameters.
Ref effective_parameters(SyntheticFunction* self, PyObject* params) {
    Ref healthy = resolve(self, interned.HEALTHY);
    if (!healthy) return {};
    if (healthy.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
        return {};
    }
    // Reentry points: dict(HEALTHY) (a copy compares colliding keys), the update with the
    // caller's parameters.
    SYNTHETIC_REENTRY(PyDict_CheckExact(healthy.get()) ? "dict copy" : "call");
    Ref effective = Ref::steal(
        PyDict_CheckExact(healthy.get())
            ? PyDict_Copy(healthy.get())
            : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), healthy.get()));
    if (!effective) return {};
    if (PyDict_GET_SIZE(params) == 0) return effective;
    SYNTHETIC_REENTRY("dict merge");
    if (PyDict_Update(effective.get(), params) < 0) return {};
    return effective;
}

// effective[key] of the effective parameters (an exact dict), raising KeyError for a missing key.
Ref read_key(PyObject* effective, PyObject* key) {
    SYNTHETIC_REENTRY("lookup");
    PyObject* value = PyDict_GetItemWithError(effective, key);
    if (value != nullptr) return Ref::xnew_ref(value);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return {};
}

// int(value): an exact int unchanged.
Ref as_int(Ref value) {
    if (!value || PyLong_CheckExact(value.get())) return value;
    SYNTHETIC_REENTRY("conversion");
    return Ref::steal(PyNumber_Long(value.get()));
}

// callable(*args) from the body of `caller`, which holds `callable`. The module's own functions
// are entered at their inner entry: the same binding and checks as a call through the
// interpreter, without its generic call path; the inner entry counts the depth wherever a cycle
// could pass it (binding.h, record_inner_entry).
PyObject* call_function(Dispatcher caller, PyObject* callable, PyObject* const* args,
                        Py_ssize_t nargs) {
    if (Py_IS_TYPE(callable, process.function_type)) {
        auto* fn = reinterpret_cast<SyntheticFunction*>(callable);
        return fn->inner_entry(caller, fn, args, nargs);
    }
    SYNTHETIC_REENTRY("call");
    return PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), nullptr);
}

// Calls `builder(args...)` and wraps its text with `ok`.
PyObject* build_and_wrap(Dispatcher self, PyObject* ok, PyObject* builder, PyObject* const* args,
                         Py_ssize_t nargs) {
    Ref text = Ref::steal(call_function(self, builder, args, nargs));
    if (!text) return nullptr;
    PyObject* ok_args[] = {text.get()};
    return call_function(self, ok, ok_args, 1);
}

// max(int(gpu_count) + int(effective.get("gpu_count_delta", 0)), 0): the inventory's row count,
// in machine integers when both fit. Read before anything else the inventory probe looks up.
Ref inventory_count(PyObject* effective) {
    Ref base = as_int(read_key(effective, interned.gpu_count));
    if (!base) return {};
    Ref delta;
    {
        SYNTHETIC_REENTRY("lookup");
        PyObject* found = PyDict_GetItemWithError(effective, interned.gpu_count_delta);
        if (found == nullptr && PyErr_Occurred()) return {};
        delta = as_int(Ref::xnew_ref(found != nullptr ? found : process.zero));
    }
    if (!delta) return {};
    Ref count;
    int overflow_base = 0;
    int overflow_delta = 0;
    long long sum = 0;
    long long b = PyLong_AsLongLongAndOverflow(base.get(), &overflow_base);
    long long d = PyLong_AsLongLongAndOverflow(delta.get(), &overflow_delta);
    if (overflow_base == 0 && overflow_delta == 0 && !__builtin_add_overflow(b, d, &sum)) {
        count = sum > 0 ? Ref::steal(PyLong_FromLongLong(sum)) : Ref::xnew_ref(process.zero);
    } else {
        // Both are exact ints (as_int): the sum and the comparison run no Python code.
        count = Ref::steal(PyNumber_Add(base.get(), delta.get()));
        if (!count) return {};
        int positive = PyObject_RichCompareBool(count.get(), process.zero, Py_GT);
        if (positive < 0) return {};
        if (!positive) count = Ref::xnew_ref(process.zero);
    }
    return count;
}

// The probes `respond` recognises, in the order it tests them, one row each: what a probe is.
// The import steps bind each row's substring as a module constant, under its name. A command
// answers to the first row whose constant (looked up at the call) it holds; a row that needs
// "dmesg" is tested only when the command also holds that. The answer: `first` (when the row
// has one) computed from the effective parameters, then _ok and the builder looked up, then
// the keys read in order, and _ok(builder(first, keys...)).
using InternedName = PyObject* InternedStrings::*;
constexpr size_t kMaxProbeKeys = 3;

struct Probe {
    InternedName constant;  // the module constant's name
    const char* substring;  // its value at import
    bool needs_dmesg;
    PyObject* (*builder_name)();  // name_of<the builder's body>
    int builder_arity;
    Ref (*first)(PyObject* effective);
    InternedName keys[kMaxProbeKeys];
    size_t key_count;
};

// A row whose builder is the function with body Builder. The builder is named by its body, as
// name_of does, and its arity read from that body, so that the row needs no comparison of
// function pointers (which the UBSan build's GCC refuses in a constant expression).
template <auto Builder, typename... Key>
constexpr Probe probe_row(InternedName constant, const char* substring, bool needs_dmesg,
                          Ref (*first)(PyObject*), Key... keys) {
    static_assert(sizeof...(Key) <= kMaxProbeKeys, "kMaxProbeKeys holds every row's keys");
    return {.constant = constant,
            .substring = substring,
            .needs_dmesg = needs_dmesg,
            .builder_name = name_of<Builder>,
            .builder_arity = body_of<Builder>.arity,
            .first = first,
            .keys = {keys...},
            .key_count = sizeof...(Key)};
}

constexpr Probe kProbes[] = {
    probe_row<inventory_csv_impl>(&InternedStrings::INVENTORY_PROBE,
                                  "--query-gpu=index,name,temperature.gpu", false, inventory_count,
                                  &InternedStrings::gpu_name, &InternedStrings::temperature_c,
                                  &InternedStrings::driver),
    probe_row<dmesg_xid_impl>(&InternedStrings::DMESG_XID_PROBE, "NVRM: Xid", true, nullptr,
                              &InternedStrings::xid_codes),
    probe_row<filesystem_json_impl>(&InternedStrings::FILESYSTEM_PROBE, "disk_free_pct", false,
                                    nullptr, &InternedStrings::disk_free_gb,
                                    &InternedStrings::disk_free_pct),
};

// Each builder takes its row's arguments: the first (when the row has one), then its keys.
static_assert(std::ranges::all_of(kProbes,
                                  [](const Probe& probe) {
                                      return probe.builder_arity ==
                                             static_cast<int>(probe.key_count) +
                                                 (probe.first != nullptr ? 1 : 0);
                                  }),
              "a probe's builder takes one argument per key, after its first");

// _ok(builder(...)) for the probe the command answers to.
PyObject* answer(Dispatcher self, const Probe& probe, PyObject* effective) {
    constexpr size_t kMaxArgs = kMaxProbeKeys + 1;
    Ref args[kMaxArgs];
    size_t nargs = 0;
    if (probe.first != nullptr) {
        args[nargs] = probe.first(effective);
        if (!args[nargs]) return nullptr;
        ++nargs;
    }
    Ref ok = resolve(self, name_of<ok_impl>());
    if (!ok) return nullptr;
    Ref builder = resolve(self, probe.builder_name());
    if (!builder) return nullptr;
    // Reentry point: each key's lookup in the effective parameters, a dict of the call's own.
    for (size_t k = 0; k < probe.key_count; ++k, ++nargs) {
        args[nargs] = read_key(effective, interned.*probe.keys[k]);
        if (!args[nargs]) return nullptr;
    }
    PyObject* raw[kMaxArgs];
    for (size_t i = 0; i < nargs; ++i) raw[i] = args[i].get();
    return build_and_wrap(self, ok.get(), builder.get(), raw, static_cast<Py_ssize_t>(nargs));
}

// A byte search: candidates found by their first byte, a few false starts tolerated before the
// remaining text goes to memmem, so a pathological command still costs linear time.
bool contains_bytes(const unsigned char* text, size_t length, const unsigned char* needle,
                    size_t needle_length) {
    if (needle_length > length) return false;
    const unsigned char* p = text;
    const unsigned char* last = text + (length - needle_length);
    for (int false_starts = 0; false_starts < 8; ++false_starts) {
        p = static_cast<const unsigned char*>(
            std::memchr(p, needle[0], static_cast<size_t>(last - p) + 1));
        if (p == nullptr) return false;
        if (std::memcmp(p, needle, needle_length) == 0) return true;
        if (p == last) return false;
        ++p;
    }
    return memmem(p, static_cast<size_t>(last - p) + needle_length, needle, needle_length) !=
           nullptr;
}

// `needle in command` for a str needle. Both one byte wide (the usual case: ASCII commands and
// probe constants) is a byte search; anything else is the interpreter's own test, which also
// raises its TypeError for a needle that is not a str.
int contains(PyObject* command, PyObject* needle) {
    if (PyUnicode_Check(needle) && PyUnicode_KIND(command) == PyUnicode_1BYTE_KIND &&
        PyUnicode_KIND(needle) == PyUnicode_1BYTE_KIND) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(needle);
        if (length == 0) return 1;
        const bool found = contains_bytes(
            PyUnicode_1BYTE_DATA(command), static_cast<size_t>(PyUnicode_GET_LENGTH(command)),
            PyUnicode_1BYTE_DATA(needle), static_cast<size_t>(length));
        return found ? 1 : 0;
    }
    return PyUnicode_Contains(command, needle);
}

// 1 when the command holds the probe constant bound under `name`, 0 when not, -1 on error.
int contains_probe(SyntheticFunction* self, PyObject* command, PyObject* name) {
    Ref probe = resolve(self, name);
    if (!probe) return -1;
    return contains(command, probe.get());
}

PyObject* respond_impl(Dispatcher self, PyObject* command, PyObject* params) {
    Ref effective = effective_parameters(self, params);
    if (!effective) return nullptr;
    // Reentry points: each row's constant lookup (resolve). The command is read again after it:
    // an exact str, which the call holds.
    for (const Probe& probe : kProbes) {
        int hit = 0;
        if (probe.needs_dmesg) {
            hit = contains(command, interned.dmesg);
            if (hit < 0) return nullptr;
            if (!hit) continue;
        }
        hit = contains_probe(self, command, interned.*probe.constant);
        if (hit < 0) return nullptr;
        if (hit) return answer(self, probe, effective.get());
    }
    Py_RETURN_NONE;
}

}  // namespace
}  // namespace synthetic
