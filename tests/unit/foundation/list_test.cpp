/*
 * Checks a doubly linked list through its calls and its public fields: indexing, pushing, popping,
 * iterating, removing and finding. The ListTest fixture builds a three-node list before each case
 * and destroys it afterwards, while the plain TEST cases build and destroy their own. Node values
 * are pointers to locals or fixture members, so walks and finds are compared by address and not by
 * number. A popped node is handed to the test, which frees it; removed nodes and those still in
 * the list are left to the list. The tests that count freed values share one global counter and
 * zero it first.
 */
#include "foundation/list.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

// A list of three nodes holding the values a, b, c (head to tail).
class ListTest : public testing::Test {
protected:
    void SetUp() override {
        list = list_new();
        ASSERT_NE(list, nullptr);
        // Keeps the nodes in head-to-tail order, so nodes[i] holds &values[i] and expected results
        // can be named by position.
        for (int &v : values) nodes.push_back(list_push_back(list, list_node_new(&v)));
    }
    void TearDown() override { list_destroy(list); }

    // Direction 0 walks from head to tail and 1 from tail to head. The loop ends on a null node,
    // not on a null value.
    std::vector<void *> walk(uint32_t direction) {
        std::vector<void *> out;
        list_iterator_t *it = list_iterator_new(list, direction);
        while (list_node_t *n = list_iterator_next(it)) out.push_back(n->value);
        list_iterator_destroy(it);
        return out;
    }

    int values[3] = {1, 2, 3};
    std::vector<list_node_t *> nodes;
    list_t *list = nullptr;
};

TEST_F(ListTest, AtCountsFromEitherEnd) {
    // Negative indexes count from the tail: with three nodes, -1 is position 2, -3 is position 0
    // and -4 is already outside. INT32_MIN is included because negating it does not fit in 32
    // bits.
    struct {
        int32_t index;
        int expected;  // node position, -1 for NULL
    } cases[] = {{0, 0},  {1, 1},  {2, 2},  {3, -1},       {-1, 2},      {-2, 1},
                 {-3, 0}, {-4, -1}, {INT32_MIN, -1}, {INT32_MAX, -1}};
    for (const auto &c : cases) {
        list_node_t *got = list_at(list, c.index);
        list_node_t *want = c.expected < 0 ? nullptr : nodes[c.expected];
        EXPECT_EQ(got, want) << "index " << c.index;
    }
}

TEST(ListEmptyTest, EmptyListOperations) {
    list_t *list = list_new();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list_at(list, 0), nullptr);
    EXPECT_EQ(list_at(list, -1), nullptr);
    EXPECT_EQ(list_pop_front(list), nullptr);
    EXPECT_EQ(list_pop_back(list), nullptr);
    // A null node is refused at either end and must leave the length at 0.
    EXPECT_EQ(list_push_back(list, nullptr), nullptr);
    EXPECT_EQ(list_push_front(list, nullptr), nullptr);
    EXPECT_EQ(list->len, 0u);
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->tail, nullptr);
    list_destroy(list);
}

TEST_F(ListTest, IteratesBothWaysAndStaysAtEnd) {
    EXPECT_EQ(walk(0), (std::vector<void *>{&values[0], &values[1], &values[2]}));
    EXPECT_EQ(walk(1), (std::vector<void *>{&values[2], &values[1], &values[0]}));
    // An iterator made from a node returns that node first, not its successor.
    list_iterator_t *it = list_iterator_new_from_node(nodes[1], 0);
    EXPECT_EQ(list_iterator_next(it), nodes[1]);
    EXPECT_EQ(list_iterator_next(it), nodes[2]);
    EXPECT_EQ(list_iterator_next(it), nullptr);
    // Asking again after the end must give null again.
    EXPECT_EQ(list_iterator_next(it), nullptr);
    list_iterator_destroy(it);
}

TEST_F(ListTest, PushFrontAndPopBothEnds) {
    int front = 0;
    list_node_t *f = list_push_front(list, list_node_new(&front));
    EXPECT_EQ(list->head, f);
    EXPECT_EQ(list->len, 4u);
    EXPECT_EQ(nodes[0]->prev, f);

    list_node_t *popped = list_pop_back(list);
    EXPECT_EQ(popped, nodes[2]);
    // A popped node must come out with both links cleared, so that it no longer points into the
    // list.
    EXPECT_EQ(popped->prev, nullptr);
    EXPECT_EQ(popped->next, nullptr);
    EXPECT_EQ(list->tail, nodes[1]);
    EXPECT_EQ(nodes[1]->next, nullptr);
    free(popped);

    popped = list_pop_front(list);
    EXPECT_EQ(popped, f);
    EXPECT_EQ(popped->next, nullptr);
    EXPECT_EQ(list->head, nodes[0]);
    EXPECT_EQ(nodes[0]->prev, nullptr);
    EXPECT_EQ(list->len, 2u);
    free(popped);
    EXPECT_EQ(walk(0), (std::vector<void *>{&values[0], &values[1]}));
}

// Global because the free function receives only the value and has no context argument.
int g_freed = 0;
// Counts without freeing, since the values it is given are ints in the fixture or on the stack.
void count_free(void *) { ++g_freed; }

TEST_F(ListTest, RemoveRelinksNeighboursAndCallsFreeFn) {
    g_freed = 0;
    list->free_fn = count_free;
    list_remove(list, nodes[0]);  // head
    EXPECT_EQ(list->head, nodes[1]);
    EXPECT_EQ(nodes[1]->prev, nullptr);
    list_remove(list, nodes[2]);  // tail
    EXPECT_EQ(list->tail, nodes[1]);
    EXPECT_EQ(nodes[1]->next, nullptr);
    // With head and tail gone, this node is both at once, so one removal must clear both list
    // pointers.
    list_remove(list, nodes[1]);  // the only one
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->tail, nullptr);
    EXPECT_EQ(list->len, 0u);
    EXPECT_EQ(g_freed, 3);
    list->free_fn = nullptr;
}

TEST_F(ListTest, RemoveMiddleKeepsOrder) {
    list_remove(list, nodes[1]);
    EXPECT_EQ(walk(0), (std::vector<void *>{&values[0], &values[2]}));
    EXPECT_EQ(walk(1), (std::vector<void *>{&values[2], &values[0]}));
    EXPECT_EQ(list->len, 2u);
}

TEST(ListDestroyTest, FreeFnSeesEveryValue) {
    g_freed = 0;
    list_t *list = list_new();
    list->free_fn = count_free;
    int v[4];
    for (int &x : v) list_push_back(list, list_node_new(&x));
    list_destroy(list);
    EXPECT_EQ(g_freed, 4);
}

// Records searched by owner: first field the node, second the owner.
struct owned_t {
    list_node_t *node;
    void *owner;
};
// Keeps the key of the latest call, which lets the test prove the order of the two arguments.
void *g_seen_key = nullptr;
int owner_match(void *key, void *value) {
    g_seen_key = key;
    return static_cast<owned_t *>(value)->owner == key;
}

TEST(ListFindTest, FindRulesWithAndWithoutMatchFn) {
    list_t *list = list_new();
    int owner_a = 0, owner_b = 0;
    owned_t r1{nullptr, &owner_a}, r2{nullptr, &owner_b}, r3{nullptr, &owner_b};
    for (owned_t *r : {&r1, &r2, &r3}) {
        r->node = list_node_new(r);
        list_push_back(list, r->node);
    }
    // Pointer equality without a match_fn.
    EXPECT_EQ(list_find(list, &r2), r2.node);
    // &owner_b is no node's value, so nothing matches although r2 and r3 name it as owner.
    EXPECT_EQ(list_find(list, &owner_b), nullptr);

    list->match_fn = owner_match;
    EXPECT_EQ(list_find(list, &owner_b), r2.node);  // the one nearer the head
    EXPECT_EQ(g_seen_key, &owner_b);                // key first, value second
    // &r1 is a stored value, but the match function compares keys with owners only, so it is not
    // found.
    EXPECT_EQ(list_find(list, &r1), nullptr);
    // list_find_value compares pointers even with a match_fn.
    EXPECT_EQ(list_find_value(list, &r3), &r3);
    EXPECT_EQ(list_find_value(list, &owner_a), nullptr);
    list_destroy(list);
}

TEST(ListFindTest, DuplicateValuesFindHeadMost) {
    list_t *list = list_new();
    int v = 0;
    list_node_t *first = list_push_back(list, list_node_new(&v));
    list_push_back(list, list_node_new(&v));
    EXPECT_EQ(list_find(list, &v), first);
    list_destroy(list);
}

}  // namespace
