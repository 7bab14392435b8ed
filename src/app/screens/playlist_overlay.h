#pragma once

#include "models/playlist.h"
#include "models/track.h"
#include "state/playback_controller.h"
#include "widgets/paged_list_view.h"

#include <QHash>
#include <QList>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace corvan {

class LibraryController;
class ModalLayer;
class PulseHighlight;

// The tracks of a playlist in the overlay: newest added first, each with its artwork, title, artist and
// a delete button.
class PlaylistOverlayList final : public PagedListView {
    Q_OBJECT

public:
    static constexpr int padding = 16;
    static constexpr int deleteSize = 36;

    explicit PlaylistOverlayList(QWidget* parent);

    void setRows(const QList<Track>& tracks, const std::optional<QString>& storagePath);
    const QList<Track>& tracks() const { return m_tracks; }
    // The current track of this playlist's queue, and whether it plays.
    void setCurrent(std::optional<qint64> trackId, bool playing);
    bool isRowCurrent(int index) const override;
    static QRect deleteButtonRect(const QRect& row);

    std::function<void(const Track& track)> onTap;
    std::function<void(const Track& track)> onDelete;

    void _tapRow(int index, const QPoint& position);

public:
    QString emptyText() const override;

protected:
    int measureRowHeight() const override;
    void paintRow(QPainter& painter, int index, const QRect& rect) override;
    void hoveredRowChanged(int previous, int current) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QList<Track> m_tracks;
    std::optional<QString> m_storagePath;
    std::optional<qint64> m_currentId;
    bool m_currentPlaying = false;
    PulseHighlight* m_pulse;
    std::optional<QPoint> m_pressPosition;
};

// The content of the playlist overlay: it follows the library and the playback state while open.
class PlaylistOverlay final : public QWidget {
    Q_OBJECT

public:
    PlaylistOverlay(LibraryController& library, PlaybackController* playback, Playlist playlist,
        ModalLayer& layer, QWidget* parent);
    ~PlaylistOverlay() override;

    // The playlist's tracks as shown: entries newest first, each matched to the library's track by id;
    // entries without such a track are left out.
    static QList<Track> _tracksOf(const Playlist& playlist, const QList<Track>& libraryTracks);

    PlaylistOverlayList* list() const { return m_list; }
    QString title() const;
    bool showsEmptyText() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void _onLibraryChanged();
    void _rebuild();
    void _updateCurrent();
    void _onTap(const Track& track);

    LibraryController& m_library;
    PlaybackController* m_playback;
    Playlist m_playlist;
    QList<Track> m_shownFrom;  // the library's records the rows were taken from
    QHash<qint64, qsizetype> m_positions;  // where the entries' tracks are in m_shownFrom (-1: absent)
    std::optional<QString> m_shownStoragePath;
    ModalLayer& m_layer;
    QLabel* m_title;
    QLabel* m_empty;
    PlaylistOverlayList* m_list;
};

// Opens the overlay of `playlist` as a bottom sheet over `anchor`'s overlay host. `playback` may be null
// (a build without audio output): rows then only show.
ModalLayer* showPlaylistOverlay(
    QWidget* anchor, LibraryController& library, PlaybackController* playback, const Playlist& playlist);

}  // namespace corvan
