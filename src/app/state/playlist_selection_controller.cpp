#include "state/playlist_selection_controller.h"

#include <QStringList>

using namespace Qt::StringLiterals;

namespace corvan {

QString describe(const PlaylistSelectionState& state)
{
    QStringList ids;
    for (const qint64 id : state.selectedIds) {
        ids.append(QString::number(id));
    }
    return u"PlaylistSelectionState(mode=%1, ids=[%2])"_s.arg(
        state.selectionMode ? u"on"_s : u"off"_s, ids.join(u','));
}

void PlaylistSelectionController::setState(PlaylistSelectionState next)
{
    if (next == m_state) {
        return;
    }
    const PlaylistSelectionState previous = std::exchange(m_state, std::move(next));
    Q_EMIT stateChanged(previous, m_state);
}

void PlaylistSelectionController::clear()
{
    setState({});
}

void PlaylistSelectionController::startSelection(qint64 playlistId)
{
    setState({true, {playlistId}});
}

void PlaylistSelectionController::toggle(qint64 playlistId)
{
    QList<qint64> ids = m_state.selectedIds;
    if (!ids.removeOne(playlistId)) {
        ids.append(playlistId);
    }
    const bool mode = !ids.isEmpty();
    setState({mode, std::move(ids)});
}

}  // namespace corvan
