/*
 * Builds and edits a doubly linked list whose nodes and header live on the C heap. A node is made
 * apart from its list and then pushed, after which list_remove and list_destroy free it and hand
 * its value to free_fn, while the pops give it back to the caller, who must free it. The searches
 * and list_at walk through a heap-allocated iterator, so a failed allocation looks like "not
 * found".
 */
#include "foundation/list.h"

#include <cstdlib>

list_t *list_new(void) {
    return static_cast<list_t *>(calloc(1, sizeof(list_t)));
}

list_node_t *list_node_new(void *value) {
    auto *node = static_cast<list_node_t *>(calloc(1, sizeof(list_node_t)));
    if (node) node->value = value;
    return node;
}

list_node_t *list_push_back(list_t *list, list_node_t *node) {
    // Accepting null lets the result of list_node_new be pushed unchecked: a null return then
    // means nothing was added and the caller still holds the value.
    if (!node) return nullptr;
    node->next = nullptr;
    // len decides whether the list is empty, so it must agree with the chain at every call.
    if (list->len) {
        node->prev = list->tail;
        list->tail->next = node;
        list->tail = node;
    } else {
        node->prev = nullptr;
        list->head = list->tail = node;
    }
    ++list->len;
    return node;
}

list_node_t *list_push_front(list_t *list, list_node_t *node) {
    if (!node) return nullptr;
    node->prev = nullptr;
    if (list->len) {
        node->next = list->head;
        list->head->prev = node;
        list->head = node;
    } else {
        node->next = nullptr;
        list->head = list->tail = node;
    }
    ++list->len;
    return node;
}

list_node_t *list_find(list_t *list, void *key) {
    list_iterator_t *it = list_iterator_new(list, 0);
    if (!it) return nullptr;
    list_node_t *node;
    while ((node = list_iterator_next(it))) {
        bool match = list->match_fn ? list->match_fn(key, node->value) != 0 : node->value == key;
        if (match) break;
    }
    list_iterator_destroy(it);
    // After a walk without a match, node is null from the last step.
    return node;
}

// Compares pointers even when match_fn is set, unlike list_find.
void *list_find_value(list_t *list, void *key) {
    list_iterator_t *it = list_iterator_new(list, 0);
    if (!it) return nullptr;
    void *found = nullptr;
    while (list_node_t *node = list_iterator_next(it)) {
        if (node->value == key) {
            found = node->value;
            break;
        }
    }
    list_iterator_destroy(it);
    return found;
}

list_node_t *list_at(list_t *list, int32_t index) {
    uint32_t direction = 0;
    uint32_t position = static_cast<uint32_t>(index);
    if (index < 0) {
        direction = 1;
        // Negative indexes count from the tail: -1 gives 0 and -3 gives 2. The complement also
        // holds for INT32_MIN, whose negation would overflow.
        position = static_cast<uint32_t>(~index);
    }
    if (position >= list->len) return nullptr;
    list_iterator_t *it = list_iterator_new(list, direction);
    if (!it) return nullptr;
    list_node_t *node = list_iterator_next(it);
    while (position-- > 0 && node) node = list_iterator_next(it);
    list_iterator_destroy(it);
    return node;
}

list_node_t *list_pop_back(list_t *list) {
    if (!list->len) return nullptr;
    list_node_t *node = list->tail;
    if (--list->len) {
        list->tail = node->prev;
        list->tail->next = nullptr;
    } else {
        list->head = list->tail = nullptr;
    }
    // Clears the stale links; free_fn is not run, so the value stays with the node.
    node->prev = node->next = nullptr;
    return node;
}

list_node_t *list_pop_front(list_t *list) {
    if (!list->len) return nullptr;
    list_node_t *node = list->head;
    if (--list->len) {
        list->head = node->next;
        list->head->prev = nullptr;
    } else {
        list->head = list->tail = nullptr;
    }
    node->prev = node->next = nullptr;
    return node;
}

// The node must be in this list, as membership is not checked. A missing neighbour means the node
// is an end, so head or tail moves instead.
void list_remove(list_t *list, list_node_t *node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->tail = node->prev;
    if (list->free_fn) list->free_fn(node->value);
    free(node);
    --list->len;
}

void list_destroy(list_t *list) {
    list_node_t *node = list->head;
    for (uint32_t n = list->len; n > 0 && node; --n) {
        list_node_t *next = node->next;
        if (list->free_fn) list->free_fn(node->value);
        free(node);
        node = next;
    }
    free(list);
}

list_iterator_t *list_iterator_new(list_t *list, uint32_t direction) {
    return list_iterator_new_from_node(direction == 0 ? list->head : list->tail, direction);
}

list_iterator_t *list_iterator_new_from_node(list_node_t *node, uint32_t direction) {
    auto *it = static_cast<list_iterator_t *>(malloc(sizeof(list_iterator_t)));
    if (!it) return nullptr;
    it->next = node;
    it->direction = direction;
    return it;
}

list_node_t *list_iterator_next(list_iterator_t *it) {
    list_node_t *current = it->next;
    // Steps on before returning, so the caller may remove the returned node and continue the walk.
    if (current) it->next = it->direction == 0 ? current->next : current->prev;
    return current;
}

void list_iterator_destroy(list_iterator_t *it) {
    free(it);
}
