// Reading a submission's files without ever reaching outside it: a name is resolved to its
// real path, which must lie inside one of the allowed folders, and is then opened one
// component at a time from that folder without following a link, so that a link swapped in
// after the check is refused rather than followed. Only a regular file of at most the size
// limit is read; a FIFO, a device or a folder is refused after the open (made without
// blocking) by a check of the open descriptor.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kx {

constexpr int READ_OK = 0;
constexpr int READ_MISSING = 1;      // nothing of that name
constexpr int READ_OUTSIDE = 2;      // it resolves outside every allowed folder
constexpr int READ_NOT_REGULAR = 3;  // a link that leads nowhere, a FIFO, a device, a folder, or swapped
constexpr int READ_TOO_LARGE = 4;    // more than the size limit
constexpr int READ_FAILED = 5;       // opened, but could not be read

// The real path of a folder (absolute, no link in it), or "" when it has none.
std::string real_folder(const std::string& folder);

// Whether file lies inside folder (both real paths).
bool path_inside(const std::string& file, const std::string& folder);

// Reads the file called name (relative to the working folder, or absolute) when it is a
// regular file of at most limit bytes (0: no limit) inside one of the folders (real paths).
// One of the READ_ results; text is set only on READ_OK.
int read_inside(const std::string& name, const std::vector<std::string>& folders, int64_t limit, std::string& text);

// The second half of read_inside, after the check of the real path: reads the file at the
// relative path below folder, opening one component at a time without following a link.
int read_beneath(const std::string& folder, const std::string& relative, int64_t limit, std::string& text);

// The names a folder holds, sorted, for a message about a file it lacks; at most `most`.
std::vector<std::string> folder_names(const std::string& folder, size_t most);

}  // namespace kx
