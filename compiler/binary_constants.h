// The section tags and memory-mode bytes of the binary file, for the compiler's writers.
// common/binary.h cannot be included next to compiler/ast.h (both define a MODE_* family:
// the header bytes there, the "#mode" token codes here), so the values are taken from it
// in a translation unit of their own.
#pragma once

namespace kx {

extern const unsigned char BIN_TAG_HEADER;
extern const unsigned char BIN_TAG_INPUT;
extern const unsigned char BIN_TAG_OUTPUT;
extern const unsigned char BIN_TAG_FUNCTIONS;
extern const unsigned char BIN_TAG_DEBUG;
extern const unsigned char BIN_TAG_CODE;
extern const unsigned char BIN_VERSION;
extern const unsigned char BIN_MODE_EREW;
extern const unsigned char BIN_MODE_CREW;
extern const unsigned char BIN_MODE_CCRCW;

}  // namespace kx
