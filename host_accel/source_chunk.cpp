// Source chunks: the host's digest generator's steps run natively up to the
// step that would make the generator yield, with a per-generator memo of
// packed dictionaries.
#include "host_accel/dictionary_pack.h"

#include <cstring>
#include <memory>

namespace source_guard {

namespace chunks {

namespace {
constexpr const char* kChunkCapsule = "source-chunk";
constexpr const char* kSessionCapsule = "chunk-session";
// Applies to both the step count and the budget handed to consume. 0x40000 is 262144, so either
// value fits in a long and the bound computed from the count cannot overflow.
constexpr long kMaxCount = 0x40000;

// What make_chunk builds once and sessions then share: the packer for the contract, the field
// values with their two slots, and the dispatch checks. check_prepared compares it with the live
// interpreter at the start of each consume call.
struct Prepared {
    packing::Packer packer;
    std::vector<FieldValue> field_values;
    Py_ssize_t name_slot = 0;
    Py_ssize_t field_type_slot = 0;
    Ref dispatch_checks;

    Prepared(PyObject* contract, PyObject* expectations) : packer(contract, expectations) {}
    void safe_declared(PyObject* names) const;
};

// Identifies a dictionary by the addresses of its scalar contents, four words per scalar entry in
// iteration order. Entries that are not scalars show up only in count. The array is not cleared,
// so only the first used words may be read; 64 entries of four words fill it exactly.
struct MemoKey {
    uint64_t count = 0;
    uint64_t used = 0;
    PyObject* words[256];
    bool operator==(const MemoKey& o) const {
        return count == o.count && used == o.used && std::memcmp(words, o.words, used * sizeof(PyObject*)) == 0;
    }
};
struct MemoHash {
    size_t operator()(const MemoKey& k) const {
        uint64_t h = k.count;
        for (uint64_t i = 0; i < k.used; ++i) {
            uint64_t w = reinterpret_cast<uintptr_t>(k.words[i]);
            h ^= w + 0x9e3779b9ULL + (h << 6) + (h >> 2);
        }
        return static_cast<size_t>(h);
    }
};

// Per-generator state. The chunk reference keeps the capsule that owns Prepared alive, which is
// what makes the raw prepared pointer valid for the session's lifetime.
struct Session {
    struct Cached {
        // Strong references to the objects whose addresses form the key. Without them an object
        // could be freed and its address reused, and a different dictionary would then match this
        // entry.
        std::vector<Ref> refs;
        Ref bytes;
    };
    Ref chunk;
    Prepared* prepared = nullptr;
    std::unordered_map<MemoKey, Cached, MemoHash> memo;
    uint64_t cached_bytes = 0;
};

void destroy(PyObject* capsule) { destroy_capsule<Prepared>(capsule, kChunkCapsule); }
void destroy_session(PyObject* capsule) { destroy_capsule<Session>(capsule, kSessionCapsule); }

// Accepts None or an exact frozenset of at most 64 text names. run_step relies on this before it
// calls PySet_Contains with the keys of a dictionary.
void Prepared::safe_declared(PyObject* names) const {
    if (names == Py_None) return;
    if (!Py_IS_TYPE(names, &PyFrozenSet_Type) || PySet_GET_SIZE(names) > 64) decline();
    Ref iter(PyObject_GetIter(names));
    while (PyObject* raw = PyIter_Next(iter.get())) {
        Ref member(raw);
        if (!is_text(raw)) decline();
    }
    // PyIter_Next returns null both at the end and on error, so the pending exception is what
    // tells the two apart.
    if (PyErr_Occurred()) python_error();
}

// A packed entry: (bytes, tuple of 4-tuples).
bool packed_shape(PyObject* packed) {
    if (!is_tuple(packed) || PyTuple_GET_SIZE(packed) != 2) return false;
    if (!Py_IS_TYPE(PyTuple_GET_ITEM(packed, 0), &PyBytes_Type)) return false;
    PyObject* children = PyTuple_GET_ITEM(packed, 1);
    if (!is_tuple(children)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(children); ++i) {
        PyObject* child = PyTuple_GET_ITEM(children, i);
        if (!is_tuple(child) || PyTuple_GET_SIZE(child) != 4) return false;
    }
    return true;
}

// The generator's bookkeeping during one consume call, and the rule that a
// value may be stepped only while something outside that bookkeeping holds it.
struct Locals {
    PyObject* state0;
    PyObject* state1;
    PyObject* state2;
    Ref last_value;
    Ref last_dict;
    Ref last_packed;
    PyObject* object_rows;

    // Counts how many children of a packed entry have this object in slot 0, which is one
    // reference per child tuple. A dictionary holding the same list under two keys gives 2.
    static Py_ssize_t packed_refs(PyObject* packed, PyObject* object) {
        if (packed == Py_None) return 0;
        if (!packed_shape(packed)) decline();
        PyObject* children = PyTuple_GET_ITEM(packed, 1);
        Py_ssize_t n = 0;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(children); ++i) {
            if (PyTuple_GET_ITEM(PyTuple_GET_ITEM(children, i), 0) == object) ++n;
        }
        return n;
    }

    // Adds up the references the bookkeeping accounts for and requires the real count to be
    // strictly higher. For example, an object that is both state0 and last_value has 2 + 1 = 3
    // known references, so it needs a count of at least 4. extra lets the caller add a reference
    // that this sum cannot see.
    bool safe(PyObject* object, Py_ssize_t extra) const {
        if (is_plain_scalar(object)) return true;
        if (!(is_dict(object) || is_tuple(object) || is_list(object))) {
            if (!row_for(object_rows, object)) return false;
            PyTypeObject* type = Py_TYPE(object);
            // Looked up on each check, in addition to the test in make_chunk, because a class can
            // gain a finalizer after the chunk was made. Live weak references are refused too,
            // since their callbacks could run when the object dies.
            if (type->tp_finalize) return false;
            if (type->tp_weaklistoffset > 0) {
                PyObject** list = PyObject_GET_WEAKREFS_LISTPTR(object);
                if (list && *list) return false;
            }
        }
        Py_ssize_t known = extra;
        if (state0 == object) known += 2;
        if (state1 == object) known += 2;
        if (last_value.get() == object) known += 1;
        if (last_dict.get() == object) known += 1;
        known += packed_refs(state2, object);
        // Until a dictionary or object step replaces it, last_packed is the very tuple in state2.
        // Counting it again would overstate the known references.
        if (last_packed.get() != state2) known += packed_refs(last_packed.get(), object);
        return known < Py_REFCNT(object);
    }
};

// Matches by identity, because the question is whether this exact pending tuple is also held by
// the packed entry.
bool child_of(PyObject* packed, PyObject* item) {
    if (packed == Py_None) return false;
    if (!tuple_min(packed, 2)) decline();
    PyObject* children = PyTuple_GET_ITEM(packed, 1);
    if (!is_tuple(children)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(children); ++i) {
        if (PyTuple_GET_ITEM(children, i) == item) return true;
    }
    return false;
}

// Everything one step produces, kept apart from the shared state so that an abandoned step can
// simply be dropped. consume copies it into the pending list, Locals and the output buffer after
// run_step returns true.
struct Step {
    std::string text;
    Ref value;         // the step's value (an object step's instance dictionary)
    Ref object_dict;   // set for object steps
    Ref packed;        // set for dictionary and object steps
    // Stored in the order they are appended to pending. Steps are taken from the end of that list,
    // so the last child here runs first.
    std::vector<Ref> children;
    Ref declared;
    Ref key;
    PyObject* kind = nullptr;
    int depth = 0;
    long cost = 0;
};

// Packs one dictionary through the session memo.
Ref packed_entry(Session& session, PyObject* dict, int depth) {
    const packing::Packer& packer = session.prepared->packer;
    MemoKey key;
    key.count = static_cast<uint64_t>(PyDict_GET_SIZE(dict));
    PyObject* children[64][2];
    Py_ssize_t child_count = 0;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        if (!is_text(k) || text_length(k) > 65536) decline();
        if (!packer.scalar(v)) {
            children[child_count][0] = k;
            children[child_count][1] = v;
            ++child_count;
            continue;
        }
        if (is_plain_scalar(v)) {
            // A plain scalar leaves the second and fourth words null. An enum member puts its type
            // and value there, so the two forms cannot be confused and each entry keeps the same
            // width.
            key.words[key.used++] = k;
            key.words[key.used++] = nullptr;
            key.words[key.used++] = v;
            key.words[key.used++] = nullptr;
            continue;
        }
        PyObject* row = row_for(packer.enum_rows(), v);
        if (!row) decline();
        packing::EnumParts parts = packing::enum_parts(v, row);
        key.words[key.used++] = k;
        // The type, name and value go in instead of the member itself, so replacing one of these
        // parts with another object gives a different key and the stale bytes are not found.
        key.words[key.used++] = type_of(v);
        key.words[key.used++] = parts.name;
        key.words[key.used++] = parts.value;
    }
    auto hit = session.memo.find(key);
    if (hit != session.memo.end()) {
        Ref pending(PyTuple_New(child_count));
        for (Py_ssize_t i = 0; i < child_count; ++i) {
            // PyTuple_SET_ITEM takes over the reference, hence the release().
            PyTuple_SET_ITEM(pending.get(), i,
                             packing::pending_child(children[i][1], depth + 1, children[i][0]).release());
        }
        return Ref(PyTuple_Pack(2, hit->second.bytes.get(), pending.get()));
    }
    Ref packed = packer.pack(dict, depth, false);
    PyObject* bytes = PyTuple_GET_ITEM(packed.get(), 0);
    if (!Py_IS_TYPE(bytes, &PyBytes_Type)) decline();
    uint64_t length = static_cast<uint64_t>(PyBytes_GET_SIZE(bytes));
    // There is no eviction. The memo stops growing at 512 entries or 131072 bytes in total, and
    // entries of 2048 bytes or more are not stored; later misses are packed each time.
    if (session.memo.size() <= 511 && length <= 2047 && session.cached_bytes + length <= 131072) {
        Session::Cached cached;
        cached.refs.reserve(key.used);
        for (uint64_t i = 0; i < key.used; ++i) {
            if (key.words[i]) cached.refs.push_back(Ref::borrow(key.words[i]));
        }
        cached.bytes = Ref::borrow(bytes);
        if (session.memo.emplace(key, std::move(cached)).second) session.cached_bytes += length;
    }
    return packed;
}

// Runs on each consume call because Python code can change classes, functions and dictionaries
// between calls. Names and code objects are compared by identity, so assigning a new __code__ to a
// recorded function makes the call decline.
void check_prepared(const Prepared& prepared, PyObject* dispatch) {
    prepared.packer.valid();
    PyObject* contract = prepared.packer.contract();
    PyObject* rows = PyTuple_GET_ITEM(contract, 0);
    if (!is_tuple(rows)) decline();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rows); ++i) {
        PyObject* row = PyTuple_GET_ITEM(rows, i);
        if (!tuple_min(row, 2)) decline();
        PyObject* cls = PyTuple_GET_ITEM(row, 0);
        // Only heap types have the PyHeapTypeObject layout, so this test must come before the cast
        // that reads ht_name.
        if (!is_class(cls) || !PyType_HasFeature(as_type(cls), Py_TPFLAGS_HEAPTYPE)) decline();
        if (reinterpret_cast<PyHeapTypeObject*>(cls)->ht_name != PyTuple_GET_ITEM(row, 1)) decline();
    }
    PyObject* functions = tuple_at(contract, 3);
    if (!is_tuple(functions)) decline();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(functions); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(functions, i);
        if (!tuple_min(entry, 2) || !is_function(PyTuple_GET_ITEM(entry, 0))) decline();
        if (PyFunction_GetCode(PyTuple_GET_ITEM(entry, 0)) != PyTuple_GET_ITEM(entry, 1)) decline();
    }
    PyObject* fields = tuple_at(contract, 8);
    if (!is_tuple(fields)) decline();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(fields, i);
        if (!tuple_min(entry, 2) || !same_dictionary(PyTuple_GET_ITEM(entry, 0), PyTuple_GET_ITEM(entry, 1)))
            decline();
    }
    check_field_values(prepared.field_values, prepared.name_slot, prepared.field_type_slot);
    check_namespaces(dispatch);
}

// Runs one step of the generator on the item at the end of `pending`. Returns
// false when the step would reach the yield bound (nothing is changed).
bool run_step(Session& session, Locals& locals, PyObject* pending, PyObject* state2, long& budget, long step_count,
              long bound, Step& step) {
    const Prepared& prepared = *session.prepared;
    const packing::Packer& packer = prepared.packer;
    // consume will overwrite these references after the step, so each value must have another
    // holder before anything moves on. The children of the last packed entry get the same test.
    if (!locals.safe(locals.last_value.get(), 0) || !locals.safe(locals.last_dict.get(), 0)) decline();
    if (locals.last_packed.get() != Py_None) {
        if (!packed_shape(locals.last_packed.get())) decline();
        PyObject* children = PyTuple_GET_ITEM(locals.last_packed.get(), 1);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(children); ++i) {
            if (!locals.safe(PyTuple_GET_ITEM(PyTuple_GET_ITEM(children, i), 0), 0)) decline();
        }
    }
    PyObject* item = PyList_GET_ITEM(pending, PyList_GET_SIZE(pending) - 1);
    if (!is_tuple(item) || PyTuple_GET_SIZE(item) != 4 || !is_int(PyTuple_GET_ITEM(item, 1))) decline();
    // -1 is also a legal return value, so the error indicator decides. A real -1 is then rejected
    // by the range check.
    long depth = PyLong_AsLong(PyTuple_GET_ITEM(item, 1));
    if (depth == -1 && PyErr_Occurred()) python_error();
    if (depth < 0 || depth > 16) decline();
    PyObject* value = PyTuple_GET_ITEM(item, 0);
    PyObject* declared = PyTuple_GET_ITEM(item, 2);
    PyObject* key = PyTuple_GET_ITEM(item, 3);
    // The pending tuple itself holds one reference to its value. If that tuple is also a child of
    // state2 or last_packed, packed_refs has already counted it; otherwise it is added here as 1.
    Py_ssize_t extra = (child_of(state2, item) || child_of(locals.last_packed.get(), item)) ? 0 : 1;
    if (!locals.safe(value, extra)) decline();
    PyObject* row = row_for(packer.object_rows(), value);

    // A step costs 1, plus 1 for a key and 1 for a registered object. A keyed object costs 3, so
    // with a bound of 64 it runs at count 60 and stops at 61.
    long cost = 1 + (key != Py_None) + (row != nullptr);
    if (step_count + cost >= bound) return false;
    long new_budget = budget - cost;
    if (new_budget < 0) decline();
    step.cost = cost;

    std::string& text = step.text;
    if (key != Py_None) {
        if (!is_text(key)) decline();
        packing::Packer::plain(text, key);
        if (text.size() > 2046) decline();
        text += ';';
    }
    step.key = Ref::borrow(key);
    step.depth = static_cast<int>(depth);
    PyObject* dict = nullptr;
    Ref instance;
    if (row) {
        // The instance dictionary sits one level below its object, so an object at depth 16 would
        // exceed the limit. An object at depth 3 gives a dictionary at 4 and children at 5.
        if (depth >= 16 || PyTuple_GET_SIZE(row) < 2) decline();
        text += "object:";
        text += utf8(PyTuple_GET_ITEM(row, 1));
        text += ':';
        // The address in decimal, the same number id() returns in CPython.
        append_decimal(text, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value)));
        instance = instance_dict(value);
        if (!is_dict(instance.get()) || PyTuple_GET_SIZE(row) < 3) decline();
        dict = instance.get();
        depth += 1;
        declared = PyTuple_GET_ITEM(row, 2);
        step.depth = static_cast<int>(depth);
    } else if (is_dict(value)) {
        dict = value;
    }

    if (dict) {
        Py_ssize_t size = PyDict_GET_SIZE(dict);
        if (size > 64) decline();
        prepared.safe_declared(declared);
        Py_ssize_t found = 0;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(dict, &pos, &k, &v)) {
            if (!is_text(k)) decline();
            if (declared != Py_None) {
                int contained = PySet_Contains(declared, k);
                if (contained < 0) python_error();
                found += contained;
            }
        }
        // An entry costs 2, or 1 when its key is declared. Five entries with three declared cost
        // 10 - 3 = 7. This affects the budget and not the step count.
        new_budget -= 2 * size - found;
        if (new_budget < 0) decline();
        Ref packed = packed_entry(session, dict, static_cast<int>(depth));
        PyObject* bytes = PyTuple_GET_ITEM(packed.get(), 0);
        text.append(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
        PyObject* children = PyTuple_GET_ITEM(packed.get(), 1);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(children); ++i) {
            step.children.push_back(Ref::borrow(PyTuple_GET_ITEM(children, i)));
        }
        // For an object step the recorded value is the instance dictionary and not the object.
        step.value = Ref::borrow(dict);
        if (row) step.object_dict = Ref::borrow(dict);
        step.packed = std::move(packed);
        step.kind = as_object(&PyDict_Type);
    } else if (is_list(value) || is_tuple(value)) {
        bool list = is_list(value);
        Py_ssize_t n = Py_SIZE(value);
        // The length is only compared with the budget. Elements are charged when their own steps
        // run.
        if (n > new_budget) decline();
        text += list ? "list:" : "tuple:";
        append_decimal(text, static_cast<long long>(n));
        text += '[';
        // Walks backwards so that the first element ends up last in pending and is stepped next:
        // [a, b, c] is pushed as c, b, a.
        for (Py_ssize_t i = n - 1; i >= 0; --i) {
            PyObject* element = list ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i);
            step.children.push_back(packing::pending_child(element, static_cast<int>(depth) + 1, Py_None));
            // Sequence children carry no key: (element, depth + 1, None, None).
        }
        step.value = Ref::borrow(value);
        step.kind = type_of(value);
    } else if (is_plain_scalar(value)) {
        packing::Packer::plain(text, value);
        if (text.size() > 2046) decline();
        text += ';';
        step.value = Ref::borrow(value);
        step.kind = type_of(value);
    } else {
        decline();
    }
    step.declared = Ref::borrow(declared);
    // Written last, so a step that declines partway leaves the caller's budget untouched.
    budget = new_budget;
    return true;
}

// Repeats run_step until pending is empty, the yield bound is near or a step declines, then feeds
// the collected text to the hash and returns the state after the last completed step. With release
// set, the result is paired with a flag telling whether a decline ended the run.
PyObject* consume(PyObject* args, long block, bool release) {
    PyObject *capsule, *pending, *hash, *state;
    Py_ssize_t budget_in, count_in;
    if (!PyArg_ParseTuple(args, "OOOnnO", &capsule, &pending, &hash, &budget_in, &count_in, &state)) return nullptr;
    auto* session = capsule_record<Session>(capsule, kSessionCapsule);
    if (!session) return nullptr;
    return run_entry([&]() -> PyObject* {
        const Prepared& prepared = *session->prepared;
        check_prepared(prepared, prepared.dispatch_checks.get());
        PyObject* contract = prepared.packer.contract();
        if (!is_list(pending) || !tuple_min(contract, 8)) decline();
        if (count_in < 0 || count_in > kMaxCount || budget_in < 0 || budget_in > kMaxCount) decline();
        if (type_of(hash) != PyTuple_GET_ITEM(contract, 7)) decline();
        if (!is_tuple(state) || PyTuple_GET_SIZE(state) != 4) decline();
        prepared.safe_declared(PyTuple_GET_ITEM(state, 3));

        Locals locals{PyTuple_GET_ITEM(state, 0), PyTuple_GET_ITEM(state, 1), PyTuple_GET_ITEM(state, 2),
                      Ref::borrow(PyTuple_GET_ITEM(state, 0)), Ref::borrow(PyTuple_GET_ITEM(state, 1)),
                      Ref::borrow(PyTuple_GET_ITEM(state, 2)), prepared.packer.object_rows()};
        long budget = static_cast<long>(budget_in);
        long step_count = static_cast<long>(count_in);
        // The next multiple of block strictly above the count: with block 32, a count of 40 gives
        // 64 and a count of 64 gives 96.
        long bound = (step_count / block + 1) * block;
        long consumed = 0;
        bool stopped = false;
        std::string buffer;
        Ref r_declared = Ref::borrow(Py_None), r_key = Ref::borrow(Py_None), r_kind = Ref::borrow(Py_None);
        int r_depth = 0;

        while (PyList_GET_SIZE(pending) > 0) {
            Step step;
            try {
                if (!run_step(*session, locals, pending, locals.state2, budget, step_count, bound, step)) break;
            } catch (const Fallback&) {
                stopped = true;
                break;
            }
            locals.last_value = Ref::borrow(step.value.get());
            // Changed by object steps alone, so last_dict can come from an earlier step than
            // last_value. last_packed likewise survives scalar and sequence steps.
            if (step.object_dict) locals.last_dict = Ref::borrow(step.object_dict.get());
            if (step.packed) locals.last_packed = Ref::borrow(step.packed.get());
            Py_ssize_t n = PyList_GET_SIZE(pending);
            // Drops the finished item. The check in run_step made sure its value has another
            // holder, so removing the tuple does not free it.
            if (PyList_SetSlice(pending, n - 1, n, nullptr) < 0) python_error();
            for (const Ref& child : step.children) {
                if (PyList_Append(pending, child.get()) < 0) python_error();
            }
            ++consumed;
            step_count += step.cost;
            buffer += step.text;
            r_declared = std::move(step.declared);
            r_key = std::move(step.key);
            r_kind = Ref::borrow(step.kind);
            r_depth = step.depth;
        }

        if (consumed == 0) {
            if (!release) Py_RETURN_NONE;
            return Py_BuildValue("(OO)", Py_None, stopped ? Py_True : Py_False);
        }
        Ref update(PyObject_GetAttrString(hash, "update"));
        // Splits the text into pieces of at most kPackedMax bytes; the bytes and their order stay
        // the same.
        for (size_t at = 0; at < buffer.size(); at += packing::kPackedMax) {
            size_t len = buffer.size() - at < packing::kPackedMax ? buffer.size() - at : packing::kPackedMax;
            Ref piece(PyBytes_FromStringAndSize(buffer.data() + at, static_cast<Py_ssize_t>(len)));
            Ref ignored(PyObject_CallOneArg(update.get(), piece.get()));
        }
        Ref result(Py_BuildValue("nnOOOiOOOn", static_cast<Py_ssize_t>(budget), static_cast<Py_ssize_t>(step_count),
                                 locals.last_value.get(), locals.last_dict.get(), locals.last_packed.get(), r_depth,
                                 r_declared.get(), r_key.get(), r_kind.get(), static_cast<Py_ssize_t>(consumed)));
        if (!release) return result.release();
        return Py_BuildValue("(OO)", result.get(), stopped ? Py_True : Py_False);
    });
}

}  // namespace

}  // namespace chunks

// Builds the Prepared record and hands it to a capsule, which frees it through destroy. Classes
// with a finalizer are refused up front, since dropping an instance could run Python code in the
// middle of a batch.
PyObject* make_chunk(PyObject*, PyObject* args) {
    PyObject *contract, *expectations, *dispatch;
    if (!PyArg_ParseTuple(args, "OOO", &contract, &expectations, &dispatch)) return nullptr;
    return run_entry([&]() -> PyObject* {
        auto prepared = std::make_unique<chunks::Prepared>(contract, expectations);
        prepared->dispatch_checks = Ref::borrow(dispatch);
        PyObject* rows = PyTuple_GET_ITEM(contract, 0);
        if (!is_tuple(rows)) decline();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rows); ++i) {
            PyObject* row = PyTuple_GET_ITEM(rows, i);
            if (!tuple_min(row, 1) || !is_class(PyTuple_GET_ITEM(row, 0))) decline();
            PyObject* cls = PyTuple_GET_ITEM(row, 0);
            if (as_type(cls)->tp_finalize || dict_lookup(class_dict(cls), "__del__")) decline();
        }
        PyObject* fields = tuple_at(contract, 8);
        if (!is_tuple(fields)) decline();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
            append_field_values(prepared->field_values, PyTuple_GET_ITEM(fields, i));
        }
        field_slots(prepared->field_values, prepared->name_slot, prepared->field_type_slot);
        return wrap_capsule(prepared.release(), chunks::kChunkCapsule, chunks::destroy);
    });
}

// Each session starts with an empty memo and shares the Prepared record of its chunk.
PyObject* make_chunk_session(PyObject*, PyObject* chunk) {
    auto* prepared = capsule_record<chunks::Prepared>(chunk, chunks::kChunkCapsule);
    if (!prepared) return nullptr;
    NoGC nogc;
    try {
        auto session = std::make_unique<chunks::Session>();
        session->chunk = Ref::borrow(chunk);
        session->prepared = prepared;
        session->memo.max_load_factor(1.0f);
        return wrap_capsule(session.release(), chunks::kSessionCapsule, chunks::destroy_session);
    } catch (const PythonError&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// Starting from count 0, a call can bring the count to 31 at most, because a step that would reach
// 32 is left in pending.
PyObject* consume_chunk(PyObject*, PyObject* args) { return chunks::consume(args, 32, false); }

// Works in blocks of 256 and also reports a decline, which consume_chunk leaves out of its result.
PyObject* consume_release_chunk(PyObject*, PyObject* args) { return chunks::consume(args, 256, true); }

}  // namespace source_guard
