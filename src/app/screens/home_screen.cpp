/*
 * Builds the home screen, connects it to the state holders and keeps the two columns in step with
 * them. Changes in a holder arrive as stateChanged signals; those of the library, the query and
 * the results lead to _buildLists, which picks the full lists or the search results, hands them to
 * the columns and lets _applyFocus mark the focused row. User actions travel the other way, from
 * the field, the rows and the player card to the holders. The key handling in home_keyboard.cpp
 * moves the same focus indexes and active column through _moveFocus and _switchColumn.
 */
#include "screens/home_screen.h"

#include "core/async.h"
#include "l10n/app_localizations.h"
#include "routes.h"
#include "screens/playlist_list_paged.h"
#include "screens/playlist_overlay.h"
#include "screens/settings_drawer.h"
#include "screens/track_list_paged.h"
#include "state/library_controller.h"
#include "state/playback_controller.h"
#include "state/playlist_selection_controller.h"
#include "state/search_query_provider.h"
#include "state/search_results_provider.h"
#include "state/storage_controller.h"
#include "state/track_selection_controller.h"
#include "theme/app_theme.h"
#include "widgets/icons.h"
#include "widgets/modal_layer.h"
#include "widgets/player_card.h"
#include "widgets/scan_indicator.h"
#include "widgets/selection_bar.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

constexpr int kMargin = 16;
constexpr int kColumnGap = 12;

}  // namespace

// The widgets are created before anything is connected to them, and the current state is pushed by
// hand at the end, because a signal tells only of later changes. Child widgets get this screen as
// parent, so Qt deletes them with it.
HomeScreen::HomeScreen(HomeScreenHolders holders, QWidget* parent) : QWidget(parent), m_holders(holders)
{
    setObjectName(u"homeScreen"_s);
    markAsOverlayHost(this);
    // The screen itself holds the focus when shown, so that keys reach it and no control looks focused.
    setFocusPolicy(Qt::ClickFocus);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kMargin, 12, kMargin, kMargin);
    layout->setSpacing(0);

    // Search bar: menu button, then the field with a search icon and, while it holds text, a clear button.
    auto* searchBar = new QHBoxLayout();
    searchBar->setSpacing(10);
    m_menuButton = new QToolButton(this);
    m_menuButton->setObjectName(u"menuButton"_s);
    m_menuButton->setIcon(icons::icon(u"menu"_s, QColor(theme::icon)));
    m_menuButton->setIconSize(QSize(24, 24));
    m_menuButton->setFixedSize(44, 44);
    // A click on the button leaves the keyboard focus where it was, on the screen or in the search
    // field.
    m_menuButton->setFocusPolicy(Qt::NoFocus);
    m_menuButton->setCursor(Qt::PointingHandCursor);
    searchBar->addWidget(m_menuButton);
    m_search = new QLineEdit(this);
    m_search->setObjectName(u"searchField"_s);
    m_search->setFixedHeight(44);
    // Tab does not stop at the field; it gets the focus from a click or from setFocus in the key
    // handling.
    m_search->setFocusPolicy(Qt::ClickFocus);
    m_search->addAction(icons::icon(u"search"_s, QColor(theme::mutedText)), QLineEdit::LeadingPosition);
    m_clearAction
        = m_search->addAction(icons::icon(u"clear"_s, QColor(theme::mutedText)), QLineEdit::TrailingPosition);
    m_clearAction->setObjectName(u"clearSearch"_s);
    m_clearAction->setVisible(false);
    m_search->setStyleSheet(u"QLineEdit#searchField { background: #121825; border: 1px solid #2A3444;"
                            " border-radius: 14px; padding: 0 8px; }"
                            " QLineEdit#searchField:focus { border-color: #7FD1AE; }"_s);
    searchBar->addWidget(m_search, 1);
    layout->addLayout(searchBar);

    // The scan line sits in the gap under the search bar, so it moves nothing when it shows.
    layout->addSpacing(6);
    m_scanIndicator = new ScanIndicator(this);
    layout->addWidget(m_scanIndicator);
    layout->addSpacing(6);

    m_selectionBar = new SelectionBar(this);
    m_selectionBar->hide();
    layout->addWidget(m_selectionBar);

    auto* columns = new QHBoxLayout();
    columns->setSpacing(kColumnGap);
    m_trackList = new TrackListPaged(m_holders.trackSelection, m_holders.playlistSelection, this);
    m_playlistList = new PlaylistListPaged(m_holders.playlistSelection, m_holders.trackSelection, this);
    columns->addWidget(m_trackList, 1);
    columns->addWidget(m_playlistList, 1);
    // The columns have equal stretch and share the width, and their row is the one stretching item
    // of the outer layout, so it takes the height that the other rows leave.
    layout->addLayout(columns, 1);
    layout->addSpacing(12);

    m_playerCard = new PlayerCard(this);
    layout->addWidget(m_playerCard);

    m_drawer = new SettingsDrawer(m_holders.storage, this);
    m_drawer->onAccountAndSync = [this] { m_holders.router.push(routes::sync); };
    m_drawer->onStorage = [this] { m_holders.router.go(routes::storageManage); };
    connect(m_menuButton, &QToolButton::clicked, m_drawer, &SettingsDrawer::open);

    // Search field.
    connect(m_search, &QLineEdit::textEdited, this, &HomeScreen::_onSearchEdited);
    connect(m_clearAction, &QAction::triggered, this, &HomeScreen::_clearSearch);
    // QLineEdit emits textEdited for user edits only, so putting a kept query back into the field
    // does not write it to the holder again. The clear button is set by hand on the next line
    // because no query change has been signalled yet.
    m_search->setText(m_holders.searchQuery.state());
    m_clearAction->setVisible(!m_search->text().trimmed().isEmpty());

    // Columns.
    m_trackList->onPlayTrack = [this](const Track& track) { _playTrack(track); };
    m_trackList->onTogglePlayPause = [this] { _togglePlayPause(); };
    m_playlistList->onPlayPlaylist = [this](const Playlist& playlist) {
        if (m_holders.playback != nullptr) {
            runDetached(m_holders.playback->playPlaylist(playlist), u"Playback failed: "_s);
        }
    };
    m_playlistList->onOpenPlaylist = [this](const Playlist& playlist) {
        showPlaylistOverlay(this, m_holders.library, m_holders.playback, playlist);
    };

    // Player card.
    PlaybackController* playback = m_holders.playback;
    // Without a playback controller the card's actions stay unset, which is why the key handling
    // tests the pointer before it calls toggleRepeat.
    if (playback != nullptr) {
        PlayerActions& actions = m_playerCard->actions;
        actions.seek = [playback](Milliseconds position) {
            runDetached(playback->seek(position), u"Playback failed: "_s);
        };
        actions.previousTrack
            = [playback] { runDetached(playback->previousTrack(), u"Playback failed: "_s); };
        actions.togglePlayPause
            = [playback] { runDetached(playback->togglePlayPause(), u"Playback failed: "_s); };
        actions.nextTrack = [playback] { runDetached(playback->nextTrack(), u"Playback failed: "_s); };
        actions.toggleShuffle
            = [playback] { runDetached(playback->toggleShuffle(), u"Playback failed: "_s); };
        actions.toggleRepeat = [playback] { runDetached(playback->toggleRepeat(), u"Playback failed: "_s); };
        actions.setVolume
            = [playback](double volume) { runDetached(playback->setVolume(volume), u"Playback failed: "_s); };
        // One state goes to the card and to both columns, so the three cannot show different
        // playback states.
        const auto showPlayback = [this](const PlaybackViewState& state) {
            m_playerCard->setState(state);
            m_trackList->setPlayback(state);
            m_playlistList->setPlayback(state);
        };
        connect(playback, &PlaybackController::stateChanged, this,
            [showPlayback](const PlaybackViewState&, const PlaybackViewState& next) { showPlayback(next); });
        showPlayback(playback->state());
    }

    // The storage path is part of the library state, so a library change refreshes the sync
    // context too, and does so before the lists are rebuilt.
    connect(&m_holders.library, &LibraryController::stateChanged, this, [this] {
        m_scanIndicator->setScanning(m_holders.library.state().isScanning);
        _updateSyncContext();
        _buildLists();
    });
    m_resultsWait.setSingleShot(true);
    m_resultsWait.setInterval(resultsWaitMs);
    // No result change came in time. The flag must be cleared before the call, or _buildLists
    // would return at once and the old lists would stay.
    connect(&m_resultsWait, &QTimer::timeout, this, [this] {
        m_awaitingResults = false;
        _buildLists();
    });
    // The first change of the results ends the wait early; stopping the timer avoids a second,
    // needless rebuild at the timeout.
    connect(&m_holders.searchResults, &SearchResultsController::stateChanged, this, [this] {
        m_awaitingResults = false;
        m_resultsWait.stop();
        _buildLists();
    });
    connect(&m_holders.searchQuery, &SearchQuery::stateChanged, this,
        [this](const QString& previous, const QString& next) {
            // When the user types, the field already holds the new text. Setting it again would
            // move the cursor to the end, which would disturb an edit in the middle of a word.
            if (m_search->text() != next) {
                m_search->setText(next);
            }
            const bool searching = !next.trimmed().isEmpty();
            m_clearAction->setVisible(searching);
            // Only the step from blank to non-blank starts the wait. Going from "" to "a" starts
            // the timer; "a" to "ab" does not restart it, so steady typing cannot put off the
            // rebuild beyond the first interval. A query of spaces counts as blank, and returning
            // to blank cancels the wait so that the full lists come back at once.
            if (searching && previous.trimmed().isEmpty()) {
                m_awaitingResults = true;
                m_resultsWait.start();
            } else if (!searching) {
                m_awaitingResults = false;
                m_resultsWait.stop();
            }
            _buildLists();
        });
    connect(&m_holders.trackSelection, &TrackSelectionController::stateChanged, this,
        &HomeScreen::_updateSelectionBar);
    connect(&m_holders.playlistSelection, &PlaylistSelectionController::stateChanged, this,
        &HomeScreen::_updateSelectionBar);
    connect(&m_holders.storage, &StorageController::stateChanged, this, &HomeScreen::_onStorageChanged);

    // The keyboard model sees every key press of the application first, while this screen exists.
    qApp->installEventFilter(this);

    m_scanIndicator->setScanning(m_holders.library.state().isScanning);
    _updateSyncContext();
    _buildLists();
    _retranslate();
}

// The filter sits on the application object, which does not belong to this screen, so it is taken
// out before the members it uses are destroyed.
HomeScreen::~HomeScreen()
{
    qApp->removeEventFilter(this);
}

// An equal snapshot does no work. A new one is stored before _updateSyncContext runs, because that
// method reads m_accountSync.
void HomeScreen::setAccountSync(const AccountSyncSnapshot& snapshot)
{
    if (snapshot == m_accountSync) {
        return;
    }
    m_accountSync = snapshot;
    m_drawer->setAccountSync(snapshot.auth, snapshot.sync);
    _updateSyncContext();
}

// Combines the library's storage with the account snapshot, so it has to run when either of them
// changes. With no storage the path is nullopt, not an empty string.
void HomeScreen::_updateSyncContext()
{
    const auto& storage = m_holders.library.state().storage;
    TrackListSyncContext context;
    context.storagePath = storage ? std::optional<QString>(storage->path) : std::nullopt;
    context.syncPossible = _isSyncPossible(m_accountSync.auth, storage);
    context.sync = m_accountSync.sync;
    m_trackList->setSyncContext(context);
}

int HomeScreen::_clampIndex(int index, int count)
{
    // This test must come first: std::clamp is undefined when its upper bound is below the lower
    // one, as 0 and -1 would be for an empty list.
    if (count < 1) {
        return -1;
    }
    return std::clamp(index, 0, count - 1);
}

// Copies the lists to show into the members, which the focus methods then use for their bounds and
// for the item to play. They must be set before _applyFocus, which clamps against their sizes.
void HomeScreen::_buildLists()
{
    if (m_awaitingResults) {
        return;
    }
    const QString query = m_holders.searchQuery.state().trimmed();
    if (!query.isEmpty()) {
        const SearchResults& results = m_holders.searchResults.state();
        m_currentTracks = results.tracks;
        m_currentPlaylists = results.playlists;
    } else {
        m_currentTracks = m_holders.library.orderedTracksForScope(PlaybackScope::allTracks());
        m_currentPlaylists = m_holders.library.state().playlists;
    }
    m_trackList->setTracks(m_currentTracks);
    m_playlistList->setPlaylists(m_currentPlaylists);
    _applyFocus();
}

// The clamped value goes to the column only and is not stored. With m_focusedTrack at 40 and a
// search that leaves 3 tracks, row 2 is marked; once the search is cleared, row 40 is marked
// again, unless the focus was moved meanwhile. The inactive column gets -1, as does an empty
// active one.
void HomeScreen::_applyFocus()
{
    if (m_activeColumn == Column::tracks) {
        m_trackList->setFocusedIndex(_clampIndex(m_focusedTrack, int(m_currentTracks.size())));
        m_playlistList->setFocusedIndex(-1);
    } else {
        m_playlistList->setFocusedIndex(_clampIndex(m_focusedPlaylist, int(m_currentPlaylists.size())));
        m_trackList->setFocusedIndex(-1);
    }
}

void HomeScreen::_moveFocus(int step)
{
    if (m_activeColumn == Column::playlists) {
        if (m_currentPlaylists.isEmpty()) {
            return;
        }
        // The stored index may lie past the end of a shortened list, so it is clamped before the
        // step as well as after. With 9 stored, 3 rows and a step of -1, the result is 2 - 1 = 1;
        // without the inner clamp, 8 would be clamped to 2 and the mark would not move.
        m_focusedPlaylist = _clampIndex(_clampIndex(m_focusedPlaylist, int(m_currentPlaylists.size())) + step,
            int(m_currentPlaylists.size()));
    } else {
        if (m_currentTracks.isEmpty()) {
            return;
        }
        m_focusedTrack = _clampIndex(
            _clampIndex(m_focusedTrack, int(m_currentTracks.size())) + step, int(m_currentTracks.size()));
        m_activeColumn = Column::tracks;
    }
    _applyFocus();
}

// A column without items cannot become active; the request then leaves the active column as it is.
// Unlike _applyFocus, a successful switch stores the clamped index.
void HomeScreen::_switchColumn(Column column)
{
    if (column == Column::tracks && !m_currentTracks.isEmpty()) {
        m_activeColumn = Column::tracks;
        m_focusedTrack = _clampIndex(m_focusedTrack, int(m_currentTracks.size()));
    } else if (column == Column::playlists && !m_currentPlaylists.isEmpty()) {
        m_activeColumn = Column::playlists;
        m_focusedPlaylist = _clampIndex(m_focusedPlaylist, int(m_currentPlaylists.size()));
    }
    _applyFocus();
}

// Clamps the index as _applyFocus does, so the item played is the one marked in the column. An
// index of -1 means an empty list, and nothing plays.
void HomeScreen::_playFocusedTrack()
{
    if (m_holders.playback == nullptr) {
        return;
    }
    if (m_activeColumn == Column::playlists) {
        const int index = _clampIndex(m_focusedPlaylist, int(m_currentPlaylists.size()));
        if (index >= 0) {
            runDetached(
                m_holders.playback->playPlaylist(m_currentPlaylists.at(index)), u"Playback failed: "_s);
        }
        return;
    }
    const int index = _clampIndex(m_focusedTrack, int(m_currentTracks.size()));
    if (index >= 0) {
        _playTrack(m_currentTracks.at(index));
    }
}

// The scope is all tracks even when the track was picked from search results.
void HomeScreen::_playTrack(const Track& track)
{
    if (m_holders.playback != nullptr) {
        runDetached(m_holders.playback->playTrack(track, PlaybackScope::allTracks()), u"Playback failed: "_s);
    }
}

void HomeScreen::_togglePlayPause()
{
    if (m_holders.playback != nullptr) {
        runDetached(m_holders.playback->togglePlayPause(), u"Playback failed: "_s);
    }
}

// Emptying the field by hand, or leaving only spaces in it, ends the search and gives the keyboard
// back to the screen.
void HomeScreen::_onSearchEdited(const QString& text)
{
    m_holders.searchQuery.setText(text);
    if (text.trimmed().isEmpty()) {
        _removeSearchFocus();
    }
}

void HomeScreen::_clearSearch()
{
    // clear() does not emit textEdited, so the query is reset explicitly. Since the field is
    // already empty by then, the query handler has no text to set.
    m_search->clear();
    m_holders.searchQuery.setText(QString());
    _removeSearchFocus();
}

void HomeScreen::_removeSearchFocus()
{
    // The focus goes to the screen only if the field has it, so this never takes the focus from
    // another widget.
    if (m_search->hasFocus()) {
        setFocus(Qt::OtherFocusReason);
    }
}

void HomeScreen::_onStorageChanged()
{
    // A missing selection counts only once loading has finished; during loading it does not yet
    // mean that there is no storage.
    if (!m_holders.storage.state().isLoading && !m_holders.storage.state().selected) {
        m_holders.router.go(routes::storage);
    }
}

void HomeScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    _updateSelectionBar();
}

void HomeScreen::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) {
        _retranslate();
    }
    QWidget::changeEvent(event);
}

// Runs at the end of the constructor and again on each language change. The columns are only
// repainted, since their data stays the same.
void HomeScreen::_retranslate()
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    m_search->setPlaceholderText(l10n.homeSearchHint());
    m_menuButton->setToolTip(l10n.homeSettings());
    m_menuButton->setAccessibleName(l10n.homeSettings());
    _updateSelectionBar();
    m_trackList->update();
    m_playlistList->update();
}

}  // namespace corvan
