// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/ElementType.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace korvane {

// An n-dimensional array: shape, strides (in elements), element type and a data
// pointer. Copies share the same memory (reference semantics, like the arrays a model
// runtime hands around); the memory lives as long as any copy or view that keeps it.
// The shape and strides never change after creation and are shared by the copies too,
// so copying an array allocates nothing (prediction loops copy arrays at every step).
// "[1, 640, 1]": dimensions the way shapes are written in messages.
std::string shapeText(const std::vector<int64_t> &dims);

class MultiArray {
public:
    // An empty array (no shape, no data).
    MultiArray() = default;

    // A new array owning 64-byte-aligned memory. Strides default to the contiguous
    // row-major strides of the shape; the memory covers shape[0] * strides[0] elements.
    // zeroFill clears it. Returns an empty array when the allocation fails.
    static MultiArray allocate(std::vector<int64_t> shape, ElementType type, bool zeroFill = true,
        std::vector<int64_t> strides = {});

    // A view of memory owned elsewhere. keepAlive, when given, is held by the view
    // (and its copies) so the memory cannot go away under it.
    static MultiArray view(void *data, std::vector<int64_t> shape, ElementType type,
        std::vector<int64_t> strides = {}, std::shared_ptr<void> keepAlive = {});

    // Contiguous row-major strides of a shape.
    static std::vector<int64_t> contiguousStrides(const std::vector<int64_t> &shape);

    bool empty() const { return data_ == nullptr; }
    const std::vector<int64_t> &shape() const { return layout().shape; }
    const std::vector<int64_t> &strides() const { return layout().strides; }
    // True when the shape is exactly `dims` (no allocation, unlike comparing vectors).
    bool hasShape(std::initializer_list<int64_t> dims) const;
    ElementType type() const { return type_; }
    // Number of elements (product of the shape).
    int64_t count() const;
    // Elements spanned by the memory: shape[0] * strides[0] (0 for an empty array).
    int64_t extent() const;
    bool isContiguous() const;
    // True when this array owns its memory (allocate), false for views.
    bool ownsMemory() const { return owns_; }

    void *data() const { return data_; }
    template <class T> T *data() const { return static_cast<T *>(data_); }

    // Element at a logical row-major index (0 ≤ i < count), honouring strides,
    // converted to/from double whatever the element type.
    double get(int64_t linearIndex) const;
    void set(int64_t linearIndex, double value);
    // Sets every element of the memory extent to zero.
    void zero();

    // "[1, 640, 1] float32" (and " strides [10240, 16, 1]" when not contiguous).
    std::string describe() const;

private:
    struct Layout {
        std::vector<int64_t> shape;
        std::vector<int64_t> strides;
        bool contiguous = true;
    };
    static std::shared_ptr<const Layout> makeLayout(std::vector<int64_t> shape, std::vector<int64_t> strides);
    const Layout &layout() const;

    std::shared_ptr<void> storage_;
    void *data_ = nullptr;
    std::shared_ptr<const Layout> layout_;
    ElementType type_ = ElementType::float32;
    bool owns_ = false;
};

} // namespace korvane
