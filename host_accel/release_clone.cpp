// Release clones: guard a track's source and copy a bounded selection of its
// ordinary notes without running any constructor or copy hook.
#include "host_accel/payload_bar.h"

#include <memory>
#include <vector>

namespace source_guard {

namespace release_clone {

namespace {
// Capsules are told apart by name, so the string used when wrapping must match the one used when
// the record is fetched. The bar name has to agree with the one its own capsule was created under.
constexpr const char* kCloneCapsule = "zendri-release-clone";
constexpr const char* kBarCapsule = "zendri-payload-bar";

// Record behind a clone capsule. inputs holds the only references owned here, a tuple of the bar
// capsule and meta; the raw pointers are borrowed from those two objects and stay usable while
// inputs lives. contract comes from the bar's shape metadata, and object_rows is the contract's
// first entry.
struct State {
    Ref inputs;
    payload_bar::State* bar = nullptr;
    PyObject* meta = nullptr;
    PyObject* contract = nullptr;
    PyObject* object_rows = nullptr;

    // Rechecks that the host's copy machinery and data classes still match what was recorded in
    // meta. It runs when the capsule is made and again on each acquire, because Python code can
    // rebind functions or edit tables between calls. A mismatch declines instead of returning a
    // flag.
    void valid() const;
};

void destroy(PyObject* capsule) { destroy_capsule<State>(capsule, kCloneCapsule); }

// Lets a metadata entry name either a dictionary or a class as the place to look. decline() does
// not return, which is why no value follows it.
PyObject* namespace_dict(PyObject* ns) {
    if (is_dict(ns)) return ns;
    if (is_class(ns)) return class_dict(ns);
    decline();
}

// Rows are ordered by position: 0 is the note class, 1 the beat class, 2 the bar class and 3 the
// nested class. The class is the first entry of its row, returned as a borrowed reference.
PyObject* row_class(PyObject* rows, Py_ssize_t index) {
    PyObject* row = tuple_at(rows, index);
    if (!tuple_min(row, 1)) decline();
    return PyTuple_GET_ITEM(row, 0);
}

// Default arguments can be replaced on a function without touching its code object, so they are
// compared separately. kind picks the expected signature; for example kind 3 wants three
// positional None defaults plus one keyword-only default named deepcopy holding that very
// function. An unknown kind declines.
void check_defaults(PyObject* fn, long kind, PyObject* deepcopy) {
    PyObject* defaults = PyFunction_GetDefaults(fn);
    PyObject* kw = PyFunction_GetKwDefaults(fn);
    auto defaults_are = [&](std::initializer_list<PyObject*> want) {
        if (!is_tuple(defaults) || PyTuple_GET_SIZE(defaults) != static_cast<Py_ssize_t>(want.size())) return false;
        Py_ssize_t i = 0;
        // Compares by identity, so no __eq__ of a default value is run.
        for (PyObject* w : want) {
            if (PyTuple_GET_ITEM(defaults, i++) != w) return false;
        }
        return true;
    };
    auto kw_only = [&](const char* name, auto&& accept) {
        if (!is_text_dict(kw) || PyDict_GET_SIZE(kw) != 1) return false;
        PyObject* v = dict_lookup(kw, name);
        return v && accept(v);
    };
    bool ok = false;
    switch (kind) {
        case 0: ok = !defaults && !kw; break;
        case 1:
            // The list default is one mutable object shared by all calls of the function, so it
            // must still be empty as well as be a list.
            ok = !kw && is_tuple(defaults) && PyTuple_GET_SIZE(defaults) == 2 && PyTuple_GET_ITEM(defaults, 0) == Py_None &&
                 is_list(PyTuple_GET_ITEM(defaults, 1)) && PyList_GET_SIZE(PyTuple_GET_ITEM(defaults, 1)) == 0;
            break;
        case 2: ok = !kw && defaults_are({deepcopy}); break;
        case 3:
            ok = defaults_are({Py_None, Py_None, Py_None}) &&
                 kw_only("deepcopy", [&](PyObject* v) { return v == deepcopy; });
            break;
        case 4: ok = !kw && defaults_are({Py_None}); break;
        case 5:
            ok = !defaults && kw_only("exclude", [](PyObject* v) { return is_tuple(v) && PyTuple_GET_SIZE(v) == 0; });
            break;
        default: ok = false;
    }
    if (!ok) decline();
}

void State::valid() const {
    // The bar's own checks come first, and the contract is validated before its entries are relied
    // on further down.
    bar->unobserved();
    validate_contract(contract);
    bar->shape->valid();
    payload_json::valid(PyTuple_GET_ITEM(bar->metadata.get(), 1));
    payload_bar::serializers(PyTuple_GET_ITEM(bar->metadata.get(), 2));

    // meta is read by position. Six entries cover items 0 to 5; the longer lengths are tested
    // later, just before items 6 and 7 are read.
    if (!tuple_min(meta, 6)) decline();
    PyObject* copy_ns = PyTuple_GET_ITEM(meta, 5);
    if (!is_text_dict(copy_ns)) decline();
    PyObject* deepcopy = dict_lookup(copy_ns, "deepcopy");
    if (!deepcopy) decline();

    PyObject* functions = PyTuple_GET_ITEM(meta, 0);
    if (!is_tuple(functions)) decline();
    // Borrowed pointers to the functions that passed, kept for the built-ins comparison at the
    // end, once the contract's length has been checked.
    std::vector<PyObject*> checked;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(functions); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(functions, i);
        if (!tuple_min(entry, 1)) decline();
        PyObject* ns = namespace_dict(PyTuple_GET_ITEM(entry, 0));
        if (PyTuple_GET_SIZE(entry) < 2 || !is_text_dict(ns) || !is_text(PyTuple_GET_ITEM(entry, 1))) decline();
        PyObject* fn = dict_lookup(ns, PyTuple_GET_ITEM(entry, 1));
        if (!is_function(fn) || PyTuple_GET_SIZE(entry) < 5) decline();
        // Identity of code and globals catches a function whose __code__ was swapped in place, as
        // well as a different function bound to the same name.
        if (PyFunction_GetCode(fn) != PyTuple_GET_ITEM(entry, 2) || PyFunction_GetGlobals(fn) != PyTuple_GET_ITEM(entry, 3))
            decline();
        PyObject* kind_obj = PyTuple_GET_ITEM(entry, 4);
        if (!is_int(kind_obj)) decline();
        long kind = PyLong_AsLong(kind_obj);
        // -1 is also a legal return value, so the error indicator decides whether the conversion
        // failed.
        if (kind == -1 && PyErr_Occurred()) python_error();
        check_defaults(fn, kind, deepcopy);
        checked.push_back(fn);
    }

    PyObject* identities = PyTuple_GET_ITEM(meta, 1);
    if (!is_tuple(identities)) decline();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(identities); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(identities, i);
        if (!tuple_min(entry, 2)) decline();
        PyObject* ns = PyTuple_GET_ITEM(entry, 0);
        PyObject* expected = PyTuple_GET_ITEM(entry, 1);
        if (!is_text_dict(ns) || !is_text_dict(expected)) decline();
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // Each expected name must still be bound to the same object. Names in ns that expected
        // does not list are ignored; the absence rows below deal with names that must not appear.
        while (PyDict_Next(expected, &pos, &key, &value)) {
            if (dict_lookup(ns, key) != value) decline();
        }
    }

    PyObject* absences = PyTuple_GET_ITEM(meta, 2);
    if (!is_tuple(absences)) decline();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(absences); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(absences, i);
        if (!tuple_min(entry, 2) || !is_text_dict(PyTuple_GET_ITEM(entry, 0)) || !is_text(PyTuple_GET_ITEM(entry, 1)))
            decline();
        // Here finding the name is the failure: its presence would mean something was added to a
        // namespace that was recorded without it.
        if (dict_lookup(PyTuple_GET_ITEM(entry, 0), PyTuple_GET_ITEM(entry, 1))) decline();
    }

    PyObject* atomic_expected = PyTuple_GET_ITEM(meta, 3);
    PyObject* dispatch = dict_lookup(copy_ns, "_deepcopy_dispatch");
    if (!is_tuple(atomic_expected)) decline();
    // Linear search by identity, so neither hashing nor equality of a type's metaclass is
    // involved.
    auto expected_atomic = [&](PyObject* type) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(atomic_expected); ++i) {
            if (PyTuple_GET_ITEM(atomic_expected, i) == type) return true;
        }
        return false;
    };
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* atomic = dict_lookup(copy_ns, "_atomic_types");
    // Set members are distinct, so equal sizes together with every member being expected means the
    // two collections match. With three expected types, three distinct members that are all
    // expected leave no room for an extra or a missing one.
    if (!atomic || !Py_IS_TYPE(atomic, &PySet_Type) || PySet_GET_SIZE(atomic) != PyTuple_GET_SIZE(atomic_expected))
        decline();
    Py_ssize_t found = 0;
    Ref iter(PyObject_GetIter(atomic));
    while (PyObject* raw = PyIter_Next(iter.get())) {
        Ref member(raw);
        if (!expected_atomic(raw)) decline();
        ++found;
    }
    // PyIter_Next returns null both at the end and on an error, so the two are separated here.
    if (PyErr_Occurred()) python_error();
    if (found != PyTuple_GET_SIZE(atomic_expected)) decline();
#else
    // Here the atomic types are the dispatch keys whose copier is the atomic one.
    PyObject* atomic_copier = dict_lookup(copy_ns, "_deepcopy_atomic");
    if (!atomic_copier || !is_dict(dispatch)) decline();
    Py_ssize_t found = 0;
    {
        Py_ssize_t pos = 0;
        PyObject *type, *copier;
        while (PyDict_Next(dispatch, &pos, &type, &copier)) {
            if (copier != atomic_copier) continue;
            if (!expected_atomic(type)) decline();
            ++found;
        }
    }
    // Dictionary keys are distinct, so reaching the expected count with only expected types shows
    // that no atomic type was dropped from the table.
    if (found != PyTuple_GET_SIZE(atomic_expected)) decline();
#endif

    PyObject* rows4 = PyTuple_GET_ITEM(meta, 4);
    // Equal sizes plus a matching row for each dispatch key rule out both added and removed
    // copiers. Each row gives a type and the name of its copier, and the name is resolved in the
    // copy namespace, so the table and the module must agree on the same function object.
    if (!is_dict(dispatch) || !is_tuple(rows4) || PyTuple_GET_SIZE(rows4) != PyDict_GET_SIZE(dispatch)) decline();
    {
        Py_ssize_t pos = 0;
        PyObject *type, *copier;
        while (PyDict_Next(dispatch, &pos, &type, &copier)) {
            bool matched = false;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rows4); ++i) {
                PyObject* row = PyTuple_GET_ITEM(rows4, i);
                if (!tuple_min(row, 2) || !is_text(PyTuple_GET_ITEM(row, 1))) decline();
                if (PyTuple_GET_ITEM(row, 0) == type && dict_lookup(copy_ns, PyTuple_GET_ITEM(row, 1)) == copier)
                    matched = true;
            }
            if (!matched) decline();
        }
    }

    PyObject* reductions = dict_lookup(copy_ns, "dispatch_table");
    // The size cap bounds the scan below: 64 entries pass, 65 decline.
    if (!is_dict(reductions) || PyDict_GET_SIZE(reductions) > 64) decline();
    if (!tuple_min(object_rows, 4)) decline();
    PyObject* note_class = row_class(object_rows, 0);
    PyObject* nested_class = row_class(object_rows, 3);
    {
        Py_ssize_t pos = 0;
        PyObject *type, *reducer;
        while (PyDict_Next(reductions, &pos, &type, &reducer)) {
            // A reducer registered for the note or nested class would make deepcopy build
            // instances its own way, and a raw dictionary copy would no longer give the same
            // result.
            if (!is_plain_class(type) || type == note_class || type == nested_class) decline();
        }
    }

    if (PyTuple_GET_SIZE(meta) < 7) decline();
    PyObject* host_ns = PyTuple_GET_ITEM(meta, 6);
    // The host module must call the same deepcopy that was just checked, not a wrapper bound under
    // that name.
    if (!is_text_dict(host_ns) || dict_lookup(host_ns, "deepcopy") != deepcopy) decline();

    if (PyTuple_GET_SIZE(meta) < 8) decline();
    PyObject* aliases = PyTuple_GET_ITEM(meta, 7);
    if (!is_tuple(aliases)) decline();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(aliases); ++i) {
        PyObject* e = PyTuple_GET_ITEM(aliases, i);
        if (!tuple_min(e, 4) || !is_text_dict(PyTuple_GET_ITEM(e, 0)) || !is_text_dict(PyTuple_GET_ITEM(e, 2)) ||
            !is_text(PyTuple_GET_ITEM(e, 1)) || !is_text(PyTuple_GET_ITEM(e, 3)))
            decline();
        PyObject* a = dict_lookup(PyTuple_GET_ITEM(e, 0), PyTuple_GET_ITEM(e, 1));
        // Both names must lead to one object. The null test matters because two missing names
        // would otherwise compare equal.
        if (!a || a != dict_lookup(PyTuple_GET_ITEM(e, 2), PyTuple_GET_ITEM(e, 3))) decline();
    }

    for (PyObject* cls : {note_class, nested_class}) {
        if (!is_class(cls)) decline();
        PyObject* dict = class_dict(cls);
        if (!is_dict(dict)) decline();
        // Any of these in the class's own dictionary would change how an instance is created,
        // copied or torn down, and raw_copy runs none of them. Only the class itself is searched
        // here, not its bases.
        for (const char* hook : {"__deepcopy__", "__reduce__", "__reduce_ex__", "__getstate__", "__setstate__",
                                 "__new__", "__del__", "__slots__"}) {
            if (dict_lookup(dict, hook)) decline();
        }
        PyObject* slotnames = dict_lookup(dict, "__slotnames__");
        // copyreg caches a class's slot names under this key. An empty list means there is no slot
        // state outside the instance dictionary, which is all raw_copy carries over; a missing
        // cache declines.
        if (!is_list(slotnames) || PyList_GET_SIZE(slotnames) != 0) decline();
    }

    if (!tuple_min(contract, 6)) decline();
    PyObject* builtins = PyTuple_GET_ITEM(contract, 5);
    for (PyObject* fn : checked) {
        // A function resolves built-in names through its own func_builtins field, which the code
        // and globals comparison does not cover.
        if (reinterpret_cast<PyFunctionObject*>(fn)->func_builtins != builtins) decline();
    }
}

// Reads an attribute from the instance dictionary without running attribute hooks. The type must
// be exactly cls, so a subclass declines, and so does a value that exists only as a class default.
// The result is borrowed.
PyObject* checked_value(PyObject* object, PyObject* cls, const char* name) {
    if (type_of(object) != cls) decline();
    Ref dict = instance_dict(object);
    if (!is_text_dict(dict.get())) decline();
    PyObject* value = dict_lookup(dict.get(), name);
    if (!value) decline();
    // The object's own dictionary keeps the value alive after this reference goes.
    return value;
}

PyObject* item(PyObject* list, PyObject* index) {
    if (!is_list(list) || !is_int(index)) decline();
    Py_ssize_t i = PyLong_AsSsize_t(index);
    // An index too large for Py_ssize_t is treated as an unusable selection, so the Python error
    // is cleared before declining.
    if (i == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        decline();
    }
    // Negative indexes are refused instead of counting from the end as Python would: for a list of
    // 4, only 0 to 3 pass.
    if (i < 0 || i >= PyList_GET_SIZE(list)) decline();
    return PyList_GET_ITEM(list, i);
}

// Makes a new object of the same type with a shallow copy of the instance dictionary, so values
// are shared with the original. When effects is given it replaces that key in the copy only,
// leaving the source note untouched.
Ref raw_copy(PyObject* object, PyObject* effects) {
    Ref dict = instance_dict(object);
    Ref copy(PyDict_Copy(dict.get()));
    if (effects && PyDict_SetItemString(copy.get(), "effects", effects) < 0) python_error();
    // Allocating through the type directly bypasses __new__ and __init__; the copied dictionary
    // then supplies the whole instance state.
    Ref clone(PyType_GenericAlloc(Py_TYPE(object), 0));
    if (PyObject_GenericSetDict(clone.get(), copy.get(), nullptr) < 0) python_error();
    return clone;
}

long long exact_long(PyObject* value) {
    if (!is_int(value)) decline();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) python_error();
    // On overflow the call returns -1 without setting an exception, so this flag has to be tested
    // as well as the error indicator.
    if (overflow) decline();
    return v;
}

// Checks that the capability tuple describes this track. The caller has already established four
// entries, a text name and a tuple of at most 12 strings, so the entries are read here without
// further shape tests. For a fretted track with six strings and capo 2, it must hold "fretted",
// the six tuning pitches, 2 and 30.
void check_capability(PyObject* track_dict, PyObject* capability, bool tab, bool drum) {
    PyObject* name = PyTuple_GET_ITEM(capability, 0);
    PyObject* strings = PyTuple_GET_ITEM(capability, 1);
    PyObject* e2 = PyTuple_GET_ITEM(capability, 2);
    PyObject* e3 = PyTuple_GET_ITEM(capability, 3);
    auto named = [&](const char* want) {
        if (PyUnicode_CompareWithASCIIString(name, want) != 0) decline();
    };
    Py_ssize_t n_strings = PyTuple_GET_SIZE(strings);
    // Tracks that are not tablature have no strings to describe, so the remaining entries must be
    // the empty tuple, 0 and None.
    if (!tab) {
        named(drum ? "percussion_native" : "pitch_native");
        if (n_strings != 0 || exact_long(e2) != 0 || e3 != Py_None) decline();
        return;
    }
    PyObject* count_obj = dict_lookup(track_dict, "string_count");
    if (!count_obj) decline();
    long long count = exact_long(count_obj);
    // The track's own string count must lie in 1 to 12 and equal the number of strings in the
    // capability; the loops below index by that number.
    if (count < 1 || count > 12 || count != n_strings) decline();
    if (drum) {
        named("percussion_tab");
        if (exact_long(e2) != 0 || exact_long(e3) != 127) decline();
        for (Py_ssize_t i = 0; i < n_strings; ++i) {
            if (exact_long(PyTuple_GET_ITEM(strings, i)) != 0) decline();
        }
        return;
    }
    named("fretted");
    if (exact_long(e3) != 30) decline();
    PyObject* capo_obj = dict_lookup(track_dict, "capo");
    if (!capo_obj) decline();
    long long capo = exact_long(capo_obj);
    long long transpose = exact_long(e2);
    // The third entry repeats the capo position, so both must be within 0 to 24 and equal.
    if (capo < 0 || capo > 24 || transpose < 0 || transpose > 24 || transpose != capo) decline();
    PyObject* tuning = dict_lookup(track_dict, "tuning");
    if (!is_list(tuning) || PyList_GET_SIZE(tuning) != count) decline();
    for (Py_ssize_t i = 0; i < n_strings; ++i) {
        long long pitch = exact_long(PyList_GET_ITEM(tuning, i));
        long long want = exact_long(PyTuple_GET_ITEM(strings, i));
        // Pitches are compared string by string in order, so the same tuning listed in reverse
        // declines.
        if (pitch < 0 || pitch > 127 || want < 0 || want > 127 || pitch != want) decline();
    }
}

}  // namespace

}  // namespace release_clone

// Builds the record and validates it once before wrapping, so a capsule is handed out only if the
// host matched at that moment. Until then the unique_ptr frees the record on any decline.
PyObject* make_release_clone(PyObject*, PyObject* args) {
    PyObject *bar_capsule, *meta;
    if (!PyArg_ParseTuple(args, "OO", &bar_capsule, &meta)) return nullptr;
    return run_entry([&]() -> PyObject* {
        using release_clone::State;
        auto state = std::make_unique<State>();
        // The tuple takes strong references to both arguments, which is what keeps the borrowed
        // pointers set below alive.
        state->inputs = Ref(PyTuple_Pack(2, bar_capsule, meta));
        state->bar = capsule_record<payload_bar::State>(bar_capsule, release_clone::kBarCapsule);
        if (!state->bar) python_error();
        state->meta = meta;
        PyObject* shape_inputs = state->bar->shape->metadata.get();
        if (!tuple_min(shape_inputs, 1)) decline();
        state->contract = PyTuple_GET_ITEM(shape_inputs, 0);
        if (!tuple_min(state->contract, 1)) decline();
        state->object_rows = PyTuple_GET_ITEM(state->contract, 0);
        state->valid();
        return wrap_capsule(state.release(), release_clone::kCloneCapsule, release_clone::destroy);
    });
}

// Returns (digest, clones) when the source still has the expected digest and (digest, None) when
// it does not. Anything outside the supported shape declines. The order matters: host state, then
// digest, then track and capability, then the whole-track scan, then the selection, and only then
// copying.
PyObject* acquire_release_clones(PyObject*, PyObject* args) {
    PyObject *capsule, *source, *expected_digest, *selection, *limits, *expected_limits, *track, *capability;
    Py_ssize_t limit;
    if (!PyArg_ParseTuple(args, "OOOOnOOOO", &capsule, &source, &expected_digest, &selection, &limit, &limits,
                          &expected_limits, &track, &capability))
        return nullptr;
    auto* state = capsule_record<release_clone::State>(capsule, release_clone::kCloneCapsule);
    if (!state) return nullptr;
    return run_entry([&]() -> PyObject* {
        using namespace release_clone;
        state->valid();
        if (limit > 0x40000) decline();
        if (!same_dictionary(limits, expected_limits)) decline();
        Py_ssize_t bounds[3];
        // The order matches classify's byte, value and nesting limits, to which bounds is passed
        // by position.
        const char* names[3] = {"note_payload_bytes", "source_guard_values", "source_guard_nesting"};
        for (int i = 0; i < 3; ++i) {
            PyObject* v = dict_lookup(limits, names[i]);
            if (!is_int(v)) decline();
            bounds[i] = PyLong_AsSsize_t(v);
            if (bounds[i] == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                decline();
            }
        }

        Guard walk(limit, state->contract);
        walk.visit(source, 0, nullptr);
        // The walk is flushed before the digest is read, so pending data is included in the hash.
        walk.flush();
        Ref digest = walk.hexdigest();
        if (!is_text(expected_digest)) decline();
        int cmp = PyUnicode_Compare(digest.get(), expected_digest);
        // PyUnicode_Compare returns -1 for "less than" as well as for failure, so only a set error
        // counts as one.
        if (cmp == -1 && PyErr_Occurred()) python_error();
        // A changed source is an ordinary answer, not a decline: the caller receives the current
        // digest and no clones.
        if (cmp != 0) return Py_BuildValue("(OO)", digest.get(), Py_None);

        if (!is_tuple(source) || PyTuple_GET_SIZE(source) != 11) decline();
        if (!is_tuple(selection) || PyTuple_GET_SIZE(selection) < 1 || PyTuple_GET_SIZE(selection) > 16) decline();

        PyObject* meta = state->meta;
        if (PyTuple_GET_SIZE(meta) < 9) decline();
        PyObject* model = PyTuple_GET_ITEM(meta, 8);
        if (!is_text_dict(model)) decline();
        PyObject* track_class = dict_lookup(model, "Track");
        PyObject* track_type = dict_lookup(model, "TrackType");
        if (!track_class || !track_type) decline();
        if (!is_plain_class(track_class) || type_of(track) != track_class || !is_class(track_type)) decline();
        PyObject* rows = state->object_rows;
        PyObject* note_class = row_class(rows, 0);
        if (!is_class(note_class)) decline();
        PyObject* note_type_default = dict_lookup(class_dict(note_class), "type");
        if (!note_type_default) decline();
        PyTypeObject* default_type = Py_TYPE(note_type_default);
        // The class of the note's default type must share its metaclass and direct base with
        // TrackType, which ties the two enumerations to the same foundation.
        if (type_of(as_object(default_type)) != type_of(track_type) ||
            default_type->tp_base != as_type(track_type)->tp_base)
            decline();
        PyTypeObject* track_t = as_type(track_class);
        // With object as the only base and generic attribute lookup, the class dictionary is the
        // one place where a descriptor for the names below could be defined.
        if (track_t->tp_base != &PyBaseObject_Type || track_t->tp_getattro != PyObject_GenericGetAttr) decline();
        for (const char* attr : {"track_type", "is_drum", "tuning", "capo", "string_count"}) {
            PyObject* v = dict_lookup(track_t->tp_dict, attr);
            // A descriptor with both get and set takes priority over the instance dictionary.
            // Refusing those means the dictionary values read later are what normal attribute
            // access would give.
            if (v && Py_TYPE(v)->tp_descr_get && Py_TYPE(v)->tp_descr_set) decline();
        }

        PyObject* identity = PyTuple_GET_ITEM(source, 1);
        if (!is_int(identity)) decline();
        void* address = PyLong_AsVoidPtr(identity);
        if (!address && PyErr_Occurred()) {
            PyErr_Clear();
            decline();
        }
        // The source records the track's address as an integer. Matching it to the track argument
        // ties the object checked here to the one the digest was taken for.
        if (address != static_cast<void*>(track)) decline();

        if (!is_tuple(capability) || PyTuple_GET_SIZE(capability) != 4 || !is_text(PyTuple_GET_ITEM(capability, 0)))
            decline();
        PyObject* strings = PyTuple_GET_ITEM(capability, 1);
        if (!is_tuple(strings) || PyTuple_GET_SIZE(strings) > 12) decline();

        Ref track_dict = instance_dict(track);
        if (!is_text_dict(track_dict.get())) decline();
        PyObject* kind = dict_lookup(track_dict.get(), "track_type");
        PyObject* drum = dict_lookup(track_dict.get(), "is_drum");
        if (!kind || !drum) decline();
        PyObject* kinds = class_dict(track_type);
        PyObject* midi = dict_lookup(kinds, "MIDI");
        PyObject* tab = dict_lookup(kinds, "TAB");
        if (!midi || !tab || type_of(midi) != track_type || type_of(tab) != track_type) decline();
        if ((kind != midi && kind != tab) || !is_bool(drum)) decline();
        // Kinds are compared by identity here; a custom __eq__ or __getattribute__ on the
        // enumeration could make the host's own comparison come out differently.
        if (dict_lookup(kinds, "__eq__") || dict_lookup(kinds, "__getattribute__")) decline();
        check_capability(track_dict.get(), capability, kind == tab, drum == Py_True);

        PyObject* bars = PyTuple_GET_ITEM(source, 8);
        if (!is_list(bars)) decline();
        PyObject* beat_class = row_class(rows, 1);
        PyObject* bar_class = row_class(rows, 2);
        // Covers every note of the track, not just the selected ones: a single melodic rest or one
        // of these attributes set to something other than None declines the whole request.
        for (Py_ssize_t b = 0; b < PyList_GET_SIZE(bars); ++b) {
            PyObject* beats = checked_value(PyList_GET_ITEM(bars, b), bar_class, "beats");
            if (!is_list(beats)) decline();
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(beats); ++i) {
                PyObject* beat = PyList_GET_ITEM(beats, i);
                PyObject* rests = checked_value(beat, beat_class, "melodic_rests");
                if (!is_list(rests) || PyList_GET_SIZE(rests) != 0) decline();
                PyObject* notes = checked_value(beat, beat_class, "notes");
                if (!is_list(notes)) decline();
                for (Py_ssize_t n = 0; n < PyList_GET_SIZE(notes); ++n) {
                    PyObject* note = PyList_GET_ITEM(notes, n);
                    for (const char* attr :
                         {"melodic_rhythm", "staff_placement", "display_staff", "notation_slur", "chain_id"}) {
                        if (checked_value(note, note_class, attr) != Py_None) decline();
                    }
                }
            }
        }

        std::vector<PyObject*> chosen;
        const payload_shape::Shape& shape = *state->bar->shape;
        for (Py_ssize_t s = 0; s < PyTuple_GET_SIZE(selection); ++s) {
            PyObject* entry = PyTuple_GET_ITEM(selection, s);
            if (!is_tuple(entry) || PyTuple_GET_SIZE(entry) != 3) decline();
            // An entry holds zero-based bar, beat and note indexes, so (0, 2, 1) picks the second
            // note in the third beat of the first bar.
            PyObject* bar = item(bars, PyTuple_GET_ITEM(entry, 0));
            PyObject* beat = item(checked_value(bar, bar_class, "beats"), PyTuple_GET_ITEM(entry, 1));
            PyObject* note = item(checked_value(beat, beat_class, "notes"), PyTuple_GET_ITEM(entry, 2));
            if (type_of(note) != note_class) decline();
            // Only class 3 is accepted; any other result from classify declines the whole
            // selection, not just this note.
            if (shape.classify(note, bounds[0], bounds[1], bounds[2]) != 3) decline();
            PyObject* note_type = checked_value(note, note_class, "type");
            PyObject* tie = dict_lookup(class_dict(type_of(note_type)), "TIE");
            // A tied note declines, and so does a type whose class has no TIE member to compare
            // with.
            if (!tie || note_type == tie) decline();
            for (PyObject* earlier : chosen) {
                // The same note may not be chosen twice. The comparison is by identity, so two
                // equal but separate notes are fine, and the cap of 16 entries keeps the nested
                // loop short.
                if (earlier == note) decline();
            }
            chosen.push_back(note);
        }

        // Copying starts only after the whole selection has passed, and the clones keep the
        // selection's order.
        Ref clones(PyTuple_New(static_cast<Py_ssize_t>(chosen.size())));
        for (size_t i = 0; i < chosen.size(); ++i) {
            PyObject* effects = checked_value(chosen[i], note_class, "effects");
            // The effects object is copied first and placed in the note's clone, so the clone does
            // not share it with the source. Values inside the effects copy are still shared.
            Ref effects_copy = raw_copy(effects, nullptr);
            // PyTuple_SET_ITEM takes over the reference, hence release(). The clone's dictionary
            // holds its own reference to the effects copy, so the local one may go at the end of
            // the iteration.
            PyTuple_SET_ITEM(clones.get(), static_cast<Py_ssize_t>(i), raw_copy(chosen[i], effects_copy.get()).release());
        }
        return Py_BuildValue("(OO)", digest.get(), clones.get());
    });
}

}  // namespace source_guard
