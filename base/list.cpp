// CList: pointer list with 24-byte nodes from non-paged pool.
#include "base/list.h"

#include <cassert>

#include "nt/ke.h"

CList::CList() : m_pHead(NULL), m_pTail(NULL), m_lCount(0) {}

// Removes nodes from the head until the list is empty; only the nodes are freed, never the data
// pointers they hold.
CList::~CList() {
    while (m_pHead) RemoveAt(m_pHead);
}

// Links a new node in front of `before` (NULL: at the end).
POSITION CList::Link(CListNode* before, PVOID data) {
    // If allocation fails, NULL is returned and the list is left unchanged.
    CListNode* node = new (NonPagedPoolNx, kListNodeTag) CListNode;
    if (node == NULL) return NULL;
    node->pData = data;
    node->pNext = before;
    // When appending, the current tail becomes the predecessor; on an empty list both neighbours
    // are NULL, so the node becomes both head and tail.
    node->pPrev = before ? before->pPrev : m_pTail;
    if (node->pPrev) {
        node->pPrev->pNext = node;
    } else {
        m_pHead = node;
    }
    if (before) {
        before->pPrev = node;
    } else {
        m_pTail = node;
    }
    InterlockedIncrement(&m_lCount);
    return node;
}

POSITION CList::AddHead(PVOID data) { return Link(m_pHead, data); }

POSITION CList::AddTail(PVOID data) { return Link(NULL, data); }

// A NULL `pos` inserts at the head, unlike Link, where NULL means the end.
POSITION CList::InsertBefore(POSITION pos, PVOID data) {
    assert(pos == NULL || Contains(pos));
    return Link(pos ? pos : m_pHead, data);
}

// Walks `index` nodes from the head, so the cost grows with the index; indexes outside 0..count-1
// return FALSE.
BOOLEAN CList::GetAt(LONG index, PVOID* out) const {
    if (out == NULL || index < 0 || index >= m_lCount) return FALSE;
    CListNode* node = m_pHead;
    for (LONG i = 0; i < index && node; ++i) node = node->pNext;
    if (node == NULL) return FALSE;
    *out = node->pData;
    return TRUE;
}

// Hands back the data at `pos` and advances `pos`; it returns FALSE once `pos` runs off the tail
// as NULL.
BOOLEAN CList::GetNext(POSITION& pos, PVOID* out) const {
    if (pos == NULL || out == NULL) return FALSE;
    *out = pos->pData;
    pos = pos->pNext;
    return TRUE;
}

// On an empty list, `*out` is set to NULL and the result is FALSE.
BOOLEAN CList::GetHead(PVOID* out) const {
    if (out == NULL) return FALSE;
    *out = m_pHead ? m_pHead->pData : NULL;
    return m_pHead != NULL;
}

BOOLEAN CList::GetTail(PVOID* out) const {
    if (out == NULL) return FALSE;
    *out = m_pTail ? m_pTail->pData : NULL;
    return m_pTail != NULL;
}

BOOLEAN CList::RemoveHead(PVOID* out) {
    if (out == NULL || m_pHead == NULL) return FALSE;
    *out = m_pHead->pData;
    RemoveAt(m_pHead);
    return TRUE;
}

// The assert scans the whole list.
VOID CList::RemoveAt(POSITION pos) {
    if (pos == NULL) return;
    assert(Contains(pos) && "RemoveAt of a position of another list");
    if (pos->pPrev) {
        pos->pPrev->pNext = pos->pNext;
    } else {
        m_pHead = pos->pNext;
    }
    if (pos->pNext) {
        pos->pNext->pPrev = pos->pPrev;
    } else {
        m_pTail = pos->pPrev;
    }
    delete pos;
    InterlockedDecrement(&m_lCount);
}

bool CList::Contains(POSITION pos) const {
    for (CListNode* node = m_pHead; node; node = node->pNext)
        if (node == pos) return true;
    return false;
}
