// The scanner: source text to tokens with values and locations.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/errors.h"
#include "compiler/ast.h"
#include "compiler/driver.h"
#include "parser.hpp"

namespace kx {
namespace {

// Relies on the token codes from TOK_INT_LITERAL to TOK_UNDERSCORE being contiguous and in the
// same order as this array, because the name is picked by subtracting TOK_INT_LITERAL from the
// code. Codes outside that range get nullptr, and scan then prints them as the quoted character.
const char* token_name(int t) {
  static const char* const named[] = {"INT", "BREAKPOINT", "FLOAT", "CHAR", "STRING", "IDENT", "TYPENAME",
                                      "TYPE", "INPUT", "OUTPUT", "IF", "ELSE", "FOR", "WHILE", "PARDO",
                                      "DO", "RETURN", "SIZE", "DIM", "SORT", "MODE_CREW", "MODE_EREW",
                                      "MODE_CCRCW", "==", "!=", "<=", ">=", "&&", "||", "~|", "++", "--",
                                      "+=", "-=", "*=", "/=", "%=", "_"};
  if (t >= TOK_INT_LITERAL && t <= TOK_UNDERSCORE) return named[t - TOK_INT_LITERAL];
  return nullptr;
}

// Scans `text` as the file "s.kx" and renders every token as
// NAME(value)@line:col-line:col, separated by blanks; lexical errors are
// appended to *errors.
std::string scan(const char* text, std::string* errors) {
  // The driver, scanner and error log hold state that outlives a call, so each scan resets all
  // three before pushing the file; otherwise messages and positions from the previous case would
  // leak into the next one.
  register_error_handler(nullptr);
  clear_errors();
  driver_init();
  scanner_reset();
  ast_t* ast = ast_t_new();
  // The basic types must be registered before scanning, because the scanner reports a name found
  // in the ast's types as TYPENAME and any other name as IDENT. The cases show this: "int" gives
  // TYPENAME(int) while "T" gives IDENT(T).
  add_basic_types(ast);
  driver_set_file("s.kx", text);
  driver_push_file("s.kx", true);
  scanner_set_position(1, 1);
  std::string out;
  // The guard caps the loop at 1000 tokens, so a scanner that never returns 0 fails the comparison
  // instead of hanging the test.
  for (int guard = 0; guard < 1000; guard++) {
    KX_YYSTYPE v{};
    location_t loc{};
    int t = next_token(&v, &loc, ast);
    if (t == 0) break;
    char buf[128];
    std::string item;
    if (const char* n = token_name(t)) {
      item = n;
    } else {
      // Single-character tokens come back as the character's own code. For example, ';' prints as
      // ';' in quotes.
      snprintf(buf, sizeof buf, "'%c'", t);
      item = buf;
    }
    switch (t) {
      case TOK_INT_LITERAL:
      case TOK_BREAKPOINT: item += "(" + std::to_string(v.ival) + ")"; break;
      case TOK_FLOAT_LITERAL:
        // %g gives the shortest form: 2.5E-3 prints as 0.0025 and 1e5 as 100000, and a value that
        // overflows prints as inf.
        snprintf(buf, sizeof buf, "(%g)", v.fval);
        item += buf;
        break;
      case TOK_CHAR_LITERAL: item += std::string("(") + v.cval + ")"; break;
      case TOK_STRING_LITERAL:
      case TOK_IDENT:
        item += std::string("(") + v.text + ")";
        // String and identifier values arrive in heap memory that this loop frees after copying.
        // Integer, float, char and type values need no release.
        free(v.text);
        break;
      case TOK_TYPENAME: item += std::string("(") + v.type->name + ")"; break;
      default: break;
    }
    // Both ends of the range are inclusive. The rendered range is
    // @first_line:first_column-last_line:last_column, so the one-character token x gives @1:1-1:1.
    snprintf(buf, sizeof buf, "@%d:%d-%d:%d", loc.first_line, loc.first_column, loc.last_line, loc.last_column);
    item += buf;
    if (!out.empty()) out += " ";
    out += item;
  }
  errors->clear();
  for (int i = 0; i < errnum(); i++) *errors += std::string(get_error_msg(i)) + "\n";
  // The ast's error flag must be exactly 1 when any message was logged and 0 otherwise, so a
  // lexical error is visible to later passes and not only in the log.
  EXPECT_EQ(ast->error, errnum() > 0 ? 1 : 0);
  // The messages are read before the log is cleared, and the driver is destroyed before the ast it
  // scanned into is deleted.
  clear_errors();
  driver_destroy();
  ast_t_delete(ast);
  return out;
}

struct ScanCase {
  const char* input;
  const char* tokens;
  const char* errors;
};

TEST(ScannerTest, TokensValuesAndLocations) {
  // Ranges show how tokens are cut. In "x .size;" the SIZE token runs from the dot at column 3 to
  // the e at column 7, so the blank before the dot is skipped and the dot is part of the keyword.
  // In "x.size" with nothing after it, the dot and size stay apart. A run of bytes that cannot
  // start a token is reported once, at its first column.
  const ScanCase cases[] = {
      {"x.size\n", "IDENT(x)@1:1-1:1 SIZE@1:2-1:6", ""},
      {"x.size", "IDENT(x)@1:1-1:1 '.'@1:2-1:2 IDENT(size)@1:3-1:6", ""},  // needs a byte after it
      {"x.sizes", "IDENT(x)@1:1-1:1 '.'@1:2-1:2 IDENT(sizes)@1:3-1:7", ""},
      {"x .size;", "IDENT(x)@1:1-1:1 SIZE@1:3-1:7 ';'@1:8-1:8", ""},
      {". size", "'.'@1:1-1:1 IDENT(size)@1:3-1:6", ""},
      {"a.dim ", "IDENT(a)@1:1-1:1 DIM@1:2-1:5", ""},
      {"1.", "INT(1)@1:1-1:1 '.'@1:2-1:2", ""},
      {".5 1e5 2.5E-3", "FLOAT(0.5)@1:1-1:2 FLOAT(100000)@1:4-1:6 FLOAT(0.0025)@1:8-1:13", ""},
      {"1.e3", "INT(1)@1:1-1:1 '.'@1:2-1:2 IDENT(e3)@1:3-1:4", ""},
      {"1e39 3.4028235e38 0.1e-50", "FLOAT(inf)@1:1-1:4 FLOAT(3.40282e+38)@1:6-1:17 FLOAT(0)@1:19-1:25", ""},
      {"@12 @0 @07", "BREAKPOINT(12)@1:1-1:3 INT(0)@1:6-1:6 INT(7)@1:9-1:10",
       "s.kx:1:5: lexical error, unexpected token @\ns.kx:1:8: lexical error, unexpected token @\n"},
      {"12345678901234567890", "INT(-1)@1:1-1:20", ""},
      {"4294967297", "INT(1)@1:1-1:10", ""},
      {"'''", "CHAR(')@1:1-1:3", ""},
      // A C escape: one message, and the character after the backslash.
      {"'\\n'", "CHAR(n)@1:1-1:4",
       "s.kx:1:1: lexical error, unexpected token '\n"
       "s.kx:1:1: note: kx has no character escapes: a character literal holds one character, such as 'a'\n"},
      {"\"ab", "IDENT(ab)@1:2-1:3", "s.kx:1:1: lexical error, unexpected token \"\n"},
      {"\"a\nb\" x", "STRING(a\nb)@1:1-2:2 IDENT(x)@2:4-2:4", ""},
      {"a // note\nb", "IDENT(a)@1:1-1:1 IDENT(b)@2:1-2:1", ""},
      {"a // c", "IDENT(a)@1:1-1:1", ""},  // a line comment may end the file
      {"/* a\n * b */ x /* open", "IDENT(x)@2:9-2:9", "s.kx:2:11: unterminated comment\n"},
      {"if_x if_ if(else\n", "IDENT(if_x)@1:1-1:4 IF@1:6-1:7 _@1:8-1:8 IF@1:10-1:11 '('@1:12-1:12 ELSE@1:13-1:16",
       ""},
      {"while", "IDENT(while)@1:1-1:5", ""},
      {"type input output for pardo do return sort ",
       "TYPE@1:1-1:4 INPUT@1:6-1:10 OUTPUT@1:12-1:17 FOR@1:19-1:21 PARDO@1:23-1:27 DO@1:29-1:30 "
       "RETURN@1:32-1:37 SORT@1:39-1:42",
       ""},
      {"int T float void char", "TYPENAME(int)@1:1-1:3 IDENT(T)@1:5-1:5 TYPENAME(float)@1:7-1:11 "
                                "TYPENAME(void)@1:13-1:16 TYPENAME(char)@1:18-1:21", ""},
      {"#mode  cCRCW #mode\tEREW #mode CREW", "MODE_CCRCW@1:1-1:12 MODE_EREW@1:14-1:23 MODE_CREW@1:25-1:34", ""},
      {"#mode CCRCW x", "IDENT(x)@1:13-1:13",
       "s.kx:1:1: unknown memory mode 'CCRCW' (expected EREW, CREW or cCRCW)\n"},
      {"#mode EREWx", "", "s.kx:1:1: unknown memory mode 'EREWx' (expected EREW, CREW or cCRCW)\n"},
      {"# include", "IDENT(include)@1:3-1:9", "s.kx:1:1: lexical error, unexpected token #\n"},
      {"a+-b", "IDENT(a)@1:1-1:1 '+'@1:2-1:2 '-'@1:3-1:3 IDENT(b)@1:4-1:4", ""},
      {"== != <= >= && || ~| ++ -- += -= *= /= %=",
       "==@1:1-1:2 !=@1:4-1:5 <=@1:7-1:8 >=@1:10-1:11 &&@1:13-1:14 ||@1:16-1:17 ~|@1:19-1:20 "
       "++@1:22-1:23 --@1:25-1:26 +=@1:28-1:29 -=@1:31-1:32 *=@1:34-1:35 /=@1:37-1:38 %=@1:40-1:41",
       ""},
      {"(){}[]:;.,<>!+-*/%^=&|~",
       "'('@1:1-1:1 ')'@1:2-1:2 '{'@1:3-1:3 '}'@1:4-1:4 '['@1:5-1:5 ']'@1:6-1:6 ':'@1:7-1:7 "
       "';'@1:8-1:8 '.'@1:9-1:9 ','@1:10-1:10 '<'@1:11-1:11 '>'@1:12-1:12 '!'@1:13-1:13 "
       "'+'@1:14-1:14 '-'@1:15-1:15 '*'@1:16-1:16 '/'@1:17-1:17 '%'@1:18-1:18 '^'@1:19-1:19 "
       "'='@1:20-1:20 '&'@1:21-1:21 '|'@1:22-1:22 '~'@1:23-1:23",
       ""},
      {"a\r\nb\r\n// c\r\n", "IDENT(a)@1:1-1:1 IDENT(b)@2:1-2:1", ""},  // a carriage return before a line end is blank
      {"a\rb", "IDENT(a)@1:1-1:1 IDENT(b)@1:3-1:3", "s.kx:1:2: lexical error, unexpected token \\x0d\n"},
      // A run of bytes that cannot start a token is one message, with the bytes escaped.
      {"x = \xc3\xb6\xc3\xa4; \x01\x02$?y", "IDENT(x)@1:1-1:1 '='@1:3-1:3 ';'@1:9-1:9 IDENT(y)@1:15-1:15",
       "s.kx:1:5: lexical error, unexpected token \\xc3\\xb6\\xc3\\xa4\n"
       "s.kx:1:11: lexical error, unexpected token \\x01\\x02$?\n"},
      {"\tx $", "IDENT(x)@1:2-1:2", "s.kx:1:4: lexical error, unexpected token $\n"},
      {"", "", ""},
  };
  // Each case goes through a complete scan with its own reset, so the cases are independent and
  // their order does not matter.
  for (const ScanCase& c : cases) {
    std::string errors;
    EXPECT_EQ(scan(c.input, &errors), c.tokens) << "input: " << c.input;
    EXPECT_EQ(errors, c.errors) << "input: " << c.input;
  }
}

}  // namespace
}  // namespace kx
