// The instruction set: one list of (name, value, operand width, kind) from which the
// opcode constants, the name table, operand widths and the disassembler all come.
#pragma once
#include <cstdint>

#include "common/writer.h"

namespace kx {

// Kind P: executed once per active thread; kind C: once for the whole thread group.
constexpr int KIND_P = 0;
constexpr int KIND_C = 1;

// X(name, value, operand width in bytes, kind)
#define KX_OPCODES(X)                                                                   \
  X(NOOP, 0, 0, KIND_P)        /* never valid: reported as an unknown instruction */   \
  X(PUSHC, 1, 4, KIND_P)       /* push c */                                            \
  X(PUSHB, 2, 1, KIND_P)       /* push c, zero-extended */                             \
  X(FBASE, 3, 0, KIND_P)       /* a := pop; push a + frame base */                     \
  X(SIZE, 4, 0, KIND_P)        /* a := descriptor, b := dimension; push its size */    \
  X(LDC, 5, 0, KIND_P)         /* a := pop; push cell M[a] */                          \
  X(LDB, 6, 0, KIND_P)         /* a := pop; push byte M[a] */                          \
  X(STC, 7, 0, KIND_P)         /* a := addr, b := value; M[a] := b (4 bytes) */        \
  X(STB, 8, 0, KIND_P)         /* a := addr, b := value; M[a] := low byte of b */      \
  X(LDCH, 9, 0, KIND_P)        /* a := pop; push cell H[a] */                          \
  X(LDBH, 10, 0, KIND_P)       /* a := pop; push byte H[a] */                          \
  X(STCH, 11, 0, KIND_P)       /* a := offset, b := value; H[a] := b (4 bytes) */      \
  X(STBH, 12, 0, KIND_P)       /* a := offset, b := value; H[a] := low byte of b */    \
  X(IDX, 13, 1, KIND_P)        /* a := descriptor, n indices; push element number */   \
  X(SWS, 14, 0, KIND_P)        /* swap the top two cells of S */                       \
  X(POP, 15, 0, KIND_P)        /* drop the top of S */                                 \
  X(A2S, 16, 0, KIND_P)        /* push a copy of the top of A onto S */                \
  X(POPA, 17, 0, KIND_P)       /* drop the top of A */                                 \
  X(S2A, 18, 0, KIND_P)        /* push a copy of the top of S onto A */                \
  X(RVA, 19, 0, KIND_P)        /* reverse all cells of A */                            \
  X(SWA, 20, 0, KIND_P)        /* swap the top two cells of A */                       \
  X(ADD_INT, 21, 0, KIND_P)    /* push a + b */                                        \
  X(SUB_INT, 22, 0, KIND_P)    /* push a - b */                                        \
  X(MULT_INT, 23, 0, KIND_P)   /* push a * b */                                        \
  X(DIV_INT, 24, 0, KIND_P)    /* push a / b, truncated */                             \
  X(MOD_INT, 25, 0, KIND_P)    /* push a mod b, sign of a */                           \
  X(ADD_FLOAT, 26, 0, KIND_P)  /* push a + b */                                        \
  X(SUB_FLOAT, 27, 0, KIND_P)  /* push a - b */                                        \
  X(MULT_FLOAT, 28, 0, KIND_P) /* push a * b */                                        \
  X(DIV_FLOAT, 29, 0, KIND_P)  /* push a / b */                                        \
  X(POW_INT, 30, 0, KIND_P)    /* push a to the power b */                             \
  X(POW_FLOAT, 31, 0, KIND_P)  /* push a to the power b */                             \
  X(NOT, 32, 0, KIND_P)        /* push a = 0 */                                        \
  X(OR, 33, 0, KIND_P)         /* push a != 0 or b != 0 */                             \
  X(AND, 34, 0, KIND_P)        /* push a != 0 and b != 0 */                            \
  X(BIT_OR, 35, 0, KIND_P)     /* push a | b */                                        \
  X(BIT_AND, 36, 0, KIND_P)    /* push a & b */                                        \
  X(BIT_XOR, 37, 0, KIND_P)    /* push a ^ b */                                        \
  X(EQ_INT, 38, 0, KIND_P)     /* push a = b */                                        \
  X(EQ_FLOAT, 39, 0, KIND_P)   /* push a = b */                                        \
  X(GT_INT, 40, 0, KIND_P)     /* push a > b */                                        \
  X(GT_FLOAT, 41, 0, KIND_P)   /* push a > b */                                        \
  X(GEQ_INT, 42, 0, KIND_P)    /* push a >= b */                                       \
  X(GEQ_FLOAT, 43, 0, KIND_P)  /* push a >= b */                                       \
  X(LT_INT, 44, 0, KIND_P)     /* push a < b */                                        \
  X(LT_FLOAT, 45, 0, KIND_P)   /* push a < b */                                        \
  X(LEQ_INT, 46, 0, KIND_P)    /* push a <= b */                                       \
  X(LEQ_FLOAT, 47, 0, KIND_P)  /* push a <= b */                                       \
  X(JMP, 48, 4, KIND_C)        /* jump to pc of operand + operand */                   \
  X(CALL, 49, 4, KIND_C)       /* call function f of the function table */            \
  X(RETURN, 50, 0, KIND_C)     /* return from the current function */                  \
  X(FLOAT2INT, 51, 0, KIND_P)  /* push (int) a */                                      \
  X(INT2FLOAT, 52, 0, KIND_P)  /* push (float) a */                                    \
  X(FORK, 53, 0, KIND_C)       /* a := index variable, b := count; start b children */ \
  X(SPLIT, 54, 0, KIND_C)      /* a := condition; divide the group in two */           \
  X(JOIN, 55, 0, KIND_C)       /* end the current thread group */                      \
  X(JOIN_JMP, 56, 4, KIND_C)   /* end the current group, then jump */                  \
  X(SETR, 57, 0, KIND_C)       /* make the current group inactive (return) */          \
  X(MEM_MARK, 58, 0, KIND_C)   /* save heap and memory sizes */                        \
  X(MEM_FREE, 59, 0, KIND_C)   /* restore heap and memory sizes */                     \
  X(ALLOC, 60, 0, KIND_P)      /* a := bytes; push heap offset of a new block */       \
  X(ENDVM, 61, 0, KIND_C)      /* end of program */                                    \
  X(LAST_BIT, 62, 0, KIND_P)   /* push trailing zero bits of a */                      \
  X(SORT, 63, 0, KIND_P)       /* a := descr, b := size, c := key off, d := key type */ \
  X(LOGF, 64, 0, KIND_P)       /* push log2 a (float) */                               \
  X(LOG, 65, 0, KIND_P)        /* push ceil(log2 a) */                                 \
  X(SQRT, 66, 0, KIND_P)       /* push integer square root rounded up */               \
  X(SQRTF, 67, 0, KIND_P)      /* push sqrt a (float) */                               \
  X(BREAK, 68, 4, KIND_C)      /* a := condition; breakpoint n */                      \
  X(LDD, 69, 0, KIND_P)        /* a := pop; push cell M[a] of a descriptor, unchecked */

enum : int {
#define KX_OPCODE_ENUM(name, value, width, kind) name = value,
  KX_OPCODES(KX_OPCODE_ENUM)
#undef KX_OPCODE_ENUM
};

// Number of opcodes; the name table holds one more entry, "???", for every byte from here up.
constexpr int N_OPCODES = 0
#define KX_OPCODE_COUNT(name, value, width, kind) +1
    KX_OPCODES(KX_OPCODE_COUNT)
#undef KX_OPCODE_COUNT
    ;

extern const char* const instr_names[N_OPCODES + 1];
extern const unsigned char instr_operand_width[N_OPCODES];
extern const unsigned char instr_kind[N_OPCODES];

// Name of any byte: "???" for bytes that are no instruction.
inline const char* instr_name(int op) { return op >= 0 && op < N_OPCODES ? instr_names[op] : instr_names[N_OPCODES]; }
// Operand width of any byte (0 for bytes that are no instruction).
inline int instr_width(int op) { return op >= 0 && op < N_OPCODES ? instr_operand_width[op] : 0; }

// Looks an opcode up by name; -1 when there is none.
int opcode_by_name(const char* name);

// Writes one instruction at offset as "NAME" or "NAME operand" (no newline) and returns the
// offset of the next instruction. An operand cut off by the end of the code prints as "<cut>".
int disassemble_instr(writer_t* out, const unsigned char* code, int code_size, int offset);

}  // namespace kx
