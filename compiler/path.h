// File names split into components and normalised ("." dropped, ".."
// resolved against the components before it).
#pragma once

namespace kx {

struct path_item_t {
  char* name;  // owned; may be empty
  path_item_t* prev;
  path_item_t* next;
};

struct path_t {
  path_item_t* first;
  path_item_t* last;
};

path_t* path_t_new(const path_t* base, const char* text);
void path_t_delete(path_t* p);
char* path_string(const path_t* p);  // malloc'ed, caller frees
path_item_t* path_item_t_new(const char* name);
void path_item_t_delete(path_item_t* item);
path_item_t* path_item_t_clone(const path_item_t* item);

}  // namespace kx
