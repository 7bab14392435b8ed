#include "models/track_view.h"

#include <algorithm>

namespace corvan {

bool TrackView::contains(const Track& track) const
{
    return std::find(begin(), end(), track) != end();
}

QList<Track> TrackView::toList() const
{
    if (!m_positions) {
        return m_records;
    }
    QList<Track> list;
    list.reserve(m_positions->size());
    for (const qsizetype position : *m_positions) {
        list.append(m_records.at(position));
    }
    return list;
}

bool TrackView::sharesDataWith(const TrackView& other) const
{
    if (size() != other.size() || m_records.constData() != other.m_records.constData()
        || m_records.size() != other.m_records.size()
        || m_positions.has_value() != other.m_positions.has_value()) {
        return false;
    }
    return !m_positions || m_positions->constData() == other.m_positions->constData();
}

bool operator==(const TrackView& a, const TrackView& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    if (a.sharesDataWith(b)) {
        return true;
    }
    // Views of the same records differ exactly where their positions do.
    if (a.m_records.constData() == b.m_records.constData() && a.m_records.size() == b.m_records.size()
        && a.m_positions && b.m_positions) {
        return *a.m_positions == *b.m_positions;
    }
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (!(a.at(i) == b.at(i))) {
            return false;
        }
    }
    return true;
}

}  // namespace corvan
