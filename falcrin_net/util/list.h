// Locked doubly linked list of item pointers.
//
// A list holds pointers to items of one type T. It is told at creation how to destroy an item
// (`list_clear`, `list_destroy`), or is given no callback and then never frees items.
//
// Every mutating operation (push, insert, pop, remove, clear, concatenate) holds the list's own
// recursive lock. `list_size`, `list_peekFront` and walks take no lock: callers walk a list by
// following `head` and `next` themselves, and when a list is shared between threads its owner
// holds the list's lock around such a walk.
//
//     List<Row>* rows = list_create(&tableRow_destroy);
//     list_pushBack(rows, row);
//     for (ListNode<Row>* n = rows->head; n != nullptr; n = n->next) use(n->item);
//     list_destroy(rows);
//
// Results: 0 on success, -1 on failure unless stated. A null list logs "NULL object parameter"
// (module "sk_util") and fails.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "falcrin_net/log/log_client.h"
#include "falcrin_net/log/util_log.h"
#include "falcrin_net/util/dlink_internal.h"
#include "portability/pt_thread.h"

// --- Constants and types
inline constexpr int kListOk = 0;
inline constexpr int kListError = -1;

template <class T>
using ListItemDestroy = void (*)(T*);

template <class T>
struct ListNode {
    T* item = nullptr;
    ListNode* previous = nullptr;
    ListNode* next = nullptr;
};

template <class T>
struct List {
    explicit List(ListItemDestroy<T> destroy) : destroy(destroy) {}
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    // Frees remaining nodes; items are destroyed only by list_clear / list_destroy.
    ~List() {
        for (ListNode<T>* n = head; n != nullptr;) {
            ListNode<T>* next = n->next;
            delete n;
            n = next;
        }
    }

    ListNode<T>* head = nullptr;
    ListNode<T>* tail = nullptr;
    uint32_t count = 0;
    ListItemDestroy<T> destroy;
    sk::pt::Mutex lock{sk::pt::Mutex::Kind::kRecursive};
};

// A destroy callback for items made with `new`.
template <class T>
void list_deleteItem(T* item) {
    delete item;
}

namespace sk::list_detail {

void log_null(const char* op);
void log_lock_failure(const char* op, int err);
void log_unlock_failure(const char* op, int err);
void log_alloc_failure(const char* op);

// Holds a list's lock for one operation. `ok()` is false when the lock could not be taken;
// `release()` gives the operation's result: an unlock failure fails the operation although its
// change was made. The lock analysis takes the lock as held from construction on: every caller
// checks ok() first.
template <class T>
class SCOPED_CAPABILITY Locked {
  public:
    Locked(List<T>* list, const char* op) ACQUIRE(list->lock) NO_THREAD_SAFETY_ANALYSIS
        : list_(list),
          op_(op) {
        const int err = list_->lock.lock_checked();
        if (err != 0) {
            log_lock_failure(op_, err);
            list_ = nullptr;
        }
    }
    ~Locked() RELEASE() { release(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    bool ok() const { return list_ != nullptr; }

    int release() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if (list_ == nullptr) return kListError;
        const int err = list_->lock.unlock_checked();
        list_ = nullptr;
        if (err != 0) {
            log_unlock_failure(op_, err);
            return kListError;
        }
        return kListOk;
    }

  private:
    List<T>* list_;
    const char* op_;
};

template <class T>
ListNode<T>* new_node(T* item, const char* op) {
    auto* node = new (std::nothrow) ListNode<T>;
    if (node == nullptr) {
        log_alloc_failure(op);
        return nullptr;
    }
    node->item = item;
    return node;
}

// Where a new node goes: before a given node (the tail when null), or at the head as it is once the
// list's lock is held.
enum class Place { kBefore, kFront };

template <class T>
int insert_before(List<T>* list, T* item, ListNode<T>* before, const char* op,
                  Place place = Place::kBefore) {
    if (list == nullptr) {
        log_null(op);
        return kListError;
    }
    Locked<T> locked(list, op);
    if (!locked.ok()) return kListError;
    // The head is read under the lock: read before it, another thread's pop could free it.
    if (place == Place::kFront) before = list->head;
    ListNode<T>* node = new_node(item, op);
    if (node == nullptr) return kListError;
    sk::dlink::link_before(list, node, before);
    ++list->count;
    return locked.release();
}

}  // namespace sk::list_detail

// --- Life cycle
// A new empty list, or null when memory cannot be had. `destroy` may be null: the list then never
// frees its items.
template <class T>
List<T>* list_create(ListItemDestroy<T> destroy) {
    auto* list = new (std::nothrow) List<T>(destroy);
    if (list == nullptr) sk::list_detail::log_alloc_failure("list_create");
    return list;
}

// Destroys every item (when the list has a destroy callback), frees every node, leaves the list
// empty.
template <class T>
int list_clear(List<T>* list) {
    if (list == nullptr) {
        sk::list_detail::log_null("list_clear");
        return kListError;
    }
    sk::list_detail::Locked<T> locked(list, "list_clear");
    if (!locked.ok()) return kListError;
    ListNode<T>* n = list->head;
    list->head = nullptr;
    list->tail = nullptr;
    list->count = 0;
    // The detached items are destroyed after the lock is released: a destroy callback takes the
    // locks of the items' owner (a table row's release takes its table's lock), and a table takes
    // its own lock first and a result list's lock second (table_selectWhere).
    const int rc = locked.release();
    while (n != nullptr) {
        std::unique_ptr<ListNode<T>> node(n);
        n = n->next;
        if (list->destroy != nullptr) list->destroy(node->item);
    }
    return rc;
}

// list_clear, then frees the list. The list is freed even when clearing reports a failure.
template <class T>
int list_destroy(List<T>* list) {
    if (list == nullptr) {
        sk::list_detail::log_null("list_destroy");
        return kListError;
    }
    const int rc = list_clear(list);
    delete list;
    return rc;
}

// --- Adding
template <class T>
int list_pushFront(List<T>* list, std::type_identity_t<T>* item) {
    return sk::list_detail::insert_before<T>(list, item, nullptr, "list_pushFront",
                                             sk::list_detail::Place::kFront);
}

template <class T>
int list_pushBack(List<T>* list, std::type_identity_t<T>* item) {
    return sk::list_detail::insert_before<T>(list, item, nullptr, "list_pushBack");
}

// Adds `item` just before `node`, or at the tail when `node` is null.
// REQUIRES: `node` is null or a node of `list`.
template <class T>
int list_insert(List<T>* list, std::type_identity_t<T>* item,
                std::type_identity_t<ListNode<T>>* node) {
    return sk::list_detail::insert_before(list, item, node, "list_insert");
}

// Appends the nodes of `source` at the tail of `destination`, in their order, and destroys the
// (then empty) source. Null, and nothing changes, when either list is missing, when they have
// different destroy callbacks, or when both are the same list. Otherwise the result is
// `destination`, and `source` is gone even when it was empty. A failed unlock also gives null,
// after the move, and leaves the empty source to the caller.
template <class T>
List<T>* list_cat(List<T>* destination, std::type_identity_t<List<T>>* source) {
    if (destination == nullptr || source == nullptr) {
        sk::list_detail::log_null("list_cat");
        return nullptr;
    }
    if (destination == source || destination->destroy != source->destroy) return nullptr;
    {
        sk::list_detail::Locked<T> locked(destination, "list_cat");
        if (!locked.ok()) return nullptr;
        if (source->head != nullptr) {
            source->head->previous = destination->tail;
            if (destination->tail != nullptr) {
                destination->tail->next = source->head;
            } else {
                destination->head = source->head;
            }
            destination->tail = source->tail;
            destination->count += source->count;
            source->head = nullptr;
            source->tail = nullptr;
            source->count = 0;
        }
        // The nodes have moved; the caller still owns the (now empty) source.
        if (locked.release() != kListOk) return nullptr;
    }
    delete source;
    return destination;
}

// --- Taking out
// Unlinks the head node and gives its item to the caller (the item is not destroyed). Null when
// the list is empty or missing, or on a lock failure.
template <class T>
T* list_popFront(List<T>* list) {
    if (list == nullptr) {
        sk::list_detail::log_null("list_popFront");
        return nullptr;
    }
    sk::list_detail::Locked<T> locked(list, "list_popFront");
    if (!locked.ok()) return nullptr;
    std::unique_ptr<ListNode<T>> node(list->head);
    if (node == nullptr) return nullptr;
    sk::dlink::unlink(list, node.get());
    --list->count;
    T* item = node->item;
    if (locked.release() != kListOk) return nullptr;
    return item;
}

// Removes the first node holding this very pointer (identity, not content); -1 when none does.
// The item is not destroyed.
template <class T>
int list_remove(List<T>* list, const std::type_identity_t<T>* item) {
    if (list == nullptr) {
        sk::list_detail::log_null("list_remove");
        return kListError;
    }
    sk::list_detail::Locked<T> locked(list, "list_remove");
    if (!locked.ok()) return kListError;
    for (ListNode<T>* n = list->head; n != nullptr; n = n->next) {
        if (n->item == item) {
            sk::dlink::unlink(list, n);
            --list->count;
            delete n;
            return locked.release();
        }
    }
    return kListError;
}

// Unlinks and frees `node`; its item is not destroyed. REQUIRES: `node` is a node of `list`.
template <class T>
int list_removeNode(List<T>* list, std::type_identity_t<ListNode<T>>* node) {
    if (list == nullptr || node == nullptr) {
        sk::list_detail::log_null("list_removeNode");
        return kListError;
    }
    sk::list_detail::Locked<T> locked(list, "list_removeNode");
    if (!locked.ok()) return kListError;
    sk::dlink::unlink(list, node);
    --list->count;
    delete node;
    return locked.release();
}

// --- Queries (unlocked)
template <class T>
T* list_peekFront(const List<T>* list) {
    if (list == nullptr) {
        sk::list_detail::log_null("list_peekFront");
        return nullptr;
    }
    return list->head != nullptr ? list->head->item : nullptr;
}

// The node count; 0 for a null list.
template <class T>
uint32_t list_size(const List<T>* list) {
    if (list == nullptr) {
        sk::list_detail::log_null("list_size");
        return 0;
    }
    return list->count;
}
