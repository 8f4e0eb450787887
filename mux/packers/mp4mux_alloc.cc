// The entry pool and the pointer lists of the MP4 writer's tables.
#include <stdlib.h>
#include <string.h>

#include "mp4mux_context.h"

namespace qv::mp4mux {

namespace {

// Hands out small table entries from a chain of heap blocks and keeps pointers in growable arrays.
// Pool entries are not freed one by one: pool_free releases the whole chain from its head, while
// al_destroy releases a list's array and leaves the items alone. When memory runs out, the caller
// gets null, false or an error code, and what was already stored stays valid.
PoolNode* NewNode(uint32_t size) {
  PoolNode* n = static_cast<PoolNode*>(calloc(1, sizeof(PoolNode)));
  if (n == nullptr) return nullptr;
  if (size != 0) {
    n->data = static_cast<uint8_t*>(malloc(size));
    if (n->data == nullptr) {
      free(n);
      return nullptr;
    }
  }
  n->size = size;
  return n;
}

}  // namespace

bool pool_create(PoolNode** head, PoolNode** current) {
  PoolNode* h = NewNode(0);
  if (h == nullptr) return false;
  PoolNode* first = NewNode(kPoolFirstBlock);
  if (first == nullptr) {
    free(h);
    return false;
  }
  h->next = first;
  first->prev = h;
  *head = h;
  *current = first;
  return true;
}

// Requests above 32 bytes are refused, so a fresh block, at least 64 bytes, can hold whatever gets
// past this check. The returned bytes are not zeroed.
void* pool_malloc(PoolNode** current, uint32_t size) {
  if (current == nullptr || *current == nullptr || size > kPoolFirstBlock) return nullptr;
  PoolNode* c = *current;
  // With 28 of 32 bytes used, a request for 8 finds 4 left and moves on to a block of 64.
  if (c->size - c->used < size) {
    // The rest of the full block is abandoned; blocks double up to 32 MiB.
    const uint32_t next = c->size >= kPoolMaxBlock / 2 ? kPoolMaxBlock : c->size * 2;
    PoolNode* n = NewNode(next);
    if (n == nullptr) return nullptr;
    n->prev = c;
    c->next = n;
    *current = c = n;
  }
  void* p = c->data + c->used;
  c->used += size;
  return p;
}

void pool_free(PoolNode* head) {
  while (head != nullptr) {
    PoolNode* next = head->next;
    free(head->data);
    free(head);
    head = next;
  }
}

uint32_t al_create(ArrayList* list, int32_t capacity) {
  if (capacity <= 0) capacity = 2;
  list->items = static_cast<void**>(calloc(static_cast<size_t>(capacity), sizeof(void*)));
  if (list->items == nullptr) {
    list->capacity = list->count = 0;
    return MP4MUX_E_MEMORY;
  }
  list->capacity = capacity;
  list->count = 0;
  return MP4MUX_OK;
}

uint32_t al_append(ArrayList* list, void* item) {
  if (list->count >= list->capacity) {
    // Capacity runs 2, 4, 7, 11; the + 1 lets a list of capacity 0 grow. The old array is freed
    // after the copy, so a failed append leaves the list as it was.
    const int64_t grown = static_cast<int64_t>(list->capacity) * 3 / 2 + 1;
    if (grown > INT32_MAX / static_cast<int64_t>(sizeof(void*))) return MP4MUX_E_MEMORY;
    void** items = static_cast<void**>(calloc(static_cast<size_t>(grown), sizeof(void*)));
    if (items == nullptr) return MP4MUX_E_MEMORY;
    if (list->count > 0) memcpy(items, list->items, sizeof(void*) * list->count);
    free(list->items);
    list->items = items;
    list->capacity = static_cast<int32_t>(grown);
  }
  list->items[list->count++] = item;
  return MP4MUX_OK;
}

void* al_get(const ArrayList* list, int32_t index) {
  // On an empty list this gives -1 again, which the range check turns into null.
  if (index == -1) index = list->count - 1;
  if (index < 0 || index >= list->count) return nullptr;
  return list->items[index];
}

int32_t al_get_count(const ArrayList* list) { return list->count; }

void al_clean(ArrayList* list) {
  if (list->items != nullptr) memset(list->items, 0, sizeof(void*) * list->capacity);
  list->count = 0;
}

void al_destroy(ArrayList* list) {
  free(list->items);
  list->items = nullptr;
  list->capacity = 0;
  list->count = 0;
}

void al_truncate(ArrayList* list, int32_t count) {
  while (list->count > count) list->items[--list->count] = nullptr;
}

}  // namespace qv::mp4mux
