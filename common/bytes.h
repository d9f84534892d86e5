// Little-endian byte helpers for the binary file and machine memory.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

namespace kx {

// On a little-endian host the bytes are the value as they stand: one copy, which compiles
// to a single load or store (the machine's hot path reads and writes cells through these).
inline int32_t read_i32(const unsigned char* p) {
  uint32_t v;
  if constexpr (std::endian::native == std::endian::little)
    std::memcpy(&v, p, 4);
  else
    v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return int32_t(v);
}
inline uint32_t read_u32(const unsigned char* p) { return uint32_t(read_i32(p)); }
inline void write_i32(unsigned char* p, int32_t value) {
  uint32_t v = uint32_t(value);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 4);
    return;
  }
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline float read_f32(const unsigned char* p) {
  int32_t i = read_i32(p);
  float f;
  std::memcpy(&f, &i, 4);
  return f;
}
inline void write_f32(unsigned char* p, float f) {
  int32_t i;
  std::memcpy(&i, &f, 4);
  write_i32(p, i);
}
inline float bits_to_float(int32_t i) {
  float f;
  std::memcpy(&f, &i, 4);
  return f;
}
inline int32_t float_to_bits(float f) {
  int32_t i;
  std::memcpy(&i, &f, 4);
  return i;
}

}  // namespace kx
