// Intrusive doubly linked lists with a sentinel header.
#include "qpos_list.h"

#include <cstring>

// Links caller-owned nodes into doubly linked lists whose header stands in for a node at both
// ends. Read as a node, &tail has a null succ and tailPred as its pred, while the header has head
// as succ and the null tail as pred. Inserting and unlinking therefore need no empty-list case,
// and a null succ or pred tells a sentinel from a real node. A header must pass through
// LIST_NewList, or be initialised the same way, before its first use.
void LIST_NewList(LIST_HEADER *list)
{
    if (!list)
        return;
    list->head = reinterpret_cast<LIST_NODE *>(&list->tail);
    list->tail = nullptr;
    list->tailPred = reinterpret_cast<LIST_NODE *>(list);
}

// Inserts n in front of x (x may be the end sentinel).
static void insert_before(LIST_NODE *x, LIST_NODE *n)
{
    n->succ = x;
    n->pred = x->pred;
    x->pred->succ = n;
    x->pred = n;
}

void LIST_AddHead(LIST_HEADER *list, LIST_NODE *node)
{
    if (!list || !node)
        return;
    insert_before(list->head, node);
}

void LIST_AddTail(LIST_HEADER *list, LIST_NODE *node)
{
    if (!list || !node)
        return;
    insert_before(reinterpret_cast<LIST_NODE *>(&list->tail), node);
}

void LIST_AddAfter(LIST_NODE *node, LIST_NODE *newNode)
{
    if (!node || !newNode || !node->succ)
        return;
    insert_before(node->succ, newNode);
}

LIST_NODE *LIST_AddBefore(LIST_NODE *node, LIST_NODE *newNode)
{
    if (!node || !newNode || !node->pred)
        return nullptr;
    insert_before(node, newNode);
    return node;
}

// Keeps descending priority with equals in arrival order: into 5, 3, 3 a new 4 goes before the
// first 3, a new 3 after the last.
void LIST_Enqueue(LIST_HEADER *list, LIST_NODE *node)
{
    if (!list || !node)
        return;
    LIST_NODE *x = list->head;
    while (x->succ && x->priority >= node->priority)
        x = x->succ;
    insert_before(x, node);
}

void LIST_Remove(LIST_NODE *node)
{
    if (!node || !node->succ || !node->pred)
        return;
    // The removed node keeps its own succ and pred, so they do not show whether it is still
    // listed.
    node->pred->succ = node->succ;
    node->succ->pred = node->pred;
}

LIST_NODE *LIST_RemHead(LIST_HEADER *list)
{
    LIST_NODE *n = LIST_HeadNode(list);
    if (n)
        LIST_Remove(n);
    return n;
}

LIST_NODE *LIST_RemTail(LIST_HEADER *list)
{
    LIST_NODE *n = LIST_TailNode(list);
    if (n)
        LIST_Remove(n);
    return n;
}

LIST_NODE *LIST_DeleteList(LIST_HEADER *list)
{
    return LIST_RemHead(list);
}

LIST_NODE *LIST_FindName(LIST_HEADER *list, const char *name)
{
    for (LIST_NODE *n = LIST_HeadNode(list); n; n = LIST_NextNode(n)) {
        if (!name ? !n->name : (n->name && strcmp(n->name, name) == 0))
            return n;
    }
    return nullptr;
}

LIST_NODE *LIST_HeadNode(LIST_HEADER *list)
{
    if (!list || !list->head->succ)
        return nullptr;
    return list->head;
}

LIST_NODE *LIST_TailNode(LIST_HEADER *list)
{
    if (!list || !list->tailPred->pred)
        return nullptr;
    return list->tailPred;
}

LIST_NODE *LIST_NextNode(LIST_NODE *node)
{
    // A successor without a succ is the end sentinel, so node was the last one.
    if (!node || !node->succ || !node->succ->succ)
        return nullptr;
    return node->succ;
}

LIST_NODE *LIST_PrevNode(LIST_NODE *node)
{
    if (!node || !node->pred || !node->pred->pred)
        return nullptr;
    return node->pred;
}
