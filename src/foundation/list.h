// A doubly linked list of untyped values. It takes no lock: users hold theirs.
#pragma once

#include <cstdint>

// Declares a list that owns its linked nodes and leaves the meaning of their values to two
// optional hooks, with iterators that walk it from either end.
struct list_node_t {
    list_node_t *prev;
    list_node_t *next;
    void *value;
};

struct list_t {
    list_node_t *head;
    list_node_t *tail;
    uint32_t len;
    // Called with the value by list_remove and list_destroy, not by the pops; null leaves values
    // alone.
    void (*free_fn)(void *value);
    // Non-zero means a match; null makes list_find compare pointers.
    int (*match_fn)(void *key, void *value);
};

struct list_iterator_t {
    // The node the next call returns; null once the walk is over.
    list_node_t *next;
    uint32_t direction;  // 0: head to tail; other: tail to head
};

list_t *list_new(void);
list_node_t *list_node_new(void *value);
list_node_t *list_push_back(list_t *list, list_node_t *node);
list_node_t *list_push_front(list_t *list, list_node_t *node);
list_node_t *list_find(list_t *list, void *key);
void *list_find_value(list_t *list, void *key);
list_node_t *list_at(list_t *list, int32_t index);
list_node_t *list_pop_back(list_t *list);
list_node_t *list_pop_front(list_t *list);
void list_remove(list_t *list, list_node_t *node);
void list_destroy(list_t *list);
list_iterator_t *list_iterator_new(list_t *list, uint32_t direction);
list_iterator_t *list_iterator_new_from_node(list_node_t *node, uint32_t direction);
list_node_t *list_iterator_next(list_iterator_t *it);
void list_iterator_destroy(list_iterator_t *it);
