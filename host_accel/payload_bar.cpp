// Note payload shape, flat payload JSON size and ordinary-bar admission.
#include "host_accel/payload_bar.h"

#include <cmath>
#include <memory>

namespace source_guard {

namespace {
constexpr const char* kShapeCapsule = "zendri-payload-shape";
constexpr const char* kBarCapsule = "zendri-payload-bar";
constexpr long long kCounterMax = 4194304;

// A function check row (function, code, defaults or None, keyword table or None).
void check_function_row(PyObject* row) {
    if (!tuple_min(row, 4)) decline();
    PyObject* fn = PyTuple_GET_ITEM(row, 0);
    if (!is_function(fn) || PyFunction_GetCode(fn) != PyTuple_GET_ITEM(row, 1)) decline();
    PyObject* defaults = PyFunction_GetDefaults(fn);
    // A function without defaults yields null, which is matched against None in the row. Otherwise
    // the row must hold the very same defaults tuple, so an equal replacement declines.
    if ((defaults ? defaults : Py_None) != PyTuple_GET_ITEM(row, 2)) decline();
    PyObject* kwdefaults = PyFunction_GetKwDefaults(fn);
    PyObject* table = PyTuple_GET_ITEM(row, 3);
    if (table == Py_None) {
        if (kwdefaults) decline();
    } else {
        payload_json::identical(kwdefaults, table);
    }
}

void check_function_rows(PyObject* rows) {
    if (!is_tuple(rows)) decline();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rows); ++i) check_function_row(PyTuple_GET_ITEM(rows, i));
}

// An exact integer of the limits dictionary that fits 64 bits and lies in range.
long long ranged_limit(PyObject* limits, const char* key, long long lo, long long hi) {
    PyObject* value = dict_lookup(limits, key);
    if (!is_int(value)) decline();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) python_error();
    if (overflow || v < lo || v > hi) decline();
    return v;
}

// An exact integer limit converted to Py_ssize_t; a conversion error declines.
Py_ssize_t size_limit(PyObject* limits, const char* key) {
    PyObject* value = dict_lookup(limits, key);
    if (!is_int(value)) decline();
    Py_ssize_t v = PyLong_AsSsize_t(value);
    if (v == -1 && PyErr_Occurred()) {
        // Cleared so that the decline below is not accompanied by a pending exception. No range is
        // applied in this function: classify() tests the limits itself.
        PyErr_Clear();
        decline();
    }
    return v;
}

// Decimal length of a number from 0 to 999: 7 gives 1, 42 gives 2 and 127 gives 3.
int digits(long x) { return x < 10 ? 1 : x < 100 ? 2 : 3; }

// Namespace snapshots: rows of (dict, tuple of (name, expected)); a name the
// namespace does not hold stands for the absence marker.
void check_snapshots(PyObject* rows, PyObject* absent, bool text_names) {
    if (!is_tuple(rows)) decline();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rows); ++i) {
        PyObject* row = PyTuple_GET_ITEM(rows, i);
        if (!tuple_min(row, 2) || !is_text_dict(PyTuple_GET_ITEM(row, 0)) || !is_tuple(PyTuple_GET_ITEM(row, 1)))
            decline();
        PyObject* pairs = PyTuple_GET_ITEM(row, 1);
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(pairs); ++j) {
            PyObject* pair = PyTuple_GET_ITEM(pairs, j);
            if (!tuple_min(pair, 2) || (text_names && !is_text(PyTuple_GET_ITEM(pair, 0)))) decline();
            PyObject* value = dict_lookup(PyTuple_GET_ITEM(row, 0), PyTuple_GET_ITEM(pair, 0));
            // A missing name is replaced by the marker, so a row pins absence by holding the
            // marker as its expected value; a name that appears later then declines.
            if ((value ? value : absent) != PyTuple_GET_ITEM(pair, 1)) decline();
        }
    }
}
}  // namespace

// Takes one version tag per class so that later checks compare numbers rather than class contents;
// CPython gives a class a different tag or none after it is modified. The entries hold bare
// pointers, so the contract has to outlive the vector.
std::vector<TypeVersion> record_type_versions(PyObject* contract) {
    if (!tuple_min(contract, 3)) decline();
    PyObject* classes = PyTuple_GET_ITEM(contract, 2);
    if (!is_tuple(classes)) decline();
    std::vector<TypeVersion> versions;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(classes); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(classes, i);
        if (!tuple_min(entry, 1)) decline();
        PyObject* cls = PyTuple_GET_ITEM(entry, 0);
        if (!is_class(cls)) decline();
        unsigned int tag = assign_version_tag(cls);
        // 0 stands for no tag. Recorded, it would match a class whose tag was dropped after a
        // change.
        if (tag == 0) decline();
        versions.push_back(TypeVersion{cls, type_of(cls), tag});
    }
    return versions;
}

void check_type_versions(const std::vector<TypeVersion>& versions) {
    for (const TypeVersion& v : versions) {
        if (as_type(v.cls)->tp_version_tag != v.tag || type_of(v.cls) != v.metaclass) decline();
    }
}

// Appends instead of replacing, so make_payload_shape can join two entries into one list whose
// indexes the classifier uses. Each spec is (field, name, field type), and the field's current
// class is recorded with it.
void append_field_values(std::vector<FieldValue>& out, PyObject* entry) {
    if (!tuple_min(entry, 3)) decline();
    PyObject* specs = PyTuple_GET_ITEM(entry, 2);
    if (!is_tuple(specs)) decline();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(specs); ++i) {
        PyObject* spec = PyTuple_GET_ITEM(specs, i);
        if (!tuple_min(spec, 3)) decline();
        PyObject* field = PyTuple_GET_ITEM(spec, 0);
        out.push_back(FieldValue{field, type_of(field), PyTuple_GET_ITEM(spec, 1), PyTuple_GET_ITEM(spec, 2)});
    }
}

void field_slots(const std::vector<FieldValue>& values, Py_ssize_t& name_slot, Py_ssize_t& type_slot) {
    if (values.empty()) decline();
    PyObject* cls = values.front().cls;
    name_slot = member_offset(cls, "name");
    type_slot = member_offset(cls, "_field_type");
    // The slots are read by offset later, which is only sound on that class.
    for (const FieldValue& v : values) {
        if (v.cls != cls) decline();
    }
}

void check_field_values(const std::vector<FieldValue>& values, Py_ssize_t name_slot, Py_ssize_t type_slot) {
    for (const FieldValue& v : values) {
        // The class test comes first because slot_at reads at a raw offset that fits only the
        // class it was computed for.
        if (type_of(v.field) != v.cls) decline();
        if (slot_at(v.field, name_slot) != v.name || slot_at(v.field, type_slot) != v.field_type) decline();
    }
}

// A check is (name, value, flag). With True the name must hold that very object, so a missing name
// declines; with another flag the name must be absent and the value is ignored.
void check_namespaces(PyObject* rows) {
    if (!is_tuple(rows)) decline();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rows); ++i) {
        PyObject* row = PyTuple_GET_ITEM(rows, i);
        if (!tuple_min(row, 2) || !is_text_dict(PyTuple_GET_ITEM(row, 0))) decline();
        PyObject* checks = PyTuple_GET_ITEM(row, 1);
        if (!is_tuple(checks)) decline();
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(checks); ++j) {
            PyObject* check = PyTuple_GET_ITEM(checks, j);
            if (!tuple_min(check, 3)) decline();
            PyObject* value = dict_lookup(PyTuple_GET_ITEM(row, 0), PyTuple_GET_ITEM(check, 0));
            if (PyTuple_GET_ITEM(check, 2) == Py_True) {
                if (value != PyTuple_GET_ITEM(check, 1)) decline();
            } else if (value) {
                decline();
            }
        }
    }
}

// ---------------------------------------------------------------- JSON size

namespace payload_json {

// Equal sizes plus a match for each row leave no room for extra keys, provided the table's names
// are distinct. Values are compared by identity, so even an equal copy declines.
void identical(PyObject* dict, PyObject* table) {
    if (!is_text_dict(dict) || !is_tuple(table) || PyTuple_GET_SIZE(table) != PyDict_GET_SIZE(dict)) decline();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(table); ++i) {
        PyObject* pair = PyTuple_GET_ITEM(table, i);
        if (!tuple_min(pair, 2) || !is_text(PyTuple_GET_ITEM(pair, 0))) decline();
        if (dict_lookup(dict, PyTuple_GET_ITEM(pair, 0)) != PyTuple_GET_ITEM(pair, 1)) decline();
    }
}

// Checks the JSON side against its record. Items 0 and 1 are modules, 2 a class with its namespace
// in 3 and its method resolution order in 11, 4 an instance with its attributes in 5, 6 and 7
// another dictionary and its table, 8 function rows, and 9 snapshots with their absence marker in
// 10.
void valid(PyObject* meta) {
    if (!is_tuple(meta)) decline();
    if (!Py_IS_TYPE(tuple_at(meta, 0), &PyModule_Type) || !Py_IS_TYPE(tuple_at(meta, 1), &PyModule_Type)) decline();
    PyObject* cls = tuple_at(meta, 2);
    // Twelve items are required here because the reads below use PyTuple_GET_ITEM, which does no
    // bounds check.
    if (!is_plain_class(cls) || PyTuple_GET_SIZE(meta) < 12) decline();
    if (as_type(cls)->tp_mro != PyTuple_GET_ITEM(meta, 11)) decline();
    identical(class_dict(cls), PyTuple_GET_ITEM(meta, 3));

    check_snapshots(PyTuple_GET_ITEM(meta, 9), PyTuple_GET_ITEM(meta, 10), true);
    check_function_rows(PyTuple_GET_ITEM(meta, 8));

    if (type_of(PyTuple_GET_ITEM(meta, 4)) != cls) decline();
    Ref instance = instance_dict(PyTuple_GET_ITEM(meta, 4));
    identical(instance.get(), PyTuple_GET_ITEM(meta, 5));
    identical(PyTuple_GET_ITEM(meta, 6), PyTuple_GET_ITEM(meta, 7));
}

// Unlike size_limit, only an overflow counts as a refusal; another conversion error is passed on
// as a Python exception.
Py_ssize_t bounded_limit(PyObject* value) {
    if (!is_int(value)) decline();
    Py_ssize_t v = PyLong_AsSsize_t(value);
    if (v == -1 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            decline();
        }
        python_error();
    }
    return v;
}

// Length of the text as a JSON string with non-ASCII escaped, without building it. Starting at 2
// for the quotes, the three characters a, newline and é give 2 + 1 + 2 + 6 = 11. A character above
// 0xFFFF needs a surrogate pair, two escapes of 6.
Py_ssize_t text_size(PyObject* text, Py_ssize_t limit) {
    Py_ssize_t size = 2;
    Py_ssize_t n = text_length(text);
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0x20 && c <= 0x7e) {
            size += (c == '"' || c == '\\') ? 2 : 1;
        } else if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
            size += 2;
        } else {
            size += c > 0xFFFF ? 12 : 6;
        }
        if (size > limit) decline();
    }
    // Empty text skips the loop, so its two quotes are tested here.
    if (size > limit) decline();
    return size;
}

Py_ssize_t repr_length(PyObject* value) {
    PyObject* repr = PyObject_Repr(value);
    if (!repr) {
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            decline();
        }
        python_error();
    }
    Ref hold(repr);
    return PyUnicode_GET_LENGTH(repr);
}

}  // namespace payload_json

// Adds up the length of the payload as compact JSON without producing it. Text, constants, 64-bit
// integers and finite floats are accepted; a nested container declines. For {"a":1,"b":true} it
// counts 3 for braces and comma, 3 + 1 + 1 for the first entry and 3 + 4 + 1 for the second: 16.
PyObject* payload_json_size(PyObject*, PyObject* args) {
    PyObject *meta, *payload, *limit_obj, *limits;
    if (!PyArg_ParseTuple(args, "OOOO", &meta, &payload, &limit_obj, &limits)) return nullptr;
    return run_entry([&]() -> PyObject* {
        using namespace payload_json;
        if (!is_dict(payload) || PyDict_GET_SIZE(payload) > 16) decline();
        Py_ssize_t limit = bounded_limit(limit_obj);
        if (limit < 2 || limit > kCounterMax) decline();
        if (!is_dict(limits) || PyDict_GET_SIZE(limits) > 128 || !is_text_dict(limits)) decline();
        Py_ssize_t value_limit = bounded_limit(dict_lookup(limits, "source_guard_values"));
        Py_ssize_t nesting_limit = bounded_limit(dict_lookup(limits, "source_guard_nesting"));
        Py_ssize_t n = PyDict_GET_SIZE(payload);
        // The comparison is strict: 5 entries need a value limit of at least 6. An empty payload
        // passes with a nesting limit of 0, a filled one needs 1.
        if (n >= value_limit) decline();
        if (nesting_limit < (n > 0 ? 1 : 0)) decline();
        valid(meta);
        // Two braces and n - 1 commas make n + 1; an empty payload is just the braces. The colon
        // of each entry is added at the end of the loop.
        Py_ssize_t length = n > 0 ? n + 1 : 2;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(payload, &pos, &key, &value)) {
            if (!is_text(key) || text_length(key) > 128) decline();
            length += text_size(key, limit);
            if (is_text(value)) {
                // Each character takes at least one place, so a longer text cannot fit and need
                // not be scanned.
                if (text_length(value) > limit) decline();
                length += text_size(value, limit);
            } else if (value == Py_True || value == Py_None) {
                length += 4;
            } else if (value == Py_False) {
                length += 5;
            } else if (is_int(value)) {
                int overflow = 0;
                long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
                if (v == -1 && PyErr_Occurred()) python_error();
                if (overflow) decline();
                length += repr_length(value);
            } else if (is_float(value)) {
                // Infinity and NaN have a repr but no JSON form, so they decline.
                if (!std::isfinite(PyFloat_AS_DOUBLE(value))) decline();
                length += repr_length(value);
            } else {
                decline();
            }
            length += 1;
            if (length > limit) decline();
        }
        return PyLong_FromSsize_t(length);
    });
}

// ---------------------------------------------------------------- shape

namespace payload_shape {

namespace {
void destroy(PyObject* capsule) { destroy_capsule<Shape>(capsule, kShapeCapsule); }
}  // namespace

// Confirms that the classes, functions, field descriptors and namespaces seen when the Shape was
// made are still in place. classify and admit_payload_bar run it before they read a note, because
// both look fields up through field_values.
void Shape::valid() const {
    check_type_versions(type_versions);
    check_function_rows(function_checks);
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* entry = PyTuple_GET_ITEM(field_checks, i);
        if (!tuple_min(entry, 2) || !same_dictionary(PyTuple_GET_ITEM(entry, 0), PyTuple_GET_ITEM(entry, 1)))
            decline();
    }
    check_field_values(field_values, name_slot, field_type_slot);
    check_namespaces(namespace_checks);
}

bool Shape::scalar(PyObject* value, Py_ssize_t byte_limit) const {
    if (is_text(value)) return text_length(value) <= byte_limit;
    if (value == Py_None || is_bool(value) || is_int(value) || is_float(value)) return true;
    return row_for(enum_rows, value) != nullptr;
}

// Identity, not equality, decides. A set that is missing or not a tuple counts as having no
// members instead of declining.
bool Shape::member(Py_ssize_t set, PyObject* value) const {
    if (!is_tuple(member_sets) || PyTuple_GET_SIZE(member_sets) <= set) return false;
    PyObject* members = PyTuple_GET_ITEM(member_sets, set);
    if (!is_tuple(members)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(members); ++i) {
        if (PyTuple_GET_ITEM(members, i) == value) return true;
    }
    return false;
}

// Returns 0 when the note does not have the expected structure, 1 when it does but some value or
// an extra attribute is out of the ordinary, and 3 when the tests for an ordinary note pass. A
// failed valid() declines instead of returning a code.
int Shape::classify(PyObject* note, Py_ssize_t byte_limit, Py_ssize_t value_limit, Py_ssize_t nesting_limit) const {
    valid();
    if (nesting_limit < 2 || value_limit < 31 || byte_limit < 0 || type_of(note) != note_class) return 0;
    Ref dict = instance_dict(note);
    if (!is_text_dict(dict.get())) return 0;
    // Together with the 17 lookups below, an exact size shows that there are no extra attributes.
    // Extras alone lead to 1, not 0.
    bool ordinary = PyDict_GET_SIZE(dict.get()) == 17;
    PyObject* fields[17];
    Ref nested_dict;
    for (int i = 0; i < 17; ++i) {
        PyObject* value = dict_lookup(dict.get(), field_values[i].name);
        if (!value) return 0;
        fields[i] = value;
        if (i != 4) {
            if (!scalar(value, byte_limit)) return 0;
            continue;
        }
        if (type_of(value) != nested_class) return 0;
        nested_dict = instance_dict(value);
        if (!is_text_dict(nested_dict.get())) return 0;
        if (PyDict_GET_SIZE(nested_dict.get()) != 13) ordinary = false;
        for (int j = 17; j < 30; ++j) {
            PyObject* inner = dict_lookup(nested_dict.get(), field_values[j].name);
            if (!inner) return 0;
            if (!scalar(inner, byte_limit)) return 0;
            // Nested fields 17, 27 and 28 should be None, 25 a member of set 2 and the others
            // booleans. A mismatch only clears the flag, since a later missing or non-scalar field
            // must still turn the answer into 0.
            if (j == 17 || j == 27 || j == 28) {
                if (inner != Py_None) ordinary = false;
            } else if (j == 25) {
                if (!member(2, inner)) ordinary = false;
            } else if (!is_bool(inner)) {
                ordinary = false;
            }
        }
    }
    if (!ordinary) return 1;
    if (!is_int(fields[0]) || !is_int(fields[1]) || !is_int(fields[2])) return 1;
    if (!member(1, fields[3]) || !member(0, fields[5])) return 1;
    if (!is_int(fields[6]) && !is_float(fields[6])) return 1;
    if (fields[7] != Py_None && !is_int(fields[7])) return 1;
    for (int i = 8; i < 17; ++i) {
        if (fields[i] != Py_None) return 1;
    }
    return 3;
}

}  // namespace payload_shape

// Builds the record that classify_payload and make_payload_bar share. The Shape keeps bare
// pointers into meta and relies on its metadata reference to keep them alive; the unique_ptr frees
// the Shape if a later step declines.
PyObject* make_payload_shape(PyObject*, PyObject* args) {
    PyObject* meta;
    if (!PyArg_ParseTuple(args, "O", &meta)) return nullptr;
    return run_entry([&]() -> PyObject* {
        using payload_shape::Shape;
        if (!tuple_min(meta, 1)) decline();
        PyObject* contract = PyTuple_GET_ITEM(meta, 0);
        validate_contract(contract);
        auto shape = std::make_unique<Shape>();
        shape->metadata = Ref::borrow(meta);
        PyObject* rows = tuple_at(contract, 0);
        if (!tuple_min(rows, 4)) decline();
        PyObject* row0 = PyTuple_GET_ITEM(rows, 0);
        PyObject* row3 = PyTuple_GET_ITEM(rows, 3);
        if (!tuple_min(row0, 1) || !tuple_min(row3, 1)) decline();
        shape->note_class = PyTuple_GET_ITEM(row0, 0);
        shape->nested_class = PyTuple_GET_ITEM(row3, 0);
        shape->enum_rows = tuple_at(contract, 1);

        if (PyTuple_GET_SIZE(meta) < 5) decline();
        PyObject* field_checks = PyTuple_GET_ITEM(meta, 1);
        if (!is_tuple(field_checks) || PyTuple_GET_SIZE(field_checks) != 2) decline();
        PyObject* fields = tuple_at(contract, 8);
        if (!tuple_min(fields, 4)) decline();
        if (PyTuple_GET_ITEM(field_checks, 0) != PyTuple_GET_ITEM(fields, 0) ||
            PyTuple_GET_ITEM(field_checks, 1) != PyTuple_GET_ITEM(fields, 3))
            decline();
        PyObject* member_sets = PyTuple_GET_ITEM(meta, 4);
        if (!is_tuple(member_sets) || PyTuple_GET_SIZE(member_sets) != 3) decline();
        for (Py_ssize_t i = 0; i < 3; ++i) {
            if (!is_tuple(PyTuple_GET_ITEM(member_sets, i))) decline();
        }
        if (!is_tuple(PyTuple_GET_ITEM(meta, 2)) || !is_tuple(PyTuple_GET_ITEM(meta, 3))) decline();
        shape->field_checks = field_checks;
        shape->function_checks = PyTuple_GET_ITEM(meta, 2);
        shape->namespace_checks = PyTuple_GET_ITEM(meta, 3);
        shape->member_sets = member_sets;

        shape->type_versions = record_type_versions(contract);
        // The order matters: the note's fields have to take indexes 0 to 16 and the nested
        // object's 17 to 29.
        append_field_values(shape->field_values, PyTuple_GET_ITEM(field_checks, 0));
        append_field_values(shape->field_values, PyTuple_GET_ITEM(field_checks, 1));
        // The loops over fields use fixed indexes up to 29 without a bounds test, so this size is
        // a precondition for them.
        if (shape->field_values.size() != 30) decline();
        field_slots(shape->field_values, shape->name_slot, shape->field_type_slot);
        return wrap_capsule(shape.release(), kShapeCapsule, payload_shape::destroy);
    });
}

PyObject* classify_payload(PyObject*, PyObject* args) {
    PyObject *capsule, *note, *limits;
    if (!PyArg_ParseTuple(args, "OOO", &capsule, &note, &limits)) return nullptr;
    auto* shape = capsule_record<payload_shape::Shape>(capsule, kShapeCapsule);
    if (!shape) return nullptr;
    return run_entry(
        [&]() -> PyObject* {
            if (!is_text_dict(limits)) decline();
            // These limits are read without a range; classify answers 0 for values that are too
            // small.
            Py_ssize_t bytes = size_limit(limits, "note_payload_bytes");
            Py_ssize_t values = size_limit(limits, "source_guard_values");
            Py_ssize_t nesting = size_limit(limits, "source_guard_nesting");
            return PyLong_FromUnsignedLong(static_cast<unsigned long>(shape->classify(note, bytes, values, nesting)));
        },
        0);
}

// ---------------------------------------------------------------- bar

namespace payload_bar {

namespace {
void destroy(PyObject* capsule) { destroy_capsule<State>(capsule, kBarCapsule); }

// Gives the instance dictionary of a model object after matching its class with the row at index.
// The result must be held while values looked up in it are in use, as those lookups are borrowed.
Ref model_values(PyObject* object, PyObject* rows, Py_ssize_t index) {
    PyObject* row = tuple_at(rows, index);
    if (!tuple_min(row, 1) || PyTuple_GET_ITEM(row, 0) != type_of(object)) decline();
    Ref dict = instance_dict(object);
    if (!is_text_dict(dict.get())) decline();
    return dict;
}

void identical_items(PyObject* a, PyObject* b, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyTuple_GET_ITEM(a, i) != PyTuple_GET_ITEM(b, i)) decline();
    }
}
}  // namespace

// Declines while something watches Python execution: a profile or trace function of this thread,
// or a registered sys.monitoring tool. Such observers get no line events from the native loop in
// admit_payload_bar.
void State::unobserved() const {
    PyThreadState* tstate = PyThreadState_Get();
    if (tstate->c_profilefunc || tstate->c_tracefunc) decline();
    if (monitoring == Py_None || !tuple_min(monitoring, 1)) decline();
    PyObject* sys = PyTuple_GET_ITEM(monitoring, 0);
    if (!Py_IS_TYPE(sys, &PyModule_Type)) decline();
#if PY_VERSION_HEX >= 0x030C0000
    if (PyTuple_GET_SIZE(monitoring) < 3) decline();
    PyObject* ns = PyTuple_GET_ITEM(monitoring, 1);
    PyObject* get_tool = PyTuple_GET_ITEM(monitoring, 2);
    if (!Py_IS_TYPE(ns, &PyModule_Type) || !Py_IS_TYPE(get_tool, &PyCFunction_Type)) decline();
    PyObject* sys_dict = PyModule_GetDict(sys);
    PyObject* ns_dict = PyModule_GetDict(ns);
    if (!is_text_dict(sys_dict) || !is_text_dict(ns_dict)) decline();
    if (dict_lookup(sys_dict, "monitoring") != ns || dict_lookup(ns_dict, "get_tool") != get_tool) decline();
    auto* fn = reinterpret_cast<PyCFunctionObject*>(get_tool);
    // The function pointer is called directly below with a module and one argument, which is right
    // only for a METH_O function bound to ns.
    if (fn->m_ml->ml_flags != METH_O || fn->m_self != ns) decline();
    // Tool ids run from 0 to 5, and get_tool answers None for an id that nobody has claimed, so
    // another result means a claimed one.
    for (long tool = 0; tool <= 5; ++tool) {
        Ref number(PyLong_FromLong(tool));
        Ref result(fn->m_ml->ml_meth(ns, number.get()));
        if (result.get() != Py_None) decline();
    }
#else
    // This interpreter has no monitoring namespace: the thread's trace and
    // profile hooks checked above are the only observers of the loop.
#endif
}

// Compares the serializer classes, functions and objects with the record in checks. Item counts
// are tested in steps, just before the higher indexes are read. Item 11 is not used here;
// admit_payload_bar compares the serializer's type with it.
void serializers(PyObject* checks) {
    if (!tuple_min(checks, 1)) decline();
    PyObject* classes = PyTuple_GET_ITEM(checks, 0);
    if (!is_tuple(classes)) decline();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(classes); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(classes, i);
        if (!tuple_min(entry, 4)) decline();
        PyObject* cls = PyTuple_GET_ITEM(entry, 0);
        if (!is_class(cls) || type_of(cls) != PyTuple_GET_ITEM(entry, 1)) decline();
        if (as_type(cls)->tp_mro != PyTuple_GET_ITEM(entry, 2)) decline();
        PyObject* dict = class_dict(cls);
        PyObject* pairs = PyTuple_GET_ITEM(entry, 3);
        if (!is_text_dict(dict) || !is_tuple(pairs)) decline();
        // copyreg may cache __slotnames__ in a class when instances are copied or pickled, so that
        // one key is left out of the count: 12 entries including it are compared with 11 pairs.
        Py_ssize_t size = PyDict_GET_SIZE(dict) - (dict_lookup(dict, "__slotnames__") ? 1 : 0);
        if (size != PyTuple_GET_SIZE(pairs)) decline();
        for (Py_ssize_t j = 0; j < size; ++j) {
            PyObject* pair = PyTuple_GET_ITEM(pairs, j);
            if (!tuple_min(pair, 2)) decline();
            PyObject* value = dict_lookup(dict, PyTuple_GET_ITEM(pair, 0));
            if (!value || value != PyTuple_GET_ITEM(pair, 1)) decline();
        }
    }
    if (PyTuple_GET_SIZE(checks) < 2) decline();
    check_function_rows(PyTuple_GET_ITEM(checks, 1));

    if (PyTuple_GET_SIZE(checks) < 4) decline();
    check_snapshots(PyTuple_GET_ITEM(checks, 2), PyTuple_GET_ITEM(checks, 3), false);

    if (PyTuple_GET_SIZE(checks) < 6) decline();
    for (Py_ssize_t i = 4; i <= 5; ++i) {
        PyObject* entry = PyTuple_GET_ITEM(checks, i);
        if (!tuple_min(entry, 3) || type_of(PyTuple_GET_ITEM(entry, 0)) != PyTuple_GET_ITEM(entry, 1)) decline();
        Ref dict = instance_dict(PyTuple_GET_ITEM(entry, 0));
        payload_json::identical(dict.get(), PyTuple_GET_ITEM(entry, 2));
    }

    if (PyTuple_GET_SIZE(checks) < 8) decline();
    PyObject* list = PyTuple_GET_ITEM(checks, 6);
    PyObject* expected = PyTuple_GET_ITEM(checks, 7);
    if (!is_list(list) || !is_tuple(expected) || PyList_GET_SIZE(list) != PyTuple_GET_SIZE(expected)) decline();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        if (PyList_GET_ITEM(list, i) != PyTuple_GET_ITEM(expected, i)) decline();
    }

    if (PyTuple_GET_SIZE(checks) < 10) decline();
    payload_json::identical(PyTuple_GET_ITEM(checks, 8), PyTuple_GET_ITEM(checks, 9));

    if (PyTuple_GET_SIZE(checks) < 14) decline();
    PyObject* refs = PyTuple_GET_ITEM(checks, 12);
    PyObject* contents = PyTuple_GET_ITEM(checks, 13);
    if (!is_text_dict(refs) || !tuple_min(contents, 2)) decline();
    const char* names[2] = {"_NOTE_SIZE_REFERENCE", "_NOTE_DETAILS_REFERENCE"};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* ref = dict_lookup(refs, names[i]);
        PyObject* want = PyTuple_GET_ITEM(contents, i);
        if (!is_tuple(ref) || PyTuple_GET_SIZE(ref) != 4 || !tuple_min(want, 4)) decline();
        // The four items are compared one by one, so a rebuilt reference tuple with the same
        // contents still passes.
        identical_items(ref, want, 4);
    }

    PyObject* members = PyTuple_GET_ITEM(checks, 10);
    if (!is_tuple(members)) decline();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(members); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(members, i);
        if (!tuple_min(entry, 2)) decline();
        Ref dict = instance_dict(PyTuple_GET_ITEM(entry, 0));
        if (!is_text_dict(dict.get()) || dict_lookup(dict.get(), "_value_") != PyTuple_GET_ITEM(entry, 1)) decline();
    }
}

}  // namespace payload_bar

// Joins a Shape with the JSON and serializer records and runs their three checks once, so a
// mismatch shows up at creation. admit_payload_bar repeats them on each call.
PyObject* make_payload_bar(PyObject*, PyObject* args) {
    PyObject* meta;
    if (!PyArg_ParseTuple(args, "O", &meta)) return nullptr;
    return run_entry([&]() -> PyObject* {
        using payload_bar::State;
        auto state = std::make_unique<State>();
        state->metadata = Ref::borrow(meta);
        if (!tuple_min(meta, 4)) decline();
        // A bare pointer into another capsule's record. It stays good because the state's metadata
        // reference keeps meta, and with it that capsule, alive.
        state->shape = capsule_record<payload_shape::Shape>(PyTuple_GET_ITEM(meta, 0), kShapeCapsule);
        if (!state->shape) python_error();
        state->json = PyTuple_GET_ITEM(meta, 1);
        state->serializers = PyTuple_GET_ITEM(meta, 2);
        state->monitoring = PyTuple_GET_ITEM(meta, 3);
        state->shape->valid();
        payload_json::valid(state->json);
        payload_bar::serializers(state->serializers);
        return wrap_capsule(state.release(), kBarCapsule, payload_bar::destroy);
    });
}

// Sizes a whole bar in one pass and returns (beats, heads, bytes, 0), or declines as soon as one
// value falls outside the narrow case handled here. The checks of state run before the bar is
// read. The counters are only read, so adding the results to them is left to the caller.
PyObject* admit_payload_bar(PyObject*, PyObject* args) {
    PyObject *capsule, *bar, *limits, *counters, *serializer;
    if (!PyArg_ParseTuple(args, "OOOOO", &capsule, &bar, &limits, &counters, &serializer)) return nullptr;
    auto* state = capsule_record<payload_bar::State>(capsule, kBarCapsule);
    if (!state) return nullptr;
    return run_entry([&]() -> PyObject* {
        state->unobserved();
        if (!is_text_dict(limits)) decline();
        const payload_shape::Shape& shape = *state->shape;
        shape.valid();
        payload_json::valid(state->json);
        payload_bar::serializers(state->serializers);
        if (serializer != Py_None) {
            if (PyTuple_GET_SIZE(state->serializers) < 12) decline();
            if (type_of(serializer) != PyTuple_GET_ITEM(state->serializers, 11)) decline();
        }
        long long note_bytes = ranged_limit(limits, "note_payload_bytes", 0, kCounterMax);
        ranged_limit(limits, "expression_points_per_head", 0, kCounterMax);
        ranged_limit(limits, "source_guard_values", 31, kCounterMax);
        ranged_limit(limits, "source_guard_nesting", 2, kCounterMax);

        PyObject* contract = tuple_at(shape.metadata.get(), 0);
        if (!tuple_min(contract, 1)) decline();
        PyObject* rows = PyTuple_GET_ITEM(contract, 0);

        // Contract row 2 describes the bar and row 1 a beat; rows 0 and 3 supplied the note and
        // nested classes when the Shape was made.
        Ref bar_dict = payload_bar::model_values(bar, rows, 2);
        PyObject* beats = dict_lookup(bar_dict.get(), "beats");
        if (!is_list(beats) || PyList_GET_SIZE(beats) > 64) decline();
        Py_ssize_t beat_count = PyList_GET_SIZE(beats);

        long long counter[4];
        for (Py_ssize_t i = 0; i < 4; ++i) {
            PyObject* c = tuple_at(counters, i);
            if (!is_int(c)) decline();
            int overflow = 0;
            counter[i] = PyLong_AsLongLongAndOverflow(c, &overflow);
            if (counter[i] == -1 && PyErr_Occurred()) python_error();
            if (overflow || counter[i] < 0 || counter[i] > kCounterMax) decline();
        }
        // A total equal to the limit passes: with a limit of 100 and 90 already counted, 10 beats
        // are admitted and 11 decline.
        if (ranged_limit(limits, "source_slots_scanned", 0, kCounterMax) < counter[0] + beat_count) decline();

        PyObject* expected_type = nullptr;
        PyObject* expected_slide = nullptr;
        PyObject* sets = shape.member_sets;
        if (PyTuple_GET_SIZE(PyTuple_GET_ITEM(sets, 1)) < 1 || PyTuple_GET_SIZE(PyTuple_GET_ITEM(sets, 2)) < 1)
            decline();
        // Only the first member of sets 1 and 2 is accepted here, while classify accepts any
        // member.
        expected_type = PyTuple_GET_ITEM(PyTuple_GET_ITEM(sets, 1), 0);
        expected_slide = PyTuple_GET_ITEM(PyTuple_GET_ITEM(sets, 2), 0);
        PyObject* admissible = PyTuple_GET_ITEM(sets, 0);

        long long heads = 0;
        long long bytes = 0;
        for (Py_ssize_t b = 0; b < beat_count; ++b) {
            PyObject* beat = PyList_GET_ITEM(beats, b);
            Ref beat_dict = payload_bar::model_values(beat, rows, 1);
            PyObject* notes = dict_lookup(beat_dict.get(), "notes");
            if (!is_list(notes)) decline();
            // heads accumulates over the beats, so the cap of 128 applies to the bar. Adding a
            // beat's notes before visiting them declines an oversized beat without reading its
            // notes.
            heads += PyList_GET_SIZE(notes);
            if (heads > 128) decline();
            if (ranged_limit(limits, "source_heads_scanned", 0, kCounterMax) < counter[1] + heads) decline();
            for (Py_ssize_t n = 0; n < PyList_GET_SIZE(notes); ++n) {
                PyObject* note = PyList_GET_ITEM(notes, n);
                if (type_of(note) != shape.note_class) decline();
                Ref dict = instance_dict(note);
                if (!is_text_dict(dict.get()) || PyDict_GET_SIZE(dict.get()) != 17) decline();
                PyObject* f[17];
                for (int i = 0; i < 17; ++i) {
                    f[i] = dict_lookup(dict.get(), shape.field_values[i].name);
                    if (!f[i]) decline();
                }
                long v[3];
                for (int i = 0; i < 3; ++i) {
                    if (!is_int(f[i])) decline();
                    v[i] = PyLong_AsLong(f[i]);
                    if (v[i] == -1 && PyErr_Occurred()) {
                        PyErr_Clear();
                        decline();
                    }
                    if (v[i] < 0 || v[i] > 127) decline();
                }
                if (f[3] != expected_type) decline();
                // Integer zero, 0.0 and -0.0 pass. An integer too large for long leaves an
                // exception, which is cleared before declining.
                if (!((is_int(f[6]) && PyLong_AsLong(f[6]) == 0 && !PyErr_Occurred()) ||
                      (is_float(f[6]) && PyFloat_AS_DOUBLE(f[6]) == 0.0))) {
                    PyErr_Clear();
                    decline();
                }
                for (int i = 8; i < 17; ++i) {
                    if (f[i] != Py_None) decline();
                }
                if (type_of(f[4]) != shape.nested_class) decline();
                Ref nested = instance_dict(f[4]);
                if (!is_text_dict(nested.get()) || PyDict_GET_SIZE(nested.get()) != 13) decline();
                for (int j = 17; j < 30; ++j) {
                    PyObject* x = dict_lookup(nested.get(), shape.field_values[j].name);
                    if (!x) decline();
                    // Fields 17, 27 and 28 must be None, field 25 the expected slide value and the
                    // rest False itself; classify would accept True there as well.
                    PyObject* want = (j == 17 || j == 27 || j == 28) ? Py_None : j == 25 ? expected_slide : Py_False;
                    if (x != want) decline();
                }
                // -1 marks None. It cannot clash with a real value, since the admitted ones lie
                // from 0 to 127.
                long f7 = -1;
                if (f[7] != Py_None) {
                    if (!is_int(f[7])) decline();
                    f7 = PyLong_AsLong(f[7]);
                    if (f7 == -1 && PyErr_Occurred()) {
                        PyErr_Clear();
                        decline();
                    }
                    if (f7 < 0 || f7 > 127) decline();
                }
                // k becomes the value of the member that is f[5] itself; m becomes the first value
                // in tuple order not below v[2], or stays 127 if there is none. With 10, 20, 30
                // and v[2] = 15, m is 20. The scan runs to the end because either may come last.
                long k = -1;
                long m = 127;
                bool matched = false;
                bool m_found = false;
                for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(admissible); ++i) {
                    PyObject* item = PyTuple_GET_ITEM(admissible, i);
                    long value = PyLong_AsLong(item);
                    if (value == -1 && PyErr_Occurred()) python_error();
                    if (item == f[5]) {
                        k = value;
                        matched = true;
                    }
                    if (!m_found && value >= v[2]) {
                        m = value;
                        m_found = true;
                    }
                }
                if (!matched || k < 0) decline();
                // Starts from a fixed part plus the digits of v[0] and v[1]; the other parts count
                // only under their conditions. With v = 5, 60, 95, no f7 and k equal to m the size
                // is 19 + 1 + 2 = 22. With v[2] = 100 and f7 = 3, and k still equal to m, it is 22
                // + 10 + 15 = 47.
                long long note_size = 19 + digits(v[0]) + digits(v[1]);
                if (f7 >= 0) note_size += 9 + digits(f7);
                if (v[2] != 95) note_size += 12 + digits(v[2]);
                if (k != m) note_size += 11 + digits(k);
                if (note_size > note_bytes) decline();
                bytes += note_size;
                if (ranged_limit(limits, "prepared_transaction_bytes", 0, kCounterMax) < counter[2] + bytes) decline();
                // Notes admitted here add nothing to this counter, matching the 0 in the result,
                // so it is compared unchanged. The test sits in the note loop and does not run for
                // a bar without notes.
                if (ranged_limit(limits, "retained_expression_points_total", 0, kCounterMax) < counter[3]) decline();
            }
        }
        return Py_BuildValue("(llll)", static_cast<long>(beat_count), static_cast<long>(heads),
                             static_cast<long>(bytes), 0L);
    });
}

}  // namespace source_guard
