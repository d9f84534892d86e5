// Section tags and constants of the binary file.
#pragma once

namespace kx {

constexpr unsigned char TAG_HEADER = 0x77;
constexpr unsigned char TAG_INPUT = 0x88;
constexpr unsigned char TAG_OUTPUT = 0x99;
constexpr unsigned char TAG_FUNCTIONS = 0xAA;
constexpr unsigned char TAG_CODE = 0xBB;
constexpr unsigned char TAG_DEBUG = 0xCC;
constexpr unsigned char BINARY_VERSION = 1;

// Memory-mode byte of the header.
constexpr int MODE_EREW = 117;
constexpr int MODE_CREW = 118;
constexpr int MODE_CCRCW = 119;

// Layout codes of the basic element types.
constexpr int LAYOUT_INT = 0;
constexpr int LAYOUT_FLOAT = 1;
constexpr int LAYOUT_CHAR = 2;

// Flags selecting the input or output variables.
constexpr int IO_FLAG_IN = 1;
constexpr int IO_FLAG_OUT = 2;

}  // namespace kx
