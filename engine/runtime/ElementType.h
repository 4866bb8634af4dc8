// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane {

// Element types of multi-arrays and of the tensors stored in model files.
// Model edges only use float32, float16, int32 and float64; bfloat16 and int8 occur
// in stored weights.
enum class ElementType { float32, float16, bfloat16, int32, int8, float64 };

// Bytes per element.
constexpr std::size_t elementSize(ElementType type)
{
    switch (type) {
    case ElementType::float32: return 4;
    case ElementType::float16: return 2;
    case ElementType::bfloat16: return 2;
    case ElementType::int32: return 4;
    case ElementType::int8: return 1;
    case ElementType::float64: return 8;
    }
    return 4;
}

// "float32", "float16", "bfloat16", "int32", "int8", "float64".
std::string_view elementTypeName(ElementType type);
// The inverse of elementTypeName; empty for an unknown name.
std::optional<ElementType> elementTypeFromName(std::string_view name);

// Safetensors dtype codes: "F32", "F16", "BF16", "I32", "I8", "F64".
std::string_view safetensorsDtype(ElementType type);
std::optional<ElementType> elementTypeFromSafetensors(std::string_view dtype);

// IEEE half precision and bfloat16 to and from float32. Conversions to the narrow
// types round to nearest even; NaN stays NaN and overflow becomes infinity.
float halfToFloat(uint16_t bits);
uint16_t floatToHalf(float value);
float bfloat16ToFloat(uint16_t bits);
uint16_t floatToBfloat16(float value);

// Converts count contiguous elements of a floating-point type (float32, float16,
// bfloat16, float64) into float32. Returns false, writing nothing, for any other type.
bool convertToFloat32(const void *source, ElementType type, float *destination, std::size_t count);

} // namespace korvane
