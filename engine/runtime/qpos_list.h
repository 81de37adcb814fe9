// Intrusive doubly linked lists with a sentinel header.
//
// A listed record begins with a LIST_NODE (or, when it needs neither name nor
// priority, with just the two links succ/pred).  The header doubles as the
// start sentinel (head, tail) and the end sentinel (tail, tailPred).  Lists
// never allocate; every operation ignores null arguments.
#pragma once

#include <cstdint>

typedef struct LIST_NODE {
    struct LIST_NODE *succ;   // next node; the header's tail field after the last
    struct LIST_NODE *pred;   // previous node; the header itself before the first
    const char *name;         // optional, used by LIST_FindName
    int32_t priority;         // used by LIST_Enqueue
} LIST_NODE;

typedef struct LIST_HEADER {
    LIST_NODE *head;          // first node; &tail when empty
    LIST_NODE *tail;          // always null
    LIST_NODE *tailPred;      // last node; the header itself when empty
} LIST_HEADER;

void LIST_NewList(LIST_HEADER *list);
void LIST_AddHead(LIST_HEADER *list, LIST_NODE *node);
void LIST_AddTail(LIST_HEADER *list, LIST_NODE *node);
void LIST_AddAfter(LIST_NODE *node, LIST_NODE *newNode);
LIST_NODE *LIST_AddBefore(LIST_NODE *node, LIST_NODE *newNode);
void LIST_Enqueue(LIST_HEADER *list, LIST_NODE *node);
void LIST_Remove(LIST_NODE *node);
LIST_NODE *LIST_RemHead(LIST_HEADER *list);
LIST_NODE *LIST_RemTail(LIST_HEADER *list);
LIST_NODE *LIST_DeleteList(LIST_HEADER *list);   // unlinks the first node only
LIST_NODE *LIST_FindName(LIST_HEADER *list, const char *name);
LIST_NODE *LIST_HeadNode(LIST_HEADER *list);
LIST_NODE *LIST_TailNode(LIST_HEADER *list);
LIST_NODE *LIST_NextNode(LIST_NODE *node);
LIST_NODE *LIST_PrevNode(LIST_NODE *node);
