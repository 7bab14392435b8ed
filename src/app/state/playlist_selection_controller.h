#pragma once

#include <QList>
#include <QObject>
#include <QString>

namespace corvan {

// The playlists picked on the home screen; the same rules as the track selection.
struct PlaylistSelectionState {
    bool selectionMode = false;
    QList<qint64> selectedIds;  // insertion-ordered, no repeats

    friend bool operator==(const PlaylistSelectionState&, const PlaylistSelectionState&) = default;
};

QString describe(const PlaylistSelectionState& state);

class PlaylistSelectionController final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    const PlaylistSelectionState& state() const { return m_state; }

    void clear();
    void startSelection(qint64 playlistId);
    void toggle(qint64 playlistId);

Q_SIGNALS:
    void stateChanged(
        const corvan::PlaylistSelectionState& previous, const corvan::PlaylistSelectionState& next);

private:
    void setState(PlaylistSelectionState next);

    PlaylistSelectionState m_state;
};

}  // namespace corvan
