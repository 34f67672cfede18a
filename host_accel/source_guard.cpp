// Module frame, shared helpers and the guard digest walk.
#include "host_accel/source_guard.h"

#include <structmember.h>

#include <charconv>
#include <cstring>

#ifndef ZENDRI_HOST_SOURCE_SHA256
// Applies only when the build defines no value; the module init function publishes whichever is in
// force as the source_sha256 attribute.
#define ZENDRI_HOST_SOURCE_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
#endif

namespace source_guard {

// Scans every key, since one key of another type is enough to refuse. With exact text keys and an
// exact text lookup key, hashing and comparing run no Python-level code, which dict_lookup callers
// rely on. An empty dictionary passes.
bool is_text_dict(PyObject* o) {
    if (!is_dict(o)) return false;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(o, &pos, &key, &value)) {
        if (!is_text(key)) return false;
    }
    return true;
}

// Returns a borrowed reference. A wrong container or an index out of range becomes Fallback, not a
// Python IndexError.
PyObject* tuple_at(PyObject* tuple, Py_ssize_t index) {
    if (!is_tuple(tuple) || index < 0 || index >= PyTuple_GET_SIZE(tuple)) decline();
    return PyTuple_GET_ITEM(tuple, index);
}

// Copies by explicit size, so embedded NUL characters survive.
std::string utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) {
        // A text with a lone surrogate has no UTF-8 form. That counts as uncovered input, so the
        // error is cleared first: Fallback must leave no Python exception set.
        if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            PyErr_Clear();
            decline();
        }
        python_error();
    }
    return std::string(data, static_cast<size_t>(size));
}

// A null result means either an absent key or a failed lookup, and only PyErr_Occurred tells them
// apart.
PyObject* dict_lookup(PyObject* dict, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (!value && PyErr_Occurred()) python_error();
    return value;
}

// The temporary key dies on return, but the result is borrowed from the dictionary and does not
// depend on it.
PyObject* dict_lookup(PyObject* dict, const char* key) {
    Ref name(PyUnicode_FromString(key));
    return dict_lookup(dict, name.get());
}

// Compares values by identity, not equality, and ignores order. Equal sizes plus every key of b
// found in a imply equal key sets: {x: v} against {y: v} fails because looking up y in a gives
// nullptr, not v.
bool same_dictionary(PyObject* a, PyObject* b) {
    if (!is_text_dict(a) || !is_text_dict(b)) return false;
    if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(b, &pos, &key, &value)) {
        if (dict_lookup(a, key) != value) return false;
    }
    return true;
}

// Linear search by type identity, so an instance of a subclass does not match its base's row. A
// null result means no row; a malformed row met before the match declines. The returned row is
// borrowed from the table.
PyObject* row_for(PyObject* table, PyObject* object) {
    if (!is_tuple(table)) decline();
    PyObject* type = type_of(object);
    Py_ssize_t n = PyTuple_GET_SIZE(table);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = PyTuple_GET_ITEM(table, i);
        if (!tuple_min(row, 1)) decline();
        if (PyTuple_GET_ITEM(row, 0) == type) return row;
    }
    return nullptr;
}

// The generic getter creates the dictionary if the object has none yet, and raises for a type
// without instance dictionaries, which Ref turns into PythonError.
Ref instance_dict(PyObject* object) { return Ref(PyObject_GenericGetDict(object, nullptr)); }

unsigned int assign_version_tag(PyObject* cls) {
    PyTypeObject* type = as_type(cls);
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Type_AssignVersionTag(type)) return 0;
#else
    // A method-cache lookup assigns a tag to a type that has none.
    static PyObject* probe = PyUnicode_InternFromString("__zendri_version_probe__");
    // The probe is interned once and kept for the life of the process. The lookup result is
    // borrowed and irrelevant; only its side effect on the type matters.
    if (!probe) python_error();
    (void)_PyType_Lookup(type, probe);
    // The tag field is meaningful only while this flag is set, so it must be tested before the
    // field is read.
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return type->tp_version_tag;
}

Py_ssize_t member_offset(PyObject* cls, const char* name) {
    PyObject* dict = class_dict(cls);
    if (!is_dict(dict)) decline();
    PyObject* descr = dict_lookup(dict, name);
    if (!descr || !Py_IS_TYPE(descr, &PyMemberDescr_Type)) decline();
    auto* member = reinterpret_cast<PyMemberDescrObject*>(descr);
    // A descriptor placed in this dictionary from another class would describe that class's
    // layout, and its offset would be wrong for instances of cls.
    if (as_object(member->d_common.d_type) != cls) decline();
    const PyMemberDef* def = member->d_member;
    // slot_at reads a PyObject pointer at the offset, so any other member kind would be misread.
    if (def->type != T_OBJECT_EX) decline();
    Py_ssize_t offset = def->offset;
    // The whole 8-byte slot must lie inside the instance. With a basic size of 48 the accepted
    // offsets run from 16 to 40, where 40 covers bytes 40 to 47.
    if (offset < 16 || offset > as_type(cls)->tp_basicsize - 8) decline();
    return offset;
}

void append_decimal(std::string& out, unsigned long long value) {
    // A 64-bit value needs at most 20 characters, sign included. to_chars writes no terminator, so
    // the end comes from r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_decimal(std::string& out, long long value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

// Checks that the live classes, functions and namespaces still match what the contract recorded.
// Nearly every comparison is by identity, so an equal but distinct object also declines. It
// returns normally only if everything matches, and guard runs it before the walk uses any row of
// the contract.
void validate_contract(PyObject* contract) {
    if (!tuple_min(contract, 8)) decline();
    PyObject* hash_class = PyTuple_GET_ITEM(contract, 7);
    // A metaclass of exactly type means that calling the class runs no custom metaclass code, and
    // an immutable type cannot have its methods replaced from Python.
    if (!is_plain_class(hash_class) || !PyType_HasFeature(as_type(hash_class), Py_TPFLAGS_IMMUTABLETYPE)) decline();
    PyObject* classes = PyTuple_GET_ITEM(contract, 2);
    PyObject* functions = PyTuple_GET_ITEM(contract, 3);
    if (!is_tuple(classes) || !is_tuple(functions) || PyTuple_GET_SIZE(functions) != 4) decline();

    // All class dictionaries are compared before the next loop does its first attribute lookup. A
    // null class dictionary fails the comparison and declines.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(classes); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(classes, i);
        if (!tuple_min(entry, 2) || !is_class(PyTuple_GET_ITEM(entry, 0))) decline();
        if (!same_dictionary(class_dict(PyTuple_GET_ITEM(entry, 0)), PyTuple_GET_ITEM(entry, 1))) decline();
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(classes); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(classes, i);
        // A class's name is held by the type object rather than as an entry of its dictionary, so
        // the comparison above cannot notice a rename. This one is compared by content.
        Ref name(PyObject_GetAttrString(PyTuple_GET_ITEM(entry, 0), "__name__"));
        if (!is_text(name.get()) || PyTuple_GET_SIZE(entry) < 3) decline();
        PyObject* expected = PyTuple_GET_ITEM(entry, 2);
        if (!is_text(expected) || PyUnicode_Compare(name.get(), expected) != 0) decline();
    }
    for (Py_ssize_t i = 0; i < 4; ++i) {
        PyObject* entry = PyTuple_GET_ITEM(functions, i);
        if (!tuple_min(entry, 2) || !is_function(PyTuple_GET_ITEM(entry, 0))) decline();
        // A function's code can be reassigned while the function object stays the same, so the
        // code object is compared too.
        if (PyFunction_GetCode(PyTuple_GET_ITEM(entry, 0)) != PyTuple_GET_ITEM(entry, 1)) decline();
    }

    // The required length grows step by step (8, then 9, then 10), so a shorter contract declines
    // only after its earlier parts have been checked.
    if (PyTuple_GET_SIZE(contract) < 9) decline();
    PyObject* fields = PyTuple_GET_ITEM(contract, 8);
    if (!is_tuple(fields)) decline();
    // Each entry holds a live dictionary, its recorded copy and a tuple of specs. Each spec holds
    // a field object, its expected name, its expected _field_type and its expected type.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(fields, i);
        if (!tuple_min(entry, 3)) decline();
        if (!same_dictionary(PyTuple_GET_ITEM(entry, 0), PyTuple_GET_ITEM(entry, 1))) decline();
        PyObject* specs = PyTuple_GET_ITEM(entry, 2);
        if (!is_tuple(specs)) decline();
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(specs); ++j) {
            PyObject* spec = PyTuple_GET_ITEM(specs, j);
            if (!tuple_min(spec, 4)) decline();
            PyObject* field = PyTuple_GET_ITEM(spec, 0);
            if (type_of(field) != PyTuple_GET_ITEM(spec, 3)) decline();
            const char* attrs[2] = {"name", "_field_type"};
            for (int a = 0; a < 2; ++a) {
                PyObject* value = PyObject_GetAttrString(field, attrs[a]);
                // Any error from the attribute lookup is treated as a mismatch, so it is cleared
                // and the host's own code takes over.
                if (!value) {
                    PyErr_Clear();
                    decline();
                }
                // Owns the new reference before the comparison, so it is released even when
                // decline throws.
                Ref hold(value);
                if (value != PyTuple_GET_ITEM(spec, 1 + a)) decline();
            }
        }
    }

    if (PyTuple_GET_SIZE(contract) < 10) decline();
    PyObject* namespaces = PyTuple_GET_ITEM(contract, 9);
    if (!is_tuple(namespaces)) decline();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(namespaces); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(namespaces, i);
        if (!tuple_min(entry, 2) || !is_text_dict(PyTuple_GET_ITEM(entry, 0)) || !is_text(PyTuple_GET_ITEM(entry, 1)))
            decline();
        PyObject* value = dict_lookup(PyTuple_GET_ITEM(entry, 0), PyTuple_GET_ITEM(entry, 1));
        if (PyTuple_GET_SIZE(entry) < 4) decline();
        // An entry is (namespace, name, expected, present). With present exactly True, the name
        // must be bound to the expected object; otherwise it must be absent. So (ns, "x", None,
        // False) declines once x is bound, even to None.
        if (PyTuple_GET_ITEM(entry, 3) == Py_True) {
            if (value != PyTuple_GET_ITEM(entry, 2)) decline();
        } else if (value) {
            decline();
        }
    }

    check_repr_bindings(contract);
}

// Python resolves a global name in the module namespace first and in its __builtins__ second. The
// three checks together ensure that repr reaches the recorded object by either route: the module
// may lack the name or bind the same object, and __builtins__ must be the recorded dictionary
// itself, not a module object.
void check_repr_bindings(PyObject* contract) {
    if (!tuple_min(contract, 7)) decline();
    PyObject* module_ns = PyTuple_GET_ITEM(contract, 4);
    PyObject* builtins = PyTuple_GET_ITEM(contract, 5);
    PyObject* repr = PyTuple_GET_ITEM(contract, 6);
    if (!is_text_dict(module_ns) || !is_text_dict(builtins)) decline();
    PyObject* module_repr = dict_lookup(module_ns, "repr");
    if (module_repr && module_repr != repr) decline();
    if (dict_lookup(builtins, "repr") != repr) decline();
    if (dict_lookup(module_ns, "__builtins__") != builtins) decline();
}

// ---------------------------------------------------------------- guard walk

namespace {
// kChunk counts bytes handed to one update call, while kMaxText counts characters, not UTF-8
// bytes.
constexpr size_t kChunk = 2047;
constexpr Py_ssize_t kMaxText = 65536;
constexpr Py_ssize_t kMaxGuardLimit = 0x40000;
}  // namespace

// Keeps borrowed pointers to the row tables, so the contract must outlive the walk; in guard the
// argument tuple holds it. The hash object and its bound update method are owned and created once
// for all chunks.
Guard::Guard(Py_ssize_t limit, PyObject* contract) : budget_(limit) {
    if (!tuple_min(contract, 8)) decline();
    object_rows_ = PyTuple_GET_ITEM(contract, 0);
    enum_rows_ = PyTuple_GET_ITEM(contract, 1);
    Ref no_args(PyTuple_New(0));
    Ref keywords(Py_BuildValue("{s:i}", "digest_size", 20));
    stream_.hash = Ref(PyObject_Call(PyTuple_GET_ITEM(contract, 7), no_args.get(), keywords.get()));
    stream_.update = Ref(PyObject_GetAttrString(stream_.hash.get(), "update"));
    // put flushes as soon as the buffer reaches kChunk, so this reservation means it never has to
    // grow.
    stream_.out.reserve(kChunk);
    enum_cache_.max_load_factor(1.0f);
    batch_cache_.max_load_factor(1.0f);
    stream_.repr_cache.max_load_factor(1.0f);
    if (!is_tuple(object_rows_) || !is_tuple(enum_rows_)) decline();
}

// Does not flush. The caller must call flush first, or the buffered tail would be missing from the
// digest.
Ref Guard::hexdigest() { return Ref(PyObject_CallMethod(stream_.hash.get(), "hexdigest", nullptr)); }

// While capturing, text is held back so that visit_dict can cache it whole. Once the total would
// reach 2048 bytes, capturing ends and the held text goes out before the new piece, which keeps
// the order. With 2000 bytes held and 100 arriving, the 2000 go first.
void Guard::Stream::put(const char* data, size_t size) {
    if (capturing) {
        if (capture.size() + size < 2048) {
            capture.append(data, size);
            return;
        }
        // Must be cleared before the recursive put, which would otherwise enter the capture branch
        // again.
        capturing = false;
        std::string held;
        held.swap(capture);
        put(held.data(), held.size());
    }
    // Cuts the stream every 2047 bytes wherever the pieces begin or end. A cut may fall inside a
    // UTF-8 sequence, which does no harm because only the concatenated bytes are hashed.
    while (size > 0) {
        size_t room = kChunk - out.size();
        size_t take = size < room ? size : room;
        out.append(data, take);
        data += take;
        size -= take;
        if (out.size() == kChunk) flush();
    }
}

// The buffer is copied into a bytes object, so it can be emptied and reused. If update fails, Ref
// throws before the clear.
void Guard::Stream::flush() {
    if (out.empty()) return;
    Ref piece(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
    Ref result(PyObject_CallOneArg(update.get(), piece.get()));
    out.clear();
}

// Caches by address rather than equality, because equal values can print differently: 1 and True,
// or 0.0 and -0.0. The cached reference keeps the object alive, so its address cannot pass to
// another object while the entry exists.
void Guard::Stream::builtin_repr(PyObject* value) {
    auto hit = repr_cache.find(value);
    if (hit != repr_cache.end()) {
        put(hit->second.text);
        return;
    }
    Ref repr(PyObject_Repr(value));
    std::string text = utf8(repr.get());
    put(text);
    // Tested before insertion, so the cache holds at most 4096 texts of up to 128 bytes each.
    if (text.size() <= 128 && repr_cache.size() <= 4095) {
        repr_cache.emplace(value, Cached{Ref::borrow(value), std::move(text)});
    }
}

// size is part of the key because the batch text starts with it: {a: 1} and {a: 1, b: []} give the
// same words but sizes 1 and 2. Only the first used words are initialised, so the comparison and
// the hash must stop there.
bool Guard::BatchKey::operator==(const BatchKey& o) const {
    return size == o.size && used == o.used && std::memcmp(words, o.words, used * sizeof(PyObject*)) == 0;
}

size_t Guard::BatchHash::operator()(const BatchKey& k) const {
    uint64_t h = static_cast<uint64_t>(k.size);
    for (size_t i = 0; i < k.used; ++i) {
        uint64_t w = reinterpret_cast<uintptr_t>(k.words[i]);
        h ^= w + 0x9e3779b9ULL + (h << 6) + (h >> 2);
    }
    return static_cast<size_t>(h);
}

bool Guard::is_scalar(PyObject* value) {
    return is_plain_scalar(value) || row_for(enum_rows_, value) != nullptr;
}

// Declines texts over kMaxText characters and integers outside the signed 64-bit range; other
// types, bool among them, pass. Since -1 is also a legitimate value, it signals an error only when
// an exception is set.
void Guard::text_bound(PyObject* value) {
    if (is_text(value)) {
        if (text_length(value) > kMaxText) decline();
    } else if (is_int(value)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (v == -1 && PyErr_Occurred()) python_error();
        if (overflow) decline();
    }
}

void Guard::scalar_repr(PyObject* value) {
    text_bound(value);
    if (is_plain_scalar(value)) {
        stream_.builtin_repr(value);
        return;
    }
    // From here on the value must be an enum member listed in enum_rows_. A row holds the type,
    // the label to print and the required value type, or None for no requirement.
    auto hit = enum_cache_.find(value);
    if (hit != enum_cache_.end()) {
        stream_.put(hit->second.text);
        return;
    }
    PyObject* row = row_for(enum_rows_, value);
    if (!row) decline();
    // Reading _name_ and _value_ straight from the instance dictionary avoids running any property
    // or __repr__ of the enum class. Absent names come back as nullptr and fail the type tests
    // below.
    Ref dict = instance_dict(value);
    if (!is_text_dict(dict.get())) decline();
    PyObject* name = dict_lookup(dict.get(), "_name_");
    PyObject* member_value = dict_lookup(dict.get(), "_value_");
    if (!is_text(name) || !(is_int(member_value) || is_text(member_value))) decline();
    if (PyTuple_GET_SIZE(row) < 3) decline();
    PyObject* value_type = PyTuple_GET_ITEM(row, 2);
    if (value_type != Py_None && type_of(member_value) != value_type) decline();
    text_bound(name);
    text_bound(member_value);
    Ref repr(PyObject_Repr(member_value));
    // Label Color, name RED and value 1 give "<Color.RED: 1>".
    std::string text = "<";
    text += utf8(PyTuple_GET_ITEM(row, 1));
    text += '.';
    text += utf8(name);
    text += ": ";
    text += utf8(repr.get());
    text += '>';
    stream_.put(text);
    // Three limits apply together: 2047 bytes per text, 4096 entries and 65536 bytes overall. Past
    // them the text is still streamed, just not cached.
    if (text.size() <= kChunk && enum_cache_.size() <= 4095 && enum_text_total_ + text.size() <= 65536) {
        enum_text_total_ += text.size();
        enum_cache_.emplace(value, Cached{Ref::borrow(value), std::move(text)});
    }
}

// Writes one value and, recursively, what it contains. Each call costs one unit of budget, and a
// depth over 16 declines, so a cyclic graph ends in Fallback instead of endless recursion. A limit
// of zero or less declines at the first call. key_set matters only for a dictionary and is passed
// only for an object's instance dictionary.
void Guard::visit(PyObject* value, int depth, PyObject* key_set) {
    int64_t taken = budget_;
    budget_ -= 1;
    if (depth > 16 || taken <= 0) decline();
    if (is_scalar(value)) {
        scalar_repr(value);
        stream_.put(";", 1);
        return;
    }
    if (is_dict(value)) {
        visit_dict(value, depth, key_set);
        return;
    }
    bool list = is_list(value);
    if (list || is_tuple(value)) {
        Py_ssize_t n = Py_SIZE(value);
        // Every item will cost at least one unit, so a sequence too long for the budget declines
        // before any of it is written.
        if (n > budget_) decline();
        std::string head = list ? "list:" : "tuple:";
        // The count in the head makes a closing bracket unnecessary: [1, 2] becomes "list:2[1;2;".
        append_decimal(head, static_cast<long long>(n));
        head += '[';
        stream_.put(head);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = list ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i);
            visit(item, depth + 1, nullptr);
        }
        return;
    }
    PyObject* row = row_for(object_rows_, value);
    if (!row) decline();
    std::string head = "object:";
    head += utf8(tuple_at(row, 1));
    head += ':';
    // The object's address goes into the text, so the digest depends on which object it is and not
    // just on its contents. An equal copy at another address gives a different digest.
    append_decimal(head, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value)));
    stream_.put(head);
    Ref dict = instance_dict(value);
    if (!is_dict(dict.get())) decline();
    // The object's own text is followed directly by that of its dictionary, one level deeper. The
    // local Ref keeps that dictionary alive during the nested visit.
    visit(dict.get(), depth + 1, tuple_at(row, 2));
}

// Writes all scalar entries as one batch of pairs, then visits the remaining entries. {"a": 1,
// "b": [2]} becomes "dict:2[('a', 1)]" followed by "'b';" and "list:1[2;".
void Guard::visit_dict(PyObject* dict, int depth, PyObject* key_set) {
    struct Entry {
        PyObject* key;
        PyObject* value;
        bool scalar;
    };
    Py_ssize_t size = PyDict_GET_SIZE(dict);
    // Checked before the vector is reserved, so the budget also bounds that allocation.
    if (size > budget_) decline();
    std::vector<Entry> entries;
    entries.reserve(static_cast<size_t>(size));
    Py_ssize_t found = 0;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!is_text(key) || text_length(key) > kMaxText) decline();
        if (key_set) {
            int contained = PySet_Contains(key_set, key);
            if (contained < 0) python_error();
            found += contained;
        }
        entries.push_back(Entry{key, value, is_scalar(value)});
    }
    // Each entry costs two units, less one if its key is in key_set: three entries with one such
    // key cost 5. This is charged before the cache lookup, so a cache hit costs the same as a
    // miss. Entries that are not scalar are charged again by visit.
    budget_ += found - 2 * size;
    if (budget_ < 0) decline();

    // 64 entries with a key and a value each fill exactly the 128 words of BatchKey, so a larger
    // dictionary must not build a key.
    bool cacheable = size <= 64;
    BatchKey batch_key;
    bool hit = false;
    if (cacheable) {
        batch_key.size = size;
        // Words follow iteration order, as the text does, so the same pairs inserted in another
        // order form a different key.
        for (const Entry& e : entries) {
            if (!e.scalar) continue;
            batch_key.words[batch_key.used++] = e.key;
            batch_key.words[batch_key.used++] = e.value;
        }
        auto it = batch_cache_.find(batch_key);
        if (it != batch_cache_.end()) {
            stream_.put(it->second.text);
            hit = true;
        }
    }
    if (!hit) {
        stream_.capture.clear();
        stream_.capturing = true;
        std::string head = "dict:";
        append_decimal(head, static_cast<long long>(size));
        head += '[';
        stream_.put(head);
        bool first = true;
        for (const Entry& e : entries) {
            if (!e.scalar) continue;
            stream_.put(first ? "(" : ", (", first ? 1 : 3);
            first = false;
            stream_.builtin_repr(e.key);
            stream_.put(", ", 2);
            scalar_repr(e.value);
            stream_.put(")", 1);
        }
        stream_.put("]", 1);
        // Still capturing means the whole batch fitted in 2047 bytes. If it did not, put has
        // already streamed it and there is no complete text to cache. Capturing is switched off
        // before the put below so that the text reaches the real output.
        if (stream_.capturing) {
            stream_.capturing = false;
            std::string text;
            text.swap(stream_.capture);
            stream_.put(text);
            if (cacheable && batch_cache_.size() <= 511 && batch_text_total_ + text.size() <= 131072) {
                CachedBatch cached;
                cached.refs.reserve(batch_key.used);
                // The references keep every key and value alive, so a cached address cannot come
                // to mean a different object.
                for (size_t i = 0; i < batch_key.used; ++i) cached.refs.push_back(Ref::borrow(batch_key.words[i]));
                batch_text_total_ += text.size();
                cached.text = std::move(text);
                batch_cache_.emplace(batch_key, std::move(cached));
            }
        }
    }
    // Entries that are not scalar follow in reverse insertion order, and that order is part of the
    // digest. Capturing has ended by now, so a nested dictionary can start its own.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->scalar) continue;
        visit(it->key, depth + 1, nullptr);
        visit(it->value, depth + 1, nullptr);
    }
}

// Returns the hex digest, None when the input is not covered, or null with an exception set. An
// oversized limit gives None before the contract is looked at, while malformed arguments raise.
// flush must come between the walk and hexdigest.
PyObject* guard(PyObject*, PyObject* args) {
    PyObject* value;
    Py_ssize_t limit;
    PyObject* contract;
    if (!PyArg_ParseTuple(args, "OnO", &value, &limit, &contract)) return nullptr;
    if (limit > kMaxGuardLimit) Py_RETURN_NONE;
    return run_entry([&]() -> PyObject* {
        validate_contract(contract);
        Guard walk(limit, contract);
        walk.visit(value, 0, nullptr);
        walk.flush();
        return walk.hexdigest().release();
    });
}

// ---------------------------------------------------------------- module

namespace {

// The interpreter keeps pointers into this table, so it needs static storage. Entries marked
// METH_O receive their single argument directly; the others receive an argument tuple.
PyMethodDef methods[] = {
    {"make_release_clone", make_release_clone, METH_VARARGS, "Prepare metadata for bounded guarded output clones."},
    {"acquire_release_clones", acquire_release_clones, METH_VARARGS,
     "Guard source and copy an ordinary bounded selection atomically."},
    {"make_payload_bar", make_payload_bar, METH_VARARGS, "Prepare canonical ordinary-bar accounting metadata."},
    {"admit_payload_bar", admit_payload_bar, METH_VARARGS,
     "Return exact ordinary-bar totals or None for the original loop."},
    {"make_chunk", make_chunk, METH_VARARGS, "Prepare supported dispatch metadata without a document snapshot."},
    {"make_chunk_session", make_chunk_session, METH_O, "Create one bounded primitive memo for a Python generator."},
    {"consume_chunk", consume_chunk, METH_VARARGS, "Finish only supported dispatches before the original next yield."},
    {"consume_release_chunk", consume_release_chunk, METH_VARARGS,
     "Finish supported private release dispatches before a bounded yield."},
    {"guard", guard, METH_VARARGS, "Optional exact synchronous guard; None requests Python fallback."},
    {"make_packer", make_packer, METH_VARARGS, "Prepare the bounded dictionary packer from validated code metadata."},
    {"pack_dictionary", pack_dictionary, METH_VARARGS,
     "Return bounded scalar bytes and pending children, or None for Python."},
    {"make_payload_shape", make_payload_shape, METH_VARARGS, "Prepare exact ordinary note shape metadata."},
    {"classify_payload", classify_payload, METH_VARARGS,
     "Return exact raw and ordinary payload flags, or zero for Python."},
    {"payload_json_size", payload_json_size, METH_VARARGS, "Return an exact flat JSON size, or None for Python."},
    {nullptr, nullptr, 0, nullptr},
};

// The state size of -1 declares that the module keeps its state in globals and does not support
// several instances in sub-interpreters.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_zendri_source_guard", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace source_guard

extern "C" PyMODINIT_FUNC PyInit__zendri_source_guard() {
    PyObject* module = PyModule_Create2(&source_guard::module_def, 1013);
    if (!module) return nullptr;
    PyModule_AddIntConstant(module, "abi", 7);
    PyModule_AddStringConstant(module, "source_sha256", ZENDRI_HOST_SOURCE_SHA256);
    return module;
}
