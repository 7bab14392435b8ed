#pragma once

#include "models/playlist.h"
#include "models/track.h"
#include "models/track_view.h"
#include "screens/home_sync.h"

#include <QList>
#include <QTimer>
#include <QWidget>

class QKeyEvent;
class QLineEdit;
class QToolButton;

namespace corvan {

class LibraryController;
class ModalLayer;
class PlaybackController;
class PlayerCard;
class PlaylistListPaged;
class PlaylistSelectionController;
class Router;
class ScanIndicator;
class SearchQuery;
class SearchResultsController;
class SelectionBar;
class SettingsDrawer;
class StorageController;
class TrackListPaged;
class TrackSelectionController;

// The state holders the home screen reads and calls. `playback` is null in a build without an audio
// player: the player card then stays empty and nothing plays.
struct HomeScreenHolders {
    StorageController& storage;
    LibraryController& library;
    PlaybackController* playback;
    SearchQuery& searchQuery;
    SearchResultsController& searchResults;
    TrackSelectionController& trackSelection;
    PlaylistSelectionController& playlistSelection;
    Router& router;
};

// The keys the home screen knows, by their physical position on the keyboard.
enum class PhysicalKey { other, r, f, j, k, h, l, space, escape, up, down, left, right };
// The physical key of a key event: from the platform's scan code where the platform gives one (so that
// Control+R means the key where R is on a US layout, whatever the layout), else from the key code.
PhysicalKey physicalKeyOf(const QKeyEvent& event);

// The main screen of a selected storage: the search bar with the menu button, a selection bar while
// tracks or playlists are selected, the track and playlist columns side by side, and the player card;
// the settings drawer slides in from the left. The screen owns the keyboard model: typing starts a
// search, Escape leaves the field, Space plays or pauses, Control (Command) with R, F, J/K (or the
// arrows) and H/L moves through and between the columns.
class HomeScreen final : public QWidget {
    Q_OBJECT

public:
    enum class Column { tracks, playlists };
    static constexpr int resultsWaitMs = 250;

    HomeScreen(HomeScreenHolders holders, QWidget* parent = nullptr);
    ~HomeScreen() override;

    // The account and sync state shown in the drawer and used by the row markers. Until the sync holders
    // exist this is the initial value: signed out, sync disabled.
    void setAccountSync(const AccountSyncSnapshot& snapshot);
    const AccountSyncSnapshot& accountSync() const { return m_accountSync; }

    SettingsDrawer* settingsDrawer() const { return m_drawer; }
    QLineEdit* searchField() const { return m_search; }
    TrackListPaged* trackList() const { return m_trackList; }
    PlaylistListPaged* playlistList() const { return m_playlistList; }
    PlayerCard* playerCard() const { return m_playerCard; }

    Column activeColumn() const { return m_activeColumn; }
    int focusedTrackIndex() const { return m_focusedTrack; }
    int focusedPlaylistIndex() const { return m_focusedPlaylist; }
    const TrackView& currentTracks() const { return m_currentTracks; }
    const QList<Playlist>& currentPlaylists() const { return m_currentPlaylists; }

    // −1 when n < 1, else i clamped to 0 to n − 1.
    static int _clampIndex(int index, int count);
    // The keyboard model; true when the key was used.
    bool _handleKeyEvent(QKeyEvent* event);
    void _moveFocus(int step);
    void _switchColumn(Column column);
    void _playFocusedTrack();

    // Selection bar actions.
    void _confirmDeleteTracks();
    void _showAddToPlaylistSheet();
    void _renameSelectedPlaylist();
    void _deleteSelectedPlaylists();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void _buildLists();
    void _applyFocus();
    void _onStorageChanged();
    void _onSearchEdited(const QString& text);
    void _clearSearch();
    void _removeSearchFocus();
    void _updateSelectionBar();
    void _updateSyncContext();
    void _retranslate();
    void _addSelectedToNewPlaylist();
    void _playTrack(const Track& track);
    void _togglePlayPause();

    HomeScreenHolders m_holders;
    AccountSyncSnapshot m_accountSync;

    int m_focusedTrack = 0;
    int m_focusedPlaylist = 0;
    Column m_activeColumn = Column::tracks;
    TrackView m_currentTracks;
    QList<Playlist> m_currentPlaylists;
    // From the first letter typed until the first results arrive the lists stay as they were, so they do
    // not flash empty; at most for resultsWaitMs (a search that matches nothing publishes no change).
    bool m_awaitingResults = false;
    QTimer m_resultsWait;

    QToolButton* m_menuButton;
    QLineEdit* m_search;
    QAction* m_clearAction;
    ScanIndicator* m_scanIndicator;
    SelectionBar* m_selectionBar;
    TrackListPaged* m_trackList;
    PlaylistListPaged* m_playlistList;
    PlayerCard* m_playerCard;
    SettingsDrawer* m_drawer;
};

}  // namespace corvan
