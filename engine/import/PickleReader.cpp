// SPDX-License-Identifier: MIT
#include "engine/import/PickleReader.h"

#include "engine/import/ImportError.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <variant>

namespace korvane {

// Bytes per element of each storage type; the fallback of 1 is reached only by a value outside the
// enum.
std::size_t storageTypeSize(StorageType type)
{
    switch (type) {
    case StorageType::float32:
        return 4;
    case StorageType::float16:
        return 2;
    case StorageType::bfloat16:
        return 2;
    case StorageType::float64:
        return 8;
    case StorageType::int64:
        return 8;
    case StorageType::int32:
        return 4;
    case StorageType::int16:
        return 2;
    case StorageType::int8:
        return 1;
    case StorageType::uint8:
        return 1;
    case StorageType::boolean:
        return 1;
    }
    return 1;
}

// The name used in messages; "bool" for boolean and "unknown" for a value outside the enum.
std::string_view storageTypeName(StorageType type)
{
    switch (type) {
    case StorageType::float32:
        return "float32";
    case StorageType::float16:
        return "float16";
    case StorageType::bfloat16:
        return "bfloat16";
    case StorageType::float64:
        return "float64";
    case StorageType::int64:
        return "int64";
    case StorageType::int32:
        return "int32";
    case StorageType::int16:
        return "int16";
    case StorageType::int8:
        return "int8";
    case StorageType::uint8:
        return "uint8";
    case StorageType::boolean:
        return "bool";
    }
    return "unknown";
}

// Maps a torch storage class name to its element type, and returns nullopt for any other name,
// which lets `global` refuse it.
std::optional<StorageType> storageTypeFromClass(std::string_view className)
{
    // Built once on first use; the keys are string literals, so the string_views in the map stay
    // valid.
    static const std::map<std::string_view, StorageType> classes = {
        { "FloatStorage", StorageType::float32 },
        { "HalfStorage", StorageType::float16 },
        { "BFloat16Storage", StorageType::bfloat16 },
        { "DoubleStorage", StorageType::float64 },
        { "LongStorage", StorageType::int64 },
        { "IntStorage", StorageType::int32 },
        { "ShortStorage", StorageType::int16 },
        { "CharStorage", StorageType::int8 },
        { "ByteStorage", StorageType::uint8 },
        { "BoolStorage", StorageType::boolean },
    };
    const auto it = classes.find(className);
    if (it == classes.end())
        return std::nullopt;
    return it->second;
}

namespace {

// The callables a state dict may name. Storage classes only ever appear inside a
// persistent id; they are never called.
enum class Global { orderedDict, rebuildTensor, rebuildParameter, storageClass };

// Values are shared, because the memo and the stack can hold the same value and BINGET pushes it
// again.
struct Value;
using ValuePtr = std::shared_ptr<Value>;

// Each struct below is one alternative of Value::v, standing for the Python object of the same
// kind.
struct None { };
struct Tuple {
    std::vector<ValuePtr> items;
};
struct List {
    std::vector<ValuePtr> items;
};
struct Dict {
    std::vector<std::pair<ValuePtr, ValuePtr>> items;
};
// A callable the allowlist admitted; `storage` is meaningful only when kind is storageClass.
struct GlobalRef {
    Global kind;
    std::string module, name;
    StorageType storage = StorageType::float32;
};
// A storage named by a persistent id: its element type, its key in the archive and its element
// count.
struct StorageRef {
    StorageType type;
    std::string key;
    int64_t count;
};
// A tensor as _rebuild_tensor_v2 describes it: a view into a storage at an element offset with its
// own shape and strides.
struct TensorRef {
    StorageRef storage;
    int64_t offset;
    std::vector<int64_t> shape, stride;
};

struct Value {
    std::variant<None, bool, int64_t, double, std::string, Tuple, List, Dict, GlobalRef, StorageRef,
        TensorRef>
        v;
    // A scalar is 0 and a container is one more than its deepest item, so a tuple of integers has
    // depth 1.
    int depth = 0; // nesting of containers below this value

    Value() = default;
    // Copies are deleted so that a value is only ever shared through ValuePtr, never duplicated.
    Value(const Value &) = delete;
    Value &operator=(const Value &) = delete;
    // Releases nested containers with a work list instead of recursion, so that no
    // pickle, however it links its values through the memo, can exhaust the stack.
    ~Value()
    {
        // The direct children are moved out first; after that this value's own members hold only
        // null pointers, so destroying them recurses no further.
        std::vector<ValuePtr> pending;
        moveChildren(pending);
        while (!pending.empty()) {
            ValuePtr next = std::move(pending.back());
            pending.pop_back();
            // A child still held elsewhere (the memo or another container) is not emptied;
            // dropping `next` only lowers its count.
            if (next.use_count() == 1)
                next->moveChildren(pending);
        }
    }
    // Moves out every pointer a container holds, leaving null pointers behind; scalar values add
    // nothing.
    void moveChildren(std::vector<ValuePtr> &out)
    {
        if (auto *tuple = std::get_if<Tuple>(&v))
            for (auto &item : tuple->items)
                out.push_back(std::move(item));
        else if (auto *list = std::get_if<List>(&v))
            for (auto &item : list->items)
                out.push_back(std::move(item));
        else if (auto *dict = std::get_if<Dict>(&v))
            for (auto &[key, value] : dict->items) {
                out.push_back(std::move(key));
                out.push_back(std::move(value));
            }
    }
};

// A state dict nests a few levels deep; a much deeper pickle is malformed or hostile
// (and would exhaust the stack when its values are released).
constexpr int maxDepth = 64;

// The depth a container of these items would have: items of depth 0 and 2 give 3, and no items
// give 0.
int depthOf(const std::vector<ValuePtr> &items)
{
    int depth = 0;
    for (const auto &item : items)
        depth = std::max(depth, item->depth + 1);
    return depth;
}

// Wraps any alternative in a fresh shared Value with depth 0; containers get their depth set
// afterwards.
template <class T> ValuePtr make(T value)
{
    auto out = std::make_shared<Value>();
    out->v = std::move(value);
    return out;
}

// Formats a byte as two lowercase hex digits with a "0x" prefix, for naming a refused opcode.
std::string hexByte(uint8_t b)
{
    static const char digits[] = "0123456789abcdef";
    return std::string("0x") + digits[b >> 4] + digits[b & 15];
}

// Runs the pickle as a stack machine: each opcode pushes or pops values on stack_, MARK records a
// stack height in marks_, and the memo keeps values for later reuse.
class Machine {
public:
    Machine(const uint8_t *data, std::size_t size, const std::string &label)
        : data_(data)
        , size_(size)
        , label_(label)
    {
    }

    Result<ValuePtr> run();

private:
    // Every parse error reports where the current opcode began, not the byte the parser had
    // reached.
    Error damaged(const std::string &problem) const
    {
        return ImportError::damaged(
            label_, "malformed pickle: " + problem + " (at byte " + std::to_string(opStart_) + ")");
    }
    bool take(std::size_t n, const uint8_t *&out)
    {
        // Comparing against the bytes left, rather than computing pos_ + n, cannot overflow
        // however large n is.
        if (n > size_ - pos_)
            return false;
        out = data_ + pos_;
        pos_ += n;
        return true;
    }
    bool pop(ValuePtr &out)
    {
        // A pop may not go below the latest mark, so an opcode cannot consume values that belong
        // to an enclosing MARK group.
        if (stack_.size() <= floor())
            return false;
        out = std::move(stack_.back());
        stack_.pop_back();
        return true;
    }
    std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
    // Moves everything above the latest mark into `out`, in stack order, and removes the mark.
    bool popMark(std::vector<ValuePtr> &out)
    {
        if (marks_.empty())
            return false;
        const std::size_t start = marks_.back();
        marks_.pop_back();
        out.assign(std::make_move_iterator(stack_.begin() + start), std::make_move_iterator(stack_.end()));
        stack_.resize(start);
        return true;
    }
    // Refuses a tuple whose depth would pass maxDepth before it reaches the stack.
    bool pushContainer(Tuple tuple)
    {
        const int depth = depthOf(tuple.items);
        if (depth > maxDepth)
            return false;
        auto value = make(std::move(tuple));
        value->depth = depth;
        stack_.push_back(std::move(value));
        return true;
    }
    // Raises a container's depth to cover newly added items; false once the depth exceeds
    // maxDepth.
    static bool deepen(Value &container, const std::vector<ValuePtr> &items)
    {
        container.depth = std::max(container.depth, depthOf(items));
        return container.depth <= maxDepth;
    }
    Result<ValuePtr> global(const std::string &module, const std::string &name);
    Result<ValuePtr> reduce(const GlobalRef &callable, const Tuple &args);
    Result<ValuePtr> persistentId(const ValuePtr &pid);
    // Only 1- and 4-byte indexes and lengths are read with this; the fourth byte is widened before
    // the shift so that shifting it by 24 stays within an unsigned value.
    uint32_t littleEndian(const uint8_t *bytes, std::size_t n) const
    {
        return n == 1 ? bytes[0]
                      : uint32_t(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (uint32_t(bytes[3]) << 24));
    }

public:
    // The opcodes a state dict needs, one handler each (see the table below).
    Result<void> proto(uint8_t op);
    Result<void> frame(uint8_t op);
    Result<void> globalByName(uint8_t op);
    Result<void> stackGlobal(uint8_t op);
    Result<void> memoStore(uint8_t op);
    Result<void> memoGet(uint8_t op);
    Result<void> mark(uint8_t op);
    Result<void> emptyTuple(uint8_t op);
    Result<void> tuple(uint8_t op);
    Result<void> smallTuple(uint8_t op);
    Result<void> emptyDict(uint8_t op);
    Result<void> emptyList(uint8_t op);
    Result<void> unicode(uint8_t op);
    Result<void> binInt(uint8_t op);
    Result<void> binInt1(uint8_t op);
    Result<void> binInt2(uint8_t op);
    Result<void> long1(uint8_t op);
    Result<void> binFloat(uint8_t op);
    Result<void> newTrue(uint8_t op);
    Result<void> newFalse(uint8_t op);
    Result<void> none(uint8_t op);
    Result<void> binPersId(uint8_t op);
    Result<void> reduceCall(uint8_t op);
    Result<void> setItem(uint8_t op);
    Result<void> setItems(uint8_t op);
    Result<void> append(uint8_t op);
    Result<void> appends(uint8_t op);
    Result<void> build(uint8_t op);
    Result<void> stop(uint8_t op);

private:
    // The bytes are borrowed, so they must outlive run().
    const uint8_t *data_;
    std::size_t size_;
    std::string label_;
    std::size_t pos_ = 0;
    // Where the current opcode began, for error messages.
    std::size_t opStart_ = 0;
    std::vector<ValuePtr> stack_;
    // Each entry is the stack height when a MARK ran; the top one is the floor that pop and
    // popMark respect.
    std::vector<std::size_t> marks_;
    // Memo indexes as BINPUT, LONG_BINPUT and MEMOIZE assign them.
    std::unordered_map<uint32_t, ValuePtr> memo_;
    ValuePtr result_; // set by STOP
};

// Admits only the callables a state dict needs; any other module and name pair is refused as
// forbidden, so no arbitrary global is ever resolved.
Result<ValuePtr> Machine::global(const std::string &module, const std::string &name)
{
    // The kind given here is overwritten by whichever branch matches; a name no branch matches
    // never leaves this function.
    GlobalRef ref { Global::orderedDict, module, name };
    if (module == "collections" && name == "OrderedDict") {
        ref.kind = Global::orderedDict;
    } else if (module == "torch._utils" && name == "_rebuild_tensor_v2") {
        ref.kind = Global::rebuildTensor;
    } else if (module == "torch._utils" && name == "_rebuild_parameter") {
        ref.kind = Global::rebuildParameter;
    } else if (module == "torch" && storageTypeFromClass(name)) {
        ref.kind = Global::storageClass;
        ref.storage = *storageTypeFromClass(name);
    } else {
        return ImportError::forbidden(
            label_, "the global '" + module + "." + name + "' (at byte " + std::to_string(opStart_) + ")");
    }
    return make(std::move(ref));
}

// Turns a persistent id into a StorageRef; the location string, item 3, is not checked or kept.
Result<ValuePtr> Machine::persistentId(const ValuePtr &pid)
{
    // ('storage', <storage class>, '<key>', '<location>', <element count>)
    const auto *tuple = std::get_if<Tuple>(&pid->v);
    if (tuple == nullptr || tuple->items.size() != 5)
        return damaged("a persistent id is not a 5-tuple");
    const auto *tag = std::get_if<std::string>(&tuple->items[0]->v);
    const auto *cls = std::get_if<GlobalRef>(&tuple->items[1]->v);
    const auto *key = std::get_if<std::string>(&tuple->items[2]->v);
    const auto *count = std::get_if<int64_t>(&tuple->items[4]->v);
    if (tag == nullptr || *tag != "storage" || cls == nullptr || cls->kind != Global::storageClass
        || key == nullptr || count == nullptr || *count < 0)
        return damaged("a persistent id is not ('storage', <storage class>, key, location, count)");
    return make(StorageRef { cls->storage, *key, *count });
}

// Applies an admitted callable to its argument tuple without running any code: each case builds
// the value its callable would return.
Result<ValuePtr> Machine::reduce(const GlobalRef &callable, const Tuple &args)
{
    switch (callable.kind) {
    case Global::orderedDict:
        if (!args.items.empty())
            return damaged("collections.OrderedDict called with arguments");
        // OrderedDict() becomes an empty Dict that SETITEM and SETITEMS later fill, keeping
        // insertion order.
        return make(Dict {});
    case Global::rebuildTensor: {
        // (storage, storage_offset, size, stride, requires_grad, backward_hooks[, metadata])
        if (args.items.size() < 4)
            return damaged(
                "_rebuild_tensor_v2 called with " + std::to_string(args.items.size()) + " arguments");
        const auto *storage = std::get_if<StorageRef>(&args.items[0]->v);
        const auto *offset = std::get_if<int64_t>(&args.items[1]->v);
        const auto *size = std::get_if<Tuple>(&args.items[2]->v);
        const auto *stride = std::get_if<Tuple>(&args.items[3]->v);
        if (storage == nullptr || offset == nullptr || size == nullptr || stride == nullptr)
            return damaged("_rebuild_tensor_v2 called with arguments of the wrong kind");
        // The offset and strides are kept as given; only sizes are required to be non-negative.
        TensorRef tensor { *storage, *offset, {}, {} };
        for (const auto &item : size->items) {
            const auto *n = std::get_if<int64_t>(&item->v);
            if (n == nullptr || *n < 0)
                return damaged("a tensor size is not a non-negative integer");
            tensor.shape.push_back(*n);
        }
        for (const auto &item : stride->items) {
            const auto *n = std::get_if<int64_t>(&item->v);
            if (n == nullptr)
                return damaged("a tensor stride is not an integer");
            tensor.stride.push_back(*n);
        }
        return make(std::move(tensor));
    }
    case Global::rebuildParameter:
        // (data, requires_grad, backward_hooks): the parameter is its tensor.
        if (args.items.empty() || !std::holds_alternative<TensorRef>(args.items[0]->v))
            return damaged("_rebuild_parameter called without a tensor");
        // Returns the tensor's own shared value, so the parameter and the tensor are the same
        // value.
        return args.items[0];
    case Global::storageClass:
        // Storage classes are admitted only to name a storage inside a persistent id; calling one
        // is refused.
        return ImportError::forbidden(
            label_, "a call of 'torch." + callable.name + "' (at byte " + std::to_string(opStart_) + ")");
    }
    return damaged("unknown callable");
}

// Protocols 0 to 5 are accepted; anything newer is reported as unsupported rather than damaged.
Result<void> Machine::proto(uint8_t)
{
    const uint8_t *bytes = nullptr;
    if (!take(1, bytes))
        return damaged("truncated PROTO");
    if (bytes[0] > 5)
        return ImportError::unsupported(label_, "pickle protocol " + std::to_string(bytes[0]));
    return {};
}

// An 8-byte length announcing the next frame; the data follows inline.
Result<void> Machine::frame(uint8_t)
{
    // Frames need no special handling because the opcodes they contain are read inline, so the
    // length is skipped.
    const uint8_t *bytes = nullptr;
    if (!take(8, bytes))
        return damaged("truncated FRAME");
    return {};
}

// GLOBAL "module\nname\n"
Result<void> Machine::globalByName(uint8_t)
{
    // Both newlines must be found within the buffer; pos_ then moves past the second one.
    const auto *begin = data_ + pos_;
    const auto *end = data_ + size_;
    const auto *nl1 = static_cast<const uint8_t *>(std::memchr(begin, '\n', end - begin));
    const auto *nl2 = nl1 ? static_cast<const uint8_t *>(std::memchr(nl1 + 1, '\n', end - nl1 - 1)) : nullptr;
    if (nl2 == nullptr)
        return damaged("truncated GLOBAL");
    std::string module(reinterpret_cast<const char *>(begin), nl1 - begin);
    std::string name(reinterpret_cast<const char *>(nl1 + 1), nl2 - nl1 - 1);
    pos_ = static_cast<std::size_t>(nl2 + 1 - data_);
    auto value = global(module, name);
    if (!value)
        return value.error();
    stack_.push_back(std::move(value.value()));
    return {};
}

// STACK_GLOBAL pops the name first, since it was pushed after the module.
Result<void> Machine::stackGlobal(uint8_t)
{
    ValuePtr name, module;
    if (!pop(name) || !pop(module))
        return damaged("stack underflow");
    const auto *n = std::get_if<std::string>(&name->v);
    const auto *m = std::get_if<std::string>(&module->v);
    if (n == nullptr || m == nullptr)
        return damaged("STACK_GLOBAL without two strings");
    auto value = global(*m, *n);
    if (!value)
        return value.error();
    stack_.push_back(std::move(value.value()));
    return {};
}

// BINPUT, LONG_BINPUT (with an index) and MEMOIZE (the next index).
Result<void> Machine::memoStore(uint8_t op)
{
    // MEMOIZE has no operand and stores at the next index, the memo's current size; BINPUT ('q')
    // reads a 1-byte index and LONG_BINPUT a 4-byte one.
    uint32_t index = static_cast<uint32_t>(memo_.size());
    if (op != 0x94) {
        const std::size_t n = op == 'q' ? 1 : 4;
        const uint8_t *bytes = nullptr;
        if (!take(n, bytes))
            return damaged("truncated memo index");
        index = littleEndian(bytes, n);
    }
    if (stack_.size() <= floor())
        return damaged("memo store with an empty stack");
    // An existing index is overwritten; the value stays on the stack and is now shared with the
    // memo.
    memo_[index] = stack_.back();
    return {};
}

// BINGET, LONG_BINGET
Result<void> Machine::memoGet(uint8_t op)
{
    // BINGET ('h') reads a 1-byte index, LONG_BINGET a 4-byte one.
    const std::size_t n = op == 'h' ? 1 : 4;
    const uint8_t *bytes = nullptr;
    if (!take(n, bytes))
        return damaged("truncated memo index");
    const uint32_t index = littleEndian(bytes, n);
    const auto it = memo_.find(index);
    if (it == memo_.end())
        return damaged("memo entry " + std::to_string(index) + " was never stored");
    // The same value is pushed again, not copied, so a later SETITEM or APPEND on it changes every
    // place it appears.
    stack_.push_back(it->second);
    return {};
}

Result<void> Machine::mark(uint8_t)
{
    marks_.push_back(stack_.size());
    return {};
}

Result<void> Machine::emptyTuple(uint8_t)
{
    stack_.push_back(make(Tuple {}));
    return {};
}

Result<void> Machine::tuple(uint8_t)
{
    Tuple tuple;
    if (!popMark(tuple.items))
        return damaged("TUPLE without MARK");
    if (!pushContainer(std::move(tuple)))
        return damaged("values nested too deeply");
    return {};
}

// TUPLE1..3
Result<void> Machine::smallTuple(uint8_t op)
{
    // TUPLE1 is 0x85 in the table, so n is 1, 2 or 3.
    const std::size_t n = op - 0x84;
    // The items must all lie above the floor, or the tuple would take values from an enclosing
    // MARK group.
    if (stack_.size() < floor() + n)
        return damaged("stack underflow");
    Tuple tuple;
    // The pointers are copied into the tuple and the stack's copies are dropped by the resize.
    tuple.items.assign(stack_.end() - n, stack_.end());
    stack_.resize(stack_.size() - n);
    if (!pushContainer(std::move(tuple)))
        return damaged("values nested too deeply");
    return {};
}

Result<void> Machine::emptyDict(uint8_t)
{
    stack_.push_back(make(Dict {}));
    return {};
}

Result<void> Machine::emptyList(uint8_t)
{
    stack_.push_back(make(List {}));
    return {};
}

// BINUNICODE, SHORT_BINUNICODE
Result<void> Machine::unicode(uint8_t op)
{
    // BINUNICODE ('X') has a 4-byte length, SHORT_BINUNICODE a 1-byte one; the bytes are kept as
    // they are, without checking their encoding.
    const std::size_t n = op == 'X' ? 4 : 1;
    const uint8_t *bytes = nullptr;
    if (!take(n, bytes))
        return damaged("truncated string length");
    const uint32_t length = littleEndian(bytes, n);
    // The length is checked against the bytes left before any string is built, so a huge length is
    // refused without allocating.
    if (!take(length, bytes))
        return damaged("a string runs past the end");
    stack_.push_back(make(std::string(reinterpret_cast<const char *>(bytes), length)));
    return {};
}

Result<void> Machine::binInt(uint8_t)
{
    const uint8_t *bytes = nullptr;
    if (!take(4, bytes))
        return damaged("truncated BININT");
    // Read as signed 32 bits: ff ff ff ff becomes -1.
    stack_.push_back(make(int64_t(int32_t(littleEndian(bytes, 4)))));
    return {};
}

Result<void> Machine::binInt1(uint8_t)
{
    const uint8_t *bytes = nullptr;
    if (!take(1, bytes))
        return damaged("truncated BININT1");
    // BININT1 is unsigned: 0 to 255.
    stack_.push_back(make(int64_t(bytes[0])));
    return {};
}

Result<void> Machine::binInt2(uint8_t)
{
    const uint8_t *bytes = nullptr;
    if (!take(2, bytes))
        return damaged("truncated BININT2");
    // BININT2 is unsigned: 0 to 65535.
    stack_.push_back(make(int64_t(bytes[0] | (bytes[1] << 8))));
    return {};
}

// Little-endian two's complement of n bytes.
Result<void> Machine::long1(uint8_t)
{
    const uint8_t *bytes = nullptr;
    if (!take(1, bytes))
        return damaged("truncated LONG1");
    // Integers wider than 8 bytes cannot fit int64_t and are refused as unsupported.
    const std::size_t n = bytes[0];
    if (n > 8)
        return ImportError::unsupported(label_,
            "an integer of " + std::to_string(n) + " bytes (at byte " + std::to_string(opStart_) + ")");
    if (!take(n, bytes))
        return damaged("truncated LONG1");
    uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i)
        value |= uint64_t(bytes[i]) << (8 * i);
    // Sign extension when the top byte's high bit is set: n = 1 with byte ff gives 0xff, then the
    // bits above 8 are set, giving -1; 8 bytes already fill the word, and n = 0 gives 0.
    if (n > 0 && n < 8 && (bytes[n - 1] & 0x80))
        value |= ~uint64_t(0) << (8 * n);
    stack_.push_back(make(static_cast<int64_t>(value)));
    return {};
}

// A big-endian double.
Result<void> Machine::binFloat(uint8_t)
{
    const uint8_t *bytes = nullptr;
    if (!take(8, bytes))
        return damaged("truncated BINFLOAT");
    // Assembles the big-endian bytes into one word; memcpy then reinterprets those bits as a
    // double without breaking aliasing rules.
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = (bits << 8) | bytes[i];
    double value;
    std::memcpy(&value, &bits, sizeof value);
    stack_.push_back(make(value));
    return {};
}

Result<void> Machine::newTrue(uint8_t)
{
    stack_.push_back(make(true));
    return {};
}

Result<void> Machine::newFalse(uint8_t)
{
    stack_.push_back(make(false));
    return {};
}

Result<void> Machine::none(uint8_t)
{
    stack_.push_back(make(None {}));
    return {};
}

// Replaces the persistent id on the stack with the storage it names.
Result<void> Machine::binPersId(uint8_t)
{
    ValuePtr pid;
    if (!pop(pid))
        return damaged("stack underflow");
    auto storage = persistentId(pid);
    if (!storage)
        return storage.error();
    stack_.push_back(std::move(storage.value()));
    return {};
}

// The argument tuple is on top and the callable below it.
Result<void> Machine::reduceCall(uint8_t)
{
    ValuePtr args, callable;
    if (!pop(args) || !pop(callable))
        return damaged("stack underflow");
    const auto *fn = std::get_if<GlobalRef>(&callable->v);
    const auto *tuple = std::get_if<Tuple>(&args->v);
    if (fn == nullptr || tuple == nullptr)
        return damaged("REDUCE without a callable and an argument tuple");
    auto value = reduce(*fn, *tuple);
    if (!value)
        return value.error();
    stack_.push_back(std::move(value.value()));
    return {};
}

// The dict stays on the stack for further items; only the key and value are popped.
Result<void> Machine::setItem(uint8_t)
{
    ValuePtr value, key;
    // A dict must remain above the floor once the pair is popped.
    if (!pop(value) || !pop(key) || stack_.size() <= floor())
        return damaged("stack underflow");
    auto *dict = std::get_if<Dict>(&stack_.back()->v);
    if (dict == nullptr)
        return damaged("SETITEM on something that is not a dict");
    // The depth is checked before insertion, so a pair that would nest too deeply is never added.
    if (!deepen(*stack_.back(), { key, value }))
        return damaged("values nested too deeply");
    dict->items.emplace_back(std::move(key), std::move(value));
    return {};
}

Result<void> Machine::setItems(uint8_t)
{
    std::vector<ValuePtr> items;
    // The values above the mark must come in key-value pairs, and a dict must sit below the mark.
    if (!popMark(items) || items.size() % 2 != 0 || stack_.size() <= floor())
        return damaged("SETITEMS without a dict, a MARK and key-value pairs");
    auto *dict = std::get_if<Dict>(&stack_.back()->v);
    if (dict == nullptr)
        return damaged("SETITEMS on something that is not a dict");
    if (!deepen(*stack_.back(), items))
        return damaged("values nested too deeply");
    for (std::size_t i = 0; i < items.size(); i += 2)
        dict->items.emplace_back(std::move(items[i]), std::move(items[i + 1]));
    return {};
}

Result<void> Machine::append(uint8_t)
{
    ValuePtr value;
    if (!pop(value) || stack_.size() <= floor())
        return damaged("stack underflow");
    auto *list = std::get_if<List>(&stack_.back()->v);
    if (list == nullptr)
        return damaged("APPEND on something that is not a list");
    if (!deepen(*stack_.back(), { value }))
        return damaged("values nested too deeply");
    list->items.push_back(std::move(value));
    return {};
}

Result<void> Machine::appends(uint8_t)
{
    std::vector<ValuePtr> items;
    if (!popMark(items) || stack_.size() <= floor())
        return damaged("APPENDS without a list and a MARK");
    auto *list = std::get_if<List>(&stack_.back()->v);
    if (list == nullptr)
        return damaged("APPENDS on something that is not a list");
    // As for dicts, the depth is checked before any item is appended.
    if (!deepen(*stack_.back(), items))
        return damaged("values nested too deeply");
    for (auto &item : items)
        list->items.push_back(std::move(item));
    return {};
}

// Sets an object's state (the state dict's _metadata); ignored.
Result<void> Machine::build(uint8_t)
{
    // The state is popped and discarded; only the target's kind is checked.
    ValuePtr state;
    if (!pop(state) || stack_.size() <= floor())
        return damaged("stack underflow");
    if (!std::holds_alternative<Dict>(stack_.back()->v))
        return damaged("BUILD on something that is not a dict");
    return {};
}

// Setting result_ ends the loop in run(); any bytes after STOP are not read.
Result<void> Machine::stop(uint8_t)
{
    ValuePtr result;
    if (!pop(result))
        return damaged("STOP with an empty stack");
    result_ = std::move(result);
    return {};
}

// Every opcode of pickle protocols 0 to 5 by name; the ones a state dict needs have a
// handler. Any other (code execution, object construction, extension registries, ...)
// is refused with its name.
using OpcodeHandler = Result<void> (Machine::*)(uint8_t);
// A null handler means the opcode is known by name but refused.
struct Opcode {
    uint8_t code;
    const char *name;
    OpcodeHandler handler;
};

// clang-format off
constexpr Opcode opcodes[] = {
    { '(',  "MARK",             &Machine::mark },
    { '.',  "STOP",             &Machine::stop },
    { '0',  "POP",              nullptr },
    { '1',  "POP_MARK",         nullptr },
    { '2',  "DUP",              nullptr },
    { 'F',  "FLOAT",            nullptr },
    { 'I',  "INT",              nullptr },
    { 'J',  "BININT",           &Machine::binInt },
    { 'K',  "BININT1",          &Machine::binInt1 },
    { 'L',  "LONG",             nullptr },
    { 'M',  "BININT2",          &Machine::binInt2 },
    { 'N',  "NONE",             &Machine::none },
    { 'P',  "PERSID",           nullptr },
    { 'Q',  "BINPERSID",        &Machine::binPersId },
    { 'R',  "REDUCE",           &Machine::reduceCall },
    { 'S',  "STRING",           nullptr },
    { 'T',  "BINSTRING",        nullptr },
    { 'U',  "SHORT_BINSTRING",  nullptr },
    { 'V',  "UNICODE",          nullptr },
    { 'X',  "BINUNICODE",       &Machine::unicode },
    { 'a',  "APPEND",           &Machine::append },
    { 'b',  "BUILD",            &Machine::build },
    { 'c',  "GLOBAL",           &Machine::globalByName },
    { 'd',  "DICT",             nullptr },
    { '}',  "EMPTY_DICT",       &Machine::emptyDict },
    { 'e',  "APPENDS",          &Machine::appends },
    { 'g',  "GET",              nullptr },
    { 'h',  "BINGET",           &Machine::memoGet },
    { 'i',  "INST",             nullptr },
    { 'j',  "LONG_BINGET",      &Machine::memoGet },
    { 'l',  "LIST",             nullptr },
    { ']',  "EMPTY_LIST",       &Machine::emptyList },
    { 'o',  "OBJ",              nullptr },
    { 'p',  "PUT",              nullptr },
    { 'q',  "BINPUT",           &Machine::memoStore },
    { 'r',  "LONG_BINPUT",      &Machine::memoStore },
    { 's',  "SETITEM",          &Machine::setItem },
    { 't',  "TUPLE",            &Machine::tuple },
    { ')',  "EMPTY_TUPLE",      &Machine::emptyTuple },
    { 'u',  "SETITEMS",         &Machine::setItems },
    { 'G',  "BINFLOAT",         &Machine::binFloat },
    { 0x80, "PROTO",            &Machine::proto },
    { 0x81, "NEWOBJ",           nullptr },
    { 0x82, "EXT1",             nullptr },
    { 0x83, "EXT2",             nullptr },
    { 0x84, "EXT4",             nullptr },
    { 0x85, "TUPLE1",           &Machine::smallTuple },
    { 0x86, "TUPLE2",           &Machine::smallTuple },
    { 0x87, "TUPLE3",           &Machine::smallTuple },
    { 0x88, "NEWTRUE",          &Machine::newTrue },
    { 0x89, "NEWFALSE",         &Machine::newFalse },
    { 0x8a, "LONG1",            &Machine::long1 },
    { 0x8b, "LONG4",            nullptr },
    { 0x8c, "SHORT_BINUNICODE", &Machine::unicode },
    { 0x8d, "BINUNICODE8",      nullptr },
    { 0x8e, "BINBYTES8",        nullptr },
    { 0x8f, "EMPTY_SET",        nullptr },
    { 0x90, "ADDITEMS",         nullptr },
    { 0x91, "FROZENSET",        nullptr },
    { 0x92, "NEWOBJ_EX",        nullptr },
    { 0x93, "STACK_GLOBAL",     &Machine::stackGlobal },
    { 0x94, "MEMOIZE",          &Machine::memoStore },
    { 0x95, "FRAME",            &Machine::frame },
    { 0x96, "BYTEARRAY8",       nullptr },
    { 0x97, "NEXT_BUFFER",      nullptr },
    { 0x98, "READONLY_BUFFER",  nullptr },
    { 'B',  "BINBYTES",         nullptr },
    { 'C',  "SHORT_BINBYTES",   nullptr },
};
// clang-format on

const Opcode *findOpcode(uint8_t code)
{
    // A linear scan; the table is small and each opcode is looked up once per byte read.
    for (const Opcode &op : opcodes)
        if (op.code == code)
            return &op;
    return nullptr;
}

Result<ValuePtr> Machine::run()
{
    const uint8_t *bytes = nullptr;
    // Runs until STOP sets result_; running out of bytes first is an error.
    while (!result_) {
        opStart_ = pos_;
        if (!take(1, bytes))
            return damaged("the pickle ends without STOP");
        const uint8_t code = bytes[0];
        const Opcode *op = findOpcode(code);
        // An unknown byte is reported by its hex value alone, a known but refused one with its
        // name as well.
        if (op == nullptr || op->handler == nullptr)
            return ImportError::forbidden(label_,
                std::string("the pickle opcode ") + hexByte(code)
                    + (op ? std::string(" (") + op->name + ")" : std::string()) + " at byte "
                    + std::to_string(opStart_));
        if (auto done = (this->*op->handler)(code); !done)
            return done.error();
    }
    return result_;
}

} // namespace

// Parses the pickle, then reads the top-level dict, or the dict under its "state_dict" key if
// there is one, as name-to-tensor entries in their stored order.
Result<std::vector<PickledTensor>> PickleReader::readStateDict(
    const uint8_t *data, std::size_t size, const std::string &label)
{
    Machine machine(data, size, label);
    // The machine only borrows `data`, so the caller's bytes must stay valid through this call.
    auto result = machine.run();
    if (!result)
        return result.error();
    // `dict` points into the value `result` owns, so it stays valid while `result` is in scope.
    const Dict *dict = std::get_if<Dict>(&result.value()->v);
    if (dict == nullptr)
        return ImportError::unsupported(label, "the checkpoint does not hold a state dict");
    for (const auto &[key, value] : dict->items) {
        const auto *name = std::get_if<std::string>(&key->v);
        // Only a "state_dict" key whose value is itself a dict replaces the top level; otherwise
        // the top-level dict is read as it is.
        if (name != nullptr && *name == "state_dict" && std::holds_alternative<Dict>(value->v)) {
            dict = &std::get<Dict>(value->v);
            break;
        }
    }
    std::vector<PickledTensor> tensors;
    for (const auto &[key, value] : dict->items) {
        const auto *name = std::get_if<std::string>(&key->v);
        const auto *tensor = std::get_if<TensorRef>(&value->v);
        // Entries that are not a string key and a tensor value are skipped without an error.
        if (name == nullptr || tensor == nullptr)
            continue;
        PickledTensor out;
        out.name = *name;
        out.type = tensor->storage.type;
        out.storageKey = tensor->storage.key;
        out.storageCount = tensor->storage.count;
        out.offset = tensor->offset;
        out.shape = tensor->shape;
        out.stride = tensor->stride;
        tensors.push_back(std::move(out));
    }
    return tensors;
}

} // namespace korvane
