#pragma once

#include "models/track.h"

#include <QList>

#include <initializer_list>
#include <iterator>
#include <optional>

namespace corvan {

// An ordered selection of tracks seen through a list of records that it shares (a library state's
// list): all of them, or the ones at given positions. Copying a view, and comparing views of the same
// records, costs next to nothing; the records are never copied, so a large search result or the whole
// library changes hands without work on the event loop.
class TrackView {
public:
    TrackView() = default;
    // All the records, in their order; implicit, as a list of records is a view of all of them.
    TrackView(QList<Track> records) : m_records(std::move(records)) { }
    TrackView(std::initializer_list<Track> records) : m_records(records) { }
    // The records at `positions` (each within `records`), in that order.
    TrackView(QList<Track> records, QList<qsizetype> positions)
        : m_records(std::move(records)),
          m_positions(std::move(positions))
    {
    }

    qsizetype size() const { return m_positions ? m_positions->size() : m_records.size(); }
    bool isEmpty() const { return size() == 0; }
    const Track& at(qsizetype index) const
    {
        return m_positions ? m_records.at(m_positions->at(index)) : m_records.at(index);
    }
    const Track& first() const { return at(0); }
    const Track& constFirst() const { return at(0); }
    bool contains(const Track& track) const;
    QList<Track> toList() const;
    // The records seen through this view (all of them, not only the ones it shows).
    const QList<Track>& records() const { return m_records; }

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Track;
        using difference_type = qsizetype;
        using pointer = const Track*;
        using reference = const Track&;

        const_iterator() = default;
        const_iterator(const TrackView* view, qsizetype index) : m_view(view), m_index(index) { }
        reference operator*() const { return m_view->at(m_index); }
        pointer operator->() const { return &m_view->at(m_index); }
        const_iterator& operator++()
        {
            ++m_index;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before = *this;
            ++m_index;
            return before;
        }
        friend bool operator==(const const_iterator&, const const_iterator&) = default;

    private:
        const TrackView* m_view = nullptr;
        qsizetype m_index = 0;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    // Whether both show the same records at the same positions, known without looking at a record.
    bool sharesDataWith(const TrackView& other) const;
    // The same tracks in the same order.
    friend bool operator==(const TrackView& a, const TrackView& b);

private:
    QList<Track> m_records;
    std::optional<QList<qsizetype>> m_positions;  // nothing: all records
};

}  // namespace corvan
