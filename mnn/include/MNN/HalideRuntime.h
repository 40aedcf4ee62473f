// Element type and buffer description shared by tensors (Halide-compatible layout).
#pragma once
#include <stdint.h>

// Numeric values are cast to uint8_t and stored in halide_type_t::code, so these constants must
// stay below 256.
typedef enum halide_type_code_t {
    halide_type_int = 0,
    halide_type_uint = 1,
    halide_type_float = 2,
    halide_type_handle = 3,
    halide_type_bfloat = 4
} halide_type_code_t;

// An element type packed as code, bit width and lane count. The default is a single-lane 32-bit
// float. Equality compares all three fields.
struct halide_type_t {
    uint8_t code;
    uint8_t bits;
    uint16_t lanes;
    halide_type_t() : code(halide_type_float), bits(32), lanes(1) {}
    // The arguments are narrowed without any check, so bits keeps only its low 8 bits and lanes
    // its low 16; for example, b = 256 is stored as 0.
    halide_type_t(halide_type_code_t c, int b, int l = 1)
        : code((uint8_t)c), bits((uint8_t)b), lanes((uint16_t)l) {}
    bool operator==(const halide_type_t& o) const {
        return code == o.code && bits == o.bits && lanes == o.lanes;
    }
    bool operator!=(const halide_type_t& o) const { return !(*this == o); }
    // Rounds the bit width up to whole bytes: 1 bit gives 1, 12 bits give 2. Lanes are not
    // counted.
    int bytes() const { return (bits + 7) / 8; }
};

typedef struct halide_dimension_t {
    int32_t min = 0, extent = 0, stride = 0;
    uint32_t flags = 0;
} halide_dimension_t;

struct halide_device_interface_t;

// Holds the host pointer, the element type and a dim array that is read for dimensions entries.
typedef struct halide_buffer_t {
    uint64_t device = 0;
    const halide_device_interface_t* device_interface = nullptr;
    uint8_t* host = nullptr;
    uint64_t flags = 0;
    halide_type_t type;
    int32_t dimensions = 0;
    halide_dimension_t* dim = nullptr;
} halide_buffer_t;

// The primary template is declared but never defined, so a type without one of the specializations
// below fails at link time.
template <typename T> inline halide_type_t halide_type_of();
template <> inline halide_type_t halide_type_of<float>() { return halide_type_t(halide_type_float, 32); }
template <> inline halide_type_t halide_type_of<double>() { return halide_type_t(halide_type_float, 64); }
template <> inline halide_type_t halide_type_of<int32_t>() { return halide_type_t(halide_type_int, 32); }
template <> inline halide_type_t halide_type_of<int64_t>() { return halide_type_t(halide_type_int, 64); }
template <> inline halide_type_t halide_type_of<int16_t>() { return halide_type_t(halide_type_int, 16); }
template <> inline halide_type_t halide_type_of<int8_t>() { return halide_type_t(halide_type_int, 8); }
template <> inline halide_type_t halide_type_of<uint8_t>() { return halide_type_t(halide_type_uint, 8); }
template <> inline halide_type_t halide_type_of<uint16_t>() { return halide_type_t(halide_type_uint, 16); }
template <> inline halide_type_t halide_type_of<uint32_t>() { return halide_type_t(halide_type_uint, 32); }
