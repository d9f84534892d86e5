#include "compiler/binary_constants.h"

#include "common/binary.h"

namespace kx {

const unsigned char BIN_TAG_HEADER = TAG_HEADER;
const unsigned char BIN_TAG_INPUT = TAG_INPUT;
const unsigned char BIN_TAG_OUTPUT = TAG_OUTPUT;
const unsigned char BIN_TAG_FUNCTIONS = TAG_FUNCTIONS;
const unsigned char BIN_TAG_DEBUG = TAG_DEBUG;
const unsigned char BIN_TAG_CODE = TAG_CODE;
const unsigned char BIN_VERSION = BINARY_VERSION;
const unsigned char BIN_MODE_EREW = MODE_EREW;
const unsigned char BIN_MODE_CREW = MODE_CREW;
const unsigned char BIN_MODE_CCRCW = MODE_CCRCW;

}  // namespace kx
