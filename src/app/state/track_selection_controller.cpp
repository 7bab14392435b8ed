#include "state/track_selection_controller.h"

#include <QSet>
#include <QStringList>

using namespace Qt::StringLiterals;

namespace corvan {

QList<qint64> uniqueIds(const QList<qint64>& ids)
{
    QList<qint64> result;
    result.reserve(ids.size());
    QSet<qint64> seen;
    seen.reserve(ids.size());
    for (const qint64 id : ids) {
        if (!seen.contains(id)) {
            seen.insert(id);
            result.append(id);
        }
    }
    return result;
}

QString describe(const TrackSelectionState& state)
{
    QStringList ids;
    for (const qint64 id : state.selectedIds) {
        ids.append(QString::number(id));
    }
    return u"TrackSelectionState(mode=%1, ids=[%2])"_s.arg(
        state.selectionMode ? u"on"_s : u"off"_s, ids.join(u','));
}

void TrackSelectionController::setState(TrackSelectionState next)
{
    if (next == m_state) {
        return;
    }
    const TrackSelectionState previous = std::exchange(m_state, std::move(next));
    Q_EMIT stateChanged(previous, m_state);
}

void TrackSelectionController::clear()
{
    setState({});
}

void TrackSelectionController::startSelection(qint64 trackId)
{
    setState({true, {trackId}});
}

void TrackSelectionController::toggle(qint64 trackId)
{
    QList<qint64> ids = m_state.selectedIds;
    if (!ids.removeOne(trackId)) {
        ids.append(trackId);
    }
    const bool mode = !ids.isEmpty();
    setState({mode, std::move(ids)});
}

void TrackSelectionController::setSelection(const QList<qint64>& ids)
{
    QList<qint64> unique = uniqueIds(ids);
    const bool mode = !unique.isEmpty();
    setState({mode, std::move(unique)});
}

}  // namespace corvan
