#pragma once

#include <QList>
#include <QObject>
#include <QString>

namespace corvan {

// The tracks picked on the home screen. `selectedIds` keeps the order in which ids were added and never
// holds an id twice; selection mode is on exactly while it is not empty, except that `clear` also ends it.
struct TrackSelectionState {
    bool selectionMode = false;
    QList<qint64> selectedIds;

    friend bool operator==(const TrackSelectionState&, const TrackSelectionState&) = default;
};

QString describe(const TrackSelectionState& state);

class TrackSelectionController final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    const TrackSelectionState& state() const { return m_state; }

    void clear();
    // Selection mode on with only this track.
    void startSelection(qint64 trackId);
    // Adds the id when absent, removes it otherwise; selection mode follows whether any id is left.
    void toggle(qint64 trackId);
    // Replaces the set (duplicates dropped, first occurrence kept); selection mode follows.
    void setSelection(const QList<qint64>& ids);

Q_SIGNALS:
    void stateChanged(const corvan::TrackSelectionState& previous, const corvan::TrackSelectionState& next);

private:
    void setState(TrackSelectionState next);

    TrackSelectionState m_state;
};

// Insertion-ordered ids without repeats: the first occurrence of each id, in order.
QList<qint64> uniqueIds(const QList<qint64>& ids);

}  // namespace corvan
