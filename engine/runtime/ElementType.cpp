// SPDX-License-Identifier: MIT
#include "engine/runtime/ElementType.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace korvane {

namespace {

// Each row ties one enum value to both of its text forms, so the four lookups below stay
// consistent by reading the same table.
struct TypeNames {
    ElementType type;
    std::string_view name;
    std::string_view dtype;
};

constexpr std::array<TypeNames, 6> typeNames{{
    {ElementType::float32, "float32", "F32"},
    {ElementType::float16, "float16", "F16"},
    {ElementType::bfloat16, "bfloat16", "BF16"},
    {ElementType::int32, "int32", "I32"},
    {ElementType::int8, "int8", "I8"},
    {ElementType::float64, "float64", "F64"},
}};

} // namespace

std::string_view elementTypeName(ElementType type)
{
    // Linear scan over the six rows; an enum value without a row falls through to "unknown".
    for (const auto &entry : typeNames)
        if (entry.type == type)
            return entry.name;
    return "unknown";
}

std::optional<ElementType> elementTypeFromName(std::string_view name)
{
    // Exact, case-sensitive match, so "Float32" or "F32" yields nullopt here.
    for (const auto &entry : typeNames)
        if (entry.name == name)
            return entry.type;
    return std::nullopt;
}

std::string_view safetensorsDtype(ElementType type)
{
    for (const auto &entry : typeNames)
        if (entry.type == type)
            return entry.dtype;
    return "unknown";
}

std::optional<ElementType> elementTypeFromSafetensors(std::string_view dtype)
{
    for (const auto &entry : typeNames)
        if (entry.dtype == dtype)
            return entry.type;
    return std::nullopt;
}

// Half has a 5-bit exponent (bias 15), float an 8-bit one (bias 127); the 10 mantissa bits move up
// by 13.
float halfToFloat(uint16_t bits)
{
    const uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
    const uint32_t exponent = (bits >> 10) & 0x1fu;
    uint32_t mantissa = bits & 0x3ffu;
    uint32_t out;
    if (exponent == 0x1f) {
        out = sign | 0x7f800000u | (mantissa << 13); // infinity or NaN
    } else if (exponent != 0) {
        // Rebias by 127 - 15 = 112: 1.0 as half 0x3C00 has exponent 15, giving 127 and 0x3F800000.
        out = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        out = sign; // signed zero
    } else {
        // Subnormal half: shift the mantissa up until its leading one is implicit.
        uint32_t e = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --e;
        }
        out = sign | (e << 23) | ((mantissa & 0x3ffu) << 13);
    }
    return std::bit_cast<float>(out);
}

uint16_t floatToHalf(float value)
{
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t absBits = bits & 0x7fffffffu;
    if (absBits >= 0x7f800000u) // infinity or NaN (NaN keeps a set mantissa bit)
        return sign | 0x7c00u | (absBits > 0x7f800000u ? 0x200u : 0u);
    // 0x477ff000 lies midway between 65504 and 65536; a tie goes to infinity because 65504's
    // mantissa is odd.
    if (absBits >= 0x477ff000u) // rounds to beyond 65504
        return sign | 0x7c00u;
    // 0x38800000 is 2^-14, the smallest normal half; below 0x33000000 (2^-25) the value rounds to
    // zero.
    if (absBits < 0x38800000u) {
        // Result is subnormal (or zero): value / 2^-24, rounded to nearest even.
        if (absBits < 0x33000000u)
            return sign;
        const uint32_t exponent = absBits >> 23;
        const uint32_t mantissa = (absBits & 0x7fffffu) | 0x800000u;
        // A subnormal half is n * 2^-24 and the float is mantissa * 2^(exponent-150), so n =
        // mantissa >> (126 - exponent).
        const uint32_t shift = 126 - exponent; // 14..24
        uint32_t half = mantissa >> shift;
        const uint32_t remainder = mantissa & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        if (remainder > halfway || (remainder == halfway && (half & 1u)))
            ++half;
        return sign | static_cast<uint16_t>(half);
    }
    // Normal: rebias the exponent and round the 13 dropped bits to nearest even.
    uint32_t rounded = absBits + 0xfffu + ((absBits >> 13) & 1u);
    // Subtracting 112 << 23 rebias the exponent: 1.0f gives (0x3F800FFF - 0x38000000) >> 13 =
    // 0x3C00.
    return sign | static_cast<uint16_t>((rounded - 0x38000000u) >> 13);
}

float bfloat16ToFloat(uint16_t bits)
{
    return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16);
}

uint16_t floatToBfloat16(float value)
{
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    if ((bits & 0x7fffffffu) > 0x7f800000u)
        return static_cast<uint16_t>((bits >> 16) | 0x40u); // keep NaN a NaN
    // Same round-to-nearest-even carry as floatToHalf; FLT_MAX carries into 0x7F80, infinity.
    return static_cast<uint16_t>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
}

bool convertToFloat32(const void *source, ElementType type, float *destination, std::size_t count)
{
    // Each case reads count elements of its own width from source and writes count floats.
    switch (type) {
    case ElementType::float32:
        std::memcpy(destination, source, count * sizeof(float));
        return true;
    case ElementType::float16: {
        const auto *in = static_cast<const uint16_t *>(source);
        for (std::size_t i = 0; i < count; ++i)
            destination[i] = halfToFloat(in[i]);
        return true;
    }
    case ElementType::bfloat16: {
        const auto *in = static_cast<const uint16_t *>(source);
        for (std::size_t i = 0; i < count; ++i)
            destination[i] = bfloat16ToFloat(in[i]);
        return true;
    }
    case ElementType::float64: {
        const auto *in = static_cast<const double *>(source);
        for (std::size_t i = 0; i < count; ++i)
            destination[i] = static_cast<float>(in[i]);
        return true;
    }
    case ElementType::int32:
    case ElementType::int8:
        return false;
    }
    // Reached only for a value outside the enumerators.
    return false;
}

} // namespace korvane
