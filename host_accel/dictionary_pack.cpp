// The bounded dictionary packer.
#include "host_accel/dictionary_pack.h"

#include <memory>

namespace source_guard {

namespace packing {

namespace {
constexpr const char* kPackerCapsule = "source-packer";
constexpr Py_ssize_t kMaxText = 65536;

void destroy(PyObject* capsule) { destroy_capsule<Packer>(capsule, kPackerCapsule); }
}  // namespace

// Prepares what pack() needs on each call: type version tags for a cheap comparison, and the repr
// of each text in the rows' frozen sets. It ends with valid(), so a contract that already
// disagrees with the live objects yields no Packer.
Packer::Packer(PyObject* contract, PyObject* expectations)
    : contract_(Ref::borrow(contract)), expectations_(Ref::borrow(expectations)) {
    validate_contract(contract);
    if (!tuple_min(contract, 3) || !is_tuple(PyTuple_GET_ITEM(contract, 2))) decline();
    type_versions_ = record_type_versions(contract);
    key_texts_.max_load_factor(1.0f);
    PyObject* rows = PyTuple_GET_ITEM(contract, 0);
    if (!is_tuple(rows)) decline();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rows); ++i) {
        PyObject* row = PyTuple_GET_ITEM(rows, i);
        if (!tuple_min(row, 3) || !Py_IS_TYPE(PyTuple_GET_ITEM(row, 2), &PyFrozenSet_Type)) decline();
        Ref iter(PyObject_GetIter(PyTuple_GET_ITEM(row, 2)));
        while (PyObject* raw = PyIter_Next(iter.get())) {
            Ref member(raw);
            if (!is_text(raw)) decline();
            Ref repr(PyObject_Repr(raw));
            std::string text = utf8(repr.get());
            // The map compares keys by address. The bare pointers stay usable because the frozen
            // set belongs to the contract that contract_ refers to for the packer's lifetime.
            key_texts_.emplace(raw, std::move(text));
        }
        // PyIter_Next returns null both at the end and on an error, so only the pending exception
        // tells them apart.
        if (PyErr_Occurred()) python_error();
    }
    valid();
}

// Compares the live interpreter state with the contract: class version tags, enum class names,
// namespace entries and the first function's code object. Namespace values and the code object are
// compared by identity, so an equal but different object declines; enum names are compared as
// text.
void Packer::valid() const {
    check_type_versions(type_versions_);
    PyObject* contract = contract_.get();
    if (!tuple_min(contract, 2) || !is_tuple(PyTuple_GET_ITEM(contract, 1))) decline();
    PyObject* enums = PyTuple_GET_ITEM(contract, 1);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(enums); ++i) {
        PyObject* row = PyTuple_GET_ITEM(enums, i);
        if (!tuple_min(row, 2)) decline();
        PyObject* cls = PyTuple_GET_ITEM(row, 0);
        // ht_name exists only in heap types, so the flag has to be tested before the cast below.
        if (!is_class(cls) || !PyType_HasFeature(as_type(cls), Py_TPFLAGS_HEAPTYPE)) decline();
        PyObject* name = reinterpret_cast<PyHeapTypeObject*>(cls)->ht_name;
        PyObject* expected = PyTuple_GET_ITEM(row, 1);
        if (!is_text(name) || !is_text(expected) || PyUnicode_Compare(name, expected) != 0) decline();
    }

    PyObject* table = expectations_.get();
    if (!is_tuple(table)) decline();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(table); ++i) {
        PyObject* row = PyTuple_GET_ITEM(table, i);
        if (!tuple_min(row, 2) || !is_text_dict(PyTuple_GET_ITEM(row, 0)) || !is_tuple(PyTuple_GET_ITEM(row, 1)))
            decline();
        PyObject* list = PyTuple_GET_ITEM(row, 1);
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(list); ++j) {
            PyObject* e = PyTuple_GET_ITEM(list, j);
            if (!tuple_min(e, 1) || !is_text(PyTuple_GET_ITEM(e, 0))) decline();
            PyObject* value = dict_lookup(PyTuple_GET_ITEM(row, 0), PyTuple_GET_ITEM(e, 0));
            if (value) {
                // An expectation row is (name, value, required). A name that is present must hold
                // that very object; a missing one passes only if the row has a third item other
                // than True. So (n, v, False) accepts absence and (n, v) does not.
                if (PyTuple_GET_SIZE(e) < 2 || value != PyTuple_GET_ITEM(e, 1)) decline();
            } else if (PyTuple_GET_SIZE(e) < 3 || PyTuple_GET_ITEM(e, 2) == Py_True) {
                decline();
            }
        }
    }

    if (PyTuple_GET_SIZE(contract) < 4) decline();
    PyObject* first = tuple_at(PyTuple_GET_ITEM(contract, 3), 0);
    if (!tuple_min(first, 2) || !is_function(PyTuple_GET_ITEM(first, 0))) decline();
    if (PyFunction_GetCode(PyTuple_GET_ITEM(first, 0)) != PyTuple_GET_ITEM(first, 1)) decline();

    check_repr_bindings(contract);
}

// Three outcomes: true for a value written inline, false for a container or object that becomes a
// pending child, and a decline for anything else. pack() relies on this split.
bool Packer::scalar(PyObject* value) const {
    if (is_plain_scalar(value)) return true;
    if (PyTuple_GET_SIZE(contract_.get()) <= 1) decline();
    if (row_for(enum_rows(), value)) return true;
    if (is_dict(value) || is_list(value) || is_tuple(value)) return false;
    if (row_for(object_rows(), value)) return false;
    decline();
}

// Tests the size before writing, so a refused piece leaves out unchanged; exactly 2047 bytes still
// fit.
void Packer::append(std::string& out, const char* data, size_t size) {
    if (out.size() + size > kPackedMax) decline();
    out.append(data, size);
}

void Packer::plain(std::string& out, PyObject* value) {
    if (value == Py_None) return append(out, "None", 4);
    if (value == Py_True) return append(out, "True", 4);
    if (value == Py_False) return append(out, "False", 5);
    if (is_int(value)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (v == -1 && PyErr_Occurred()) python_error();
        if (overflow) decline();
        std::string digits;
        append_decimal(digits, v);
        return append(out, digits);
    }
    if (is_text(value) && text_length(value) > kMaxText) decline();
    Ref repr(PyObject_Repr(value));
    append(out, utf8(repr.get()));
}

// A hit needs the same string object. An equal string at another address misses and goes through
// plain(), which builds the same repr text.
void Packer::key_text(std::string& out, PyObject* key) const {
    auto it = key_texts_.find(key);
    if (it != key_texts_.end()) return append(out, it->second);
    plain(out, key);
}

// Reads name and value straight from the instance dictionary. Both pointers are borrowed from it,
// so they are good only while the returned dict is held. A type in the row's third item must match
// the value's type exactly; None there accepts an integer or text.
EnumParts enum_parts(PyObject* member, PyObject* row) {
    EnumParts parts{instance_dict(member), nullptr, nullptr};
    if (!is_text_dict(parts.dict.get())) decline();
    parts.name = dict_lookup(parts.dict.get(), "_name_");
    if (!is_text(parts.name) || text_length(parts.name) >= 2048) decline();
    parts.value = dict_lookup(parts.dict.get(), "_value_");
    if (!(is_int(parts.value) || is_text(parts.value))) decline();
    if (PyTuple_GET_SIZE(row) < 3) decline();
    PyObject* value_type = PyTuple_GET_ITEM(row, 2);
    if (value_type != Py_None && value_type != type_of(parts.value)) decline();
    return parts;
}

// With class text Colour in the row, name RED and value 1 this appends <Colour.RED: 1>; a text
// value appears as its quoted repr.
void Packer::enum_text(std::string& out, PyObject* member, PyObject* row) const {
    EnumParts parts = enum_parts(member, row);
    append(out, "<", 1);
    append(out, utf8(PyTuple_GET_ITEM(row, 1)));
    append(out, ".", 1);
    append(out, utf8(parts.name));
    append(out, ": ", 2);
    plain(out, parts.value);
    append(out, ">", 1);
}

Ref pending_child(PyObject* value, int depth, PyObject* key) {
    Ref d(PyLong_FromLong(depth));
    return Ref(PyTuple_Pack(4, value, d.get(), Py_None, key));
}

// The leading count covers all entries, pending ones included. {'a': 1, 'b': [2], 'c': None} at
// depth 0 gives dict:3[('a', 1), ('c', None)] and one child holding [2], depth 1, None and 'b'.
Ref Packer::pack(PyObject* dict, int depth, bool check) const {
    if (check) valid();
    // The cast turns a negative depth into a huge number, so one comparison refuses it too. The
    // limit of 64 entries is also what keeps child_count within the array below.
    if (!is_dict(dict) || static_cast<unsigned>(depth) > 16u || PyDict_GET_SIZE(dict) > 64) decline();
    std::string text = "dict:";
    append_decimal(text, static_cast<long long>(PyDict_GET_SIZE(dict)));
    text += '[';
    PyObject* children[64][2];
    Py_ssize_t child_count = 0;
    bool first = true;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!is_text(key) || text_length(key) > kMaxText) decline();
        if (!scalar(value)) {
            children[child_count][0] = key;
            children[child_count][1] = value;
            ++child_count;
            continue;
        }
        if (!first) append(text, ", ", 2);
        first = false;
        append(text, "(", 1);
        key_text(text, key);
        append(text, ", ", 2);
        if (is_plain_scalar(value)) {
            plain(text, value);
        } else {
            PyObject* row = row_for(enum_rows(), value);
            if (!row) decline();
            enum_text(text, value, row);
        }
        append(text, ")", 1);
    }
    append(text, "]", 1);
    Ref pending(PyTuple_New(child_count));
    for (Py_ssize_t i = 0; i < child_count; ++i) {
        // PyTuple_SET_ITEM takes over the reference, hence release().
        PyTuple_SET_ITEM(pending.get(), i, pending_child(children[i][1], depth + 1, children[i][0]).release());
    }
    Ref bytes(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    return Ref(PyTuple_Pack(2, bytes.get(), pending.get()));
}

}  // namespace packing

PyObject* make_packer(PyObject*, PyObject* args) {
    PyObject *contract, *expectations;
    if (!PyArg_ParseTuple(args, "OO", &contract, &expectations)) return nullptr;
    return run_entry([&]() -> PyObject* {
        auto packer = std::make_unique<packing::Packer>(contract, expectations);
        return wrap_capsule(packer.release(), packing::kPackerCapsule, packing::destroy);
    });
}

PyObject* pack_dictionary(PyObject*, PyObject* args) {
    PyObject *capsule, *dict;
    int depth;
    if (!PyArg_ParseTuple(args, "OOi", &capsule, &dict, &depth)) return nullptr;
    auto* packer = capsule_record<packing::Packer>(capsule, packing::kPackerCapsule);
    if (!packer) return nullptr;
    return run_entry([&]() -> PyObject* { return packer->pack(dict, depth, true).release(); });
}

}  // namespace source_guard
