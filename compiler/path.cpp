// Normalised file names.
#include "compiler/path.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace kx {

// A null name gives an empty component. The name is always a strdup'd copy, which
// path_item_t_delete frees. prev and next start null because the struct is value-initialised.
path_item_t* path_item_t_new(const char* name) {
  path_item_t* item = new path_item_t{};
  item->name = strdup(name ? name : "");
  return item;
}

// Unlinks the item from its neighbours before freeing it, but does not touch a path's first or
// last pointer; remove_item updates those first.
void path_item_t_delete(path_item_t* item) {
  if (!item) return;
  if (item->prev) item->prev->next = item->next;
  if (item->next) item->next->prev = item->prev;
  free(item->name);
  delete item;
}

// Copies only the name; the clone is unlinked, and a null item gives an empty-named one.
path_item_t* path_item_t_clone(const path_item_t* item) { return path_item_t_new(item ? item->name : nullptr); }

static void push_back(path_t* p, path_item_t* item) {
  item->prev = p->last;
  item->next = nullptr;
  if (p->last)
    p->last->next = item;
  else
    p->first = item;
  p->last = item;
}

static void push_front(path_t* p, path_item_t* item) {
  item->prev = nullptr;
  item->next = p->first;
  if (p->first)
    p->first->prev = item;
  else
    p->last = item;
  p->first = item;
}

// Moves first and last off the item before it is freed, so the path never points at freed memory.
static void remove_item(path_t* p, path_item_t* item) {
  if (p->first == item) p->first = item->next;
  if (p->last == item) p->last = item->prev;
  path_item_t_delete(item);
}

// Text is split at every '/', so "a//b" keeps an empty component and a leading '/' gives an empty
// first component. "a/./b/../c" becomes a, c. Base components are prepended only afterwards, so
// ".." is resolved only against the text's own components: base "x/y" with "../z" gives x/y/../z.
path_t* path_t_new(const path_t* base, const char* text) {
  path_t* p = new path_t{};
  if (text) {
    const char* start = text;
    for (;;) {
      const char* end = strchr(start, '/');
      std::string seg = end ? std::string(start, end - start) : std::string(start);
      if (seg == ".") {
        // dropped
      } else if (seg == "..") {
        // Removes the component gathered before it, unless that is itself a
        // ".." that remained: then this one remains as well.
        if (p->last && strcmp(p->last->name, "..") != 0)
          remove_item(p, p->last);
        else
          push_back(p, path_item_t_new(".."));
      } else {
        push_back(p, path_item_t_new(seg.c_str()));
      }
      if (!end) break;
      start = end + 1;
    }
  }
  if (base) {
    // Walks base from its last item backwards; each push_front then puts the clones back in base's
    // order.
    for (const path_item_t* i = base->last; i; i = i->prev) push_front(p, path_item_t_clone(i));
  }
  return p;
}

void path_t_delete(path_t* p) {
  if (!p) return;
  // Frees each item directly rather than through path_item_t_delete, because unlinking neighbours
  // is pointless when the whole list goes.
  path_item_t* i = p->first;
  while (i) {
    path_item_t* next = i->next;
    free(i->name);
    delete i;
    i = next;
  }
  delete p;
}

// A null or empty path gives an empty string, and empty components reproduce doubled slashes.
char* path_string(const path_t* p) {
  std::string s;
  for (const path_item_t* i = p ? p->first : nullptr; i; i = i->next) {
    s += i->name;
    if (i->next) s += '/';
  }
  return strdup(s.c_str());
}

}  // namespace kx
