#pragma once
// A list of memo records that shares them: the index owns one copy of each record, and every list made
// from it (sorted lists, day groups, "All", a window's current items) holds references to those copies.
// Copying a list or taking records from one list into another never copies a record. A record is never
// changed in place: a change makes a new record, so a list taken earlier keeps what it showed.

#include "foundation/Item.h"

#include <QList>

#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>

using ItemRef = std::shared_ptr<const Item>;

class ItemList {
public:
    // Reads as a list of records.
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = Item;
        using difference_type = qsizetype;
        using pointer = const Item*;
        using reference = const Item&;

        const_iterator() = default;
        explicit const_iterator(QList<ItemRef>::const_iterator at) : at_(at) {}
        const Item& operator*() const { return **at_; }
        const Item* operator->() const { return at_->get(); }
        const Item& operator[](qsizetype n) const { return *at_[n]; }
        const ItemRef& ref() const { return *at_; }
        const_iterator& operator++() { return ++at_, *this; }
        const_iterator operator++(int) { return const_iterator(at_++); }
        const_iterator& operator--() { return --at_, *this; }
        const_iterator operator--(int) { return const_iterator(at_--); }
        const_iterator& operator+=(qsizetype n) { return at_ += n, *this; }
        const_iterator& operator-=(qsizetype n) { return at_ -= n, *this; }
        const_iterator operator+(qsizetype n) const { return const_iterator(at_ + n); }
        const_iterator operator-(qsizetype n) const { return const_iterator(at_ - n); }
        qsizetype operator-(const const_iterator& other) const { return at_ - other.at_; }
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }
        bool operator!=(const const_iterator& other) const { return at_ != other.at_; }
        bool operator<(const const_iterator& other) const { return at_ < other.at_; }
        bool operator>(const const_iterator& other) const { return at_ > other.at_; }
        bool operator<=(const const_iterator& other) const { return at_ <= other.at_; }
        bool operator>=(const const_iterator& other) const { return at_ >= other.at_; }

    private:
        QList<ItemRef>::const_iterator at_;
    };
    using iterator = const_iterator;
    using value_type = Item;
    using size_type = qsizetype;

    ItemList() = default;
    // Each record copied once into a shared record.
    ItemList(const QList<Item>& items);
    ItemList(std::initializer_list<Item> items);
    explicit ItemList(QList<ItemRef> refs) : refs_(std::move(refs)) {}

    // A copy of every record, for callers that want records of their own.
    QList<Item> toList() const;
    operator QList<Item>() const { return toList(); }

    qsizetype size() const { return refs_.size(); }
    qsizetype count() const { return refs_.size(); }
    qsizetype length() const { return refs_.size(); }
    bool isEmpty() const { return refs_.isEmpty(); }
    bool empty() const { return refs_.isEmpty(); }
    const Item& operator[](qsizetype i) const { return *refs_[i]; }
    const Item& at(qsizetype i) const { return *refs_[i]; }
    const Item& first() const { return *refs_.first(); }
    const Item& last() const { return *refs_.last(); }
    const Item& constFirst() const { return *refs_.first(); }
    const Item& constLast() const { return *refs_.last(); }
    const Item& front() const { return *refs_.first(); }
    const Item& back() const { return *refs_.last(); }
    const ItemRef& ref(qsizetype i) const { return refs_[i]; }
    const QList<ItemRef>& refs() const { return refs_; }
    QList<ItemRef>& refs() { return writable(); }

    const_iterator begin() const { return const_iterator(refs_.cbegin()); }
    const_iterator end() const { return const_iterator(refs_.cend()); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    const_iterator constBegin() const { return begin(); }
    const_iterator constEnd() const { return end(); }

    void reserve(qsizetype n) { writable().reserve(n); }
    void clear() { writable().clear(); }
    void append(const ItemRef& ref) { writable().append(ref); }
    void append(ItemRef&& ref) { writable().append(std::move(ref)); }
    void append(const Item& item) { writable().append(std::make_shared<const Item>(item)); }
    void append(Item&& item) { writable().append(std::make_shared<const Item>(std::move(item))); }
    void append(const ItemList& other) { writable().append(other.refs_); }
    void push_back(const Item& item) { append(item); }
    ItemList& operator<<(const Item& item) { return append(item), *this; }
    ItemList& operator<<(const ItemRef& ref) { return append(ref), *this; }
    ItemList& operator+=(const ItemList& other) { return append(other), *this; }
    void removeAt(qsizetype i) { writable().removeAt(i); }
    template <typename Test> qsizetype removeIf(Test test) {
        return writable().removeIf([&test](const ItemRef& ref) { return test(*ref); });
    }
    // Puts the record in place of every one with the same id; false when there is none.
    bool replaceID(const Item& item);
    ItemList mid(qsizetype pos, qsizetype length = -1) const { return ItemList(refs_.mid(pos, length)); }

    // Every record equal, in the same order (shared records compare at once).
    bool operator==(const ItemList& other) const;
    bool operator!=(const ItemList& other) const { return !(*this == other); }

private:
    // The list, about to be changed. Qt writes a list in place when a relaxed look at its share count says
    // no one else holds it; a copy let go on another thread just before released its reads with that count,
    // and this acquire load of it orders them before the writes that follow.
    QList<ItemRef>& writable() {
        // A QList is its one data pointer, so a pointer to the list is a pointer to that member.
        static_assert(std::is_standard_layout_v<QList<ItemRef>> &&
                      sizeof(QList<ItemRef>) == sizeof(QArrayDataPointer<ItemRef>));
        if (auto* data = reinterpret_cast<QArrayDataPointer<ItemRef>*>(&refs_)->d_ptr())
            (void)data->ref_.loadAcquire();
        return refs_;
    }

    QList<ItemRef> refs_;
};
