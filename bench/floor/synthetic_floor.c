/* synthetic_floor: the C-API work that any implementation of quorvane.injection.synthetic has to
 * do for a call, and nothing more. The benchmark times the real functions against these.
 *
 *   call_*          bind the arguments of a function of the same arity and parameter names
 *                   (METH_FASTCALL | METH_KEYWORDS) and return None, or "" for dmesg_xid.
 *   typed_dmesg_xid, typed_overlay
 *                   the same binding behind an object of a callable type of its own (like the
 *                   module's function objects, which the interpreter cannot specialise the way
 *                   it specialises builtins): return "", or the snapshots list.
 *   copy_str(s)     allocate a str of the same length and kind as s and copy its characters.
 *   overlay(l, o)   per snapshot what dict(snapshot) does for a dict (a new dict, then
 *                   PyDict_Merge) and one PyDict_Update, plus the result list; an empty overlay
 *                   hands back l itself.
 *   ok(cls, text)   call cls(["bash", "-lc", "<synthetic-injection>"], 0, text, "").
 *   dispatch(cls, baseline, params, text)
 *                   copy baseline, update it with params, then do what ok() does.
 *   filesystem_json(json, gb, pct)
 *                   two float conversions, the four-member dict, json.dumps(d, sort_keys=True).
 *
 * Constants and interned names are created once at import and live as long as the process.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>
#include <string.h>

static PyObject* names_dmesg_xid[1];
static PyObject* names_filesystem_json[2];
static PyObject* names_inventory_csv[4];

static PyObject* s_empty;
static PyObject* s_bash;
static PyObject* s_lc;
static PyObject* s_marker;
static PyObject* s_dumps;
static PyObject* s_disk_total_gb;
static PyObject* s_disk_free_gb;
static PyObject* s_disk_free_pct;
static PyObject* s_inode_free_pct;
static PyObject* kw_sort_keys;
static PyObject* f_disk_total_gb;
static PyObject* f_inode_free_pct;
static PyObject* i_zero;

/* Binds nargs positional values and the keyword values named in kwnames to the n parameters in
 * names, into out (borrowed references). Keyword names are matched by identity first, then by
 * text. Returns 0, or -1 with a TypeError set. */
static int bind_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject* const* names, Py_ssize_t n, PyObject** out) {
    Py_ssize_t nkw = kwnames == NULL ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nargs > n || nargs + nkw != n) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd positional argument%s (%zd given)",
                     fname, n, n == 1 ? "" : "s", nargs + nkw);
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; i++) out[i] = i < nargs ? args[i] : NULL;
    for (Py_ssize_t j = 0; j < nkw; j++) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        Py_ssize_t k = nargs;
        while (k < n && names[k] != key) k++;
        if (k == n && PyUnicode_Check(key)) {
            for (k = nargs; k < n; k++) {
                if (PyUnicode_Compare(key, names[k]) == 0) break;
            }
        }
        if (k == n || out[k] != NULL) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fname,
                         key);
            return -1;
        }
        out[k] = args[nargs + j];
    }
    return 0;
}

static int check_nargs(const char* fname, Py_ssize_t nargs, Py_ssize_t n) {
    if (nargs == n) return 0;
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd arguments (%zd given)", fname, n, nargs);
    return -1;
}

static PyObject* call_dmesg_xid(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    (void)self;
    PyObject* bound[1];
    if (bind_args("call_dmesg_xid", args, nargs, kwnames, names_dmesg_xid, 1, bound) < 0)
        return NULL;
    return Py_NewRef(s_empty);
}

static PyObject* call_filesystem_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
    (void)self;
    PyObject* bound[2];
    if (bind_args("call_filesystem_json", args, nargs, kwnames, names_filesystem_json, 2, bound) <
        0)
        return NULL;
    Py_RETURN_NONE;
}

static PyObject* call_inventory_csv(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    (void)self;
    PyObject* bound[4];
    if (bind_args("call_inventory_csv", args, nargs, kwnames, names_inventory_csv, 4, bound) < 0)
        return NULL;
    Py_RETURN_NONE;
}

static PyObject* copy_str(PyObject* self, PyObject* s) {
    (void)self;
    if (!PyUnicode_Check(s)) {
        PyErr_SetString(PyExc_TypeError, "copy_str() expects a str");
        return NULL;
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    PyObject* r = PyUnicode_New(n, PyUnicode_MAX_CHAR_VALUE(s));
    if (r == NULL) return NULL;
    memcpy(PyUnicode_DATA(r), PyUnicode_DATA(s), (size_t)n * (size_t)PyUnicode_KIND(s));
    return r;
}

static PyObject* overlay(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    if (check_nargs("overlay", nargs, 2) < 0) return NULL;
    PyObject* snapshots = args[0];
    PyObject* over = args[1];
    if (!PyList_CheckExact(snapshots) || !PyDict_CheckExact(over)) {
        PyErr_SetString(PyExc_TypeError, "overlay() expects a list and a dict");
        return NULL;
    }
    if (PyDict_GET_SIZE(over) == 0) return Py_NewRef(snapshots);
    Py_ssize_t n = PyList_GET_SIZE(snapshots);
    PyObject* merged = PyList_New(n);
    if (merged == NULL) return NULL;
    for (Py_ssize_t i = 0; i < n; i++) {
        /* A key's __eq__ may run during the update and change the caller's list. */
        if (i >= PyList_GET_SIZE(snapshots)) {
            PyErr_SetString(PyExc_RuntimeError, "list changed size during overlay()");
            goto fail;
        }
        PyObject* snapshot = Py_NewRef(PyList_GET_ITEM(snapshots, i));
        if (!PyDict_Check(snapshot)) {
            Py_DECREF(snapshot);
            PyErr_SetString(PyExc_TypeError, "overlay() expects a list of dicts");
            goto fail;
        }
        PyObject* clone = PyDict_New();
        if (clone != NULL && PyDict_Merge(clone, snapshot, 1) < 0) Py_CLEAR(clone);
        Py_DECREF(snapshot);
        if (clone == NULL) goto fail;
        if (PyDict_Update(clone, over) < 0) {
            Py_DECREF(clone);
            goto fail;
        }
        PyList_SET_ITEM(merged, i, clone);
    }
    return merged;
fail:
    Py_DECREF(merged); /* the slots not yet filled are NULL, which list_dealloc skips */
    return NULL;
}

/* cls(["bash", "-lc", "<synthetic-injection>"], 0, text, "") */
static PyObject* make_result(PyObject* cls, PyObject* text) {
    PyObject* vector = PyList_New(3);
    if (vector == NULL) return NULL;
    PyList_SET_ITEM(vector, 0, Py_NewRef(s_bash));
    PyList_SET_ITEM(vector, 1, Py_NewRef(s_lc));
    PyList_SET_ITEM(vector, 2, Py_NewRef(s_marker));
    PyObject* argv[4] = {vector, i_zero, text, s_empty};
    PyObject* result = PyObject_Vectorcall(cls, argv, 4, NULL);
    Py_DECREF(vector);
    return result;
}

static PyObject* ok(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    if (check_nargs("ok", nargs, 2) < 0) return NULL;
    return make_result(args[0], args[1]);
}

static PyObject* dispatch(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    if (check_nargs("dispatch", nargs, 4) < 0) return NULL;
    if (!PyDict_Check(args[1]) || !PyDict_Check(args[2])) {
        PyErr_SetString(PyExc_TypeError, "dispatch() expects two dicts");
        return NULL;
    }
    PyObject* effective = PyDict_Copy(args[1]);
    if (effective == NULL) return NULL;
    if (PyDict_GET_SIZE(args[2]) != 0 && PyDict_Update(effective, args[2]) < 0) {
        Py_DECREF(effective);
        return NULL;
    }
    PyObject* result = make_result(args[0], args[3]);
    Py_DECREF(effective);
    return result;
}

static int as_double(PyObject* o, double* out) {
    *out = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
    return (*out == -1.0 && PyErr_Occurred()) ? -1 : 0;
}

static PyObject* filesystem_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    if (check_nargs("filesystem_json", nargs, 3) < 0) return NULL;
    double gb, pct;
    if (as_double(args[1], &gb) < 0 || as_double(args[2], &pct) < 0) return NULL;
    PyObject* dumps = PyObject_GetAttr(args[0], s_dumps);
    if (dumps == NULL) return NULL;
    PyObject* result = NULL;
    PyObject* free_gb = NULL;
    PyObject* free_pct = NULL;
    PyObject* doc = PyDict_New();
    if (doc == NULL) goto done;
    if ((free_gb = PyFloat_FromDouble(gb)) == NULL) goto done;
    if ((free_pct = PyFloat_FromDouble(pct)) == NULL) goto done;
    if (PyDict_SetItem(doc, s_disk_total_gb, f_disk_total_gb) < 0 ||
        PyDict_SetItem(doc, s_disk_free_gb, free_gb) < 0 ||
        PyDict_SetItem(doc, s_disk_free_pct, free_pct) < 0 ||
        PyDict_SetItem(doc, s_inode_free_pct, f_inode_free_pct) < 0)
        goto done;
    PyObject* argv[2] = {doc, Py_True};
    result = PyObject_Vectorcall(dumps, argv, 1, kw_sort_keys);
    if (result != NULL && result != Py_None && !PyUnicode_CheckExact(result)) {
        PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(result)->tp_name);
        Py_CLEAR(result);
    }
done:
    Py_XDECREF(free_pct);
    Py_XDECREF(free_gb);
    Py_XDECREF(doc);
    Py_DECREF(dumps);
    return result;
}

/* A callable type of its own, entered through vectorcall: what the interpreter does for any
 * such object, with the binding above and nothing else. */
typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    int mode; /* 0: bind codes, return ""; 1: bind snapshots, overlay, return snapshots */
} TypedNoop;

static PyObject* names_overlay[2];

static PyObject* typed_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames) {
    TypedNoop* self = (TypedNoop*)callable;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (self->mode == 0) {
        PyObject* bound[1];
        if (bind_args("typed_dmesg_xid", args, nargs, kwnames, names_dmesg_xid, 1, bound) < 0)
            return NULL;
        return Py_NewRef(s_empty);
    }
    PyObject* bound[2];
    if (bind_args("typed_overlay", args, nargs, kwnames, names_overlay, 2, bound) < 0) return NULL;
    if (!PyList_CheckExact(bound[0]) || !PyDict_CheckExact(bound[1])) {
        PyErr_SetString(PyExc_TypeError, "typed_overlay() expects a list and a dict");
        return NULL;
    }
    return Py_NewRef(bound[0]);
}

static PyTypeObject TypedNoopType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "synthetic_floor.typed_noop",
    .tp_basicsize = sizeof(TypedNoop),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_vectorcall_offset = offsetof(TypedNoop, vectorcall),
    .tp_call = PyVectorcall_Call,
};

static PyObject* make_typed(int mode) {
    TypedNoop* obj = PyObject_New(TypedNoop, &TypedNoopType);
    if (obj == NULL) return NULL;
    obj->vectorcall = typed_vectorcall;
    obj->mode = mode;
    return (PyObject*)obj;
}

#define AS_CFUNC(f) ((PyCFunction)(void (*)(void))(f))

static PyMethodDef floor_methods[] = {
    {"call_dmesg_xid", AS_CFUNC(call_dmesg_xid), METH_FASTCALL | METH_KEYWORDS,
     "call_dmesg_xid(codes): bind one argument, return ''."},
    {"call_filesystem_json", AS_CFUNC(call_filesystem_json), METH_FASTCALL | METH_KEYWORDS,
     "call_filesystem_json(disk_free_gb, disk_free_pct): bind two arguments, return None."},
    {"call_inventory_csv", AS_CFUNC(call_inventory_csv), METH_FASTCALL | METH_KEYWORDS,
     "call_inventory_csv(gpu_count, gpu_name, temperature_c, driver): bind four arguments, "
     "return None."},
    {"copy_str", copy_str, METH_O, "copy_str(s): a new str of the same length and kind as s."},
    {"overlay", AS_CFUNC(overlay), METH_FASTCALL,
     "overlay(snapshots, overlay): PyDict_Copy + PyDict_Update per snapshot."},
    {"ok", AS_CFUNC(ok), METH_FASTCALL,
     "ok(cls, text): cls(['bash', '-lc', '<synthetic-injection>'], 0, text, '')."},
    {"dispatch", AS_CFUNC(dispatch), METH_FASTCALL,
     "dispatch(cls, baseline, params, text): copy+update baseline, then ok(cls, text)."},
    {"filesystem_json", AS_CFUNC(filesystem_json), METH_FASTCALL,
     "filesystem_json(json, gb, pct): json.dumps of the four-member dict, sort_keys=True."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "synthetic_floor",
    .m_doc = "The unavoidable C-API work of each synthetic call, for benchmarking.",
    .m_size = -1,
    .m_methods = floor_methods,
};

static int intern(PyObject** slot, const char* text) {
    *slot = PyUnicode_InternFromString(text);
    return *slot == NULL ? -1 : 0;
}

static int initialised;

static int init_constants(void) {
    if (intern(&names_dmesg_xid[0], "codes") < 0 ||
        intern(&names_filesystem_json[0], "disk_free_gb") < 0 ||
        intern(&names_filesystem_json[1], "disk_free_pct") < 0 ||
        intern(&names_inventory_csv[0], "gpu_count") < 0 ||
        intern(&names_inventory_csv[1], "gpu_name") < 0 ||
        intern(&names_inventory_csv[2], "temperature_c") < 0 ||
        intern(&names_inventory_csv[3], "driver") < 0 ||
        intern(&names_overlay[0], "snapshots") < 0 || intern(&names_overlay[1], "overlay") < 0 || intern(&s_empty, "") < 0 ||
        intern(&s_bash, "bash") < 0 || intern(&s_lc, "-lc") < 0 ||
        intern(&s_marker, "<synthetic-injection>") < 0 || intern(&s_dumps, "dumps") < 0 ||
        intern(&s_disk_total_gb, "disk_total_gb") < 0 ||
        intern(&s_disk_free_gb, "disk_free_gb") < 0 ||
        intern(&s_disk_free_pct, "disk_free_pct") < 0 ||
        intern(&s_inode_free_pct, "inode_free_pct") < 0)
        return -1;
    PyObject* sort_keys = PyUnicode_InternFromString("sort_keys");
    if (sort_keys == NULL) return -1;
    kw_sort_keys = PyTuple_Pack(1, sort_keys);
    Py_DECREF(sort_keys);
    if (kw_sort_keys == NULL) return -1;
    if ((f_disk_total_gb = PyFloat_FromDouble(1024.0)) == NULL) return -1;
    if ((f_inode_free_pct = PyFloat_FromDouble(70.0)) == NULL) return -1;
    if ((i_zero = PyLong_FromLong(0)) == NULL) return -1;
    initialised = 1;
    return 0;
}

PyMODINIT_FUNC PyInit_synthetic_floor(void) {
    if (!initialised && init_constants() < 0) return NULL;
    if (PyType_Ready(&TypedNoopType) < 0) return NULL;
    PyObject* module = PyModule_Create(&floor_module);
    if (module == NULL) return NULL;
    const char* names[] = {"typed_dmesg_xid", "typed_overlay"};
    for (int mode = 0; mode < 2; mode++) {
        PyObject* typed = make_typed(mode);
        if (typed == NULL || PyModule_AddObjectRef(module, names[mode], typed) < 0) {
            Py_XDECREF(typed);
            Py_DECREF(module);
            return NULL;
        }
        Py_DECREF(typed);
    }
    return module;
}
