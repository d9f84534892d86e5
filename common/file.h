// Whole files read into memory: binaries, sources given to the debugger, input files.
#pragma once
#include <string>
#include <vector>

namespace kx {

constexpr int FILE_OK = 0;
constexpr int FILE_CANNOT_OPEN = 1;
constexpr int FILE_CANNOT_READ = 2;  // a read error, or no memory to hold the file

// Reads the whole file into bytes (replacing what they held); FILE_OK or the failure.
int read_whole_file(const char* name, std::vector<unsigned char>& bytes);
int read_whole_file(const char* name, std::string& text);

// Whether bytes read as text (a source file, say) rather than as a binary: not empty, and
// their first 4096 bytes hold no NUL and no control character other than white space.
bool looks_like_text(const std::vector<unsigned char>& bytes);

}  // namespace kx
