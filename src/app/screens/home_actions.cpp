// The selection bars of the home screen and what their buttons do: the delete dialog, the add-to-playlist
// sheet with its new-playlist dialog, renaming and deleting playlists.
#include "screens/home_screen.h"
#include "screens/playlist_list_paged.h"
#include "screens/track_list_paged.h"

#include "core/async.h"
#include "l10n/app_localizations.h"
#include "state/library_controller.h"
#include "state/playlist_selection_controller.h"
#include "state/track_selection_controller.h"
#include "theme/app_theme.h"
#include "widgets/app_dialogs.h"
#include "widgets/icons.h"
#include "widgets/modal_layer.h"
#include "widgets/pressable.h"
#include "widgets/selection_bar.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// A row of the add-to-playlist sheet: an icon and a text.
class SheetRow final : public Pressable {
public:
    SheetRow(QString iconName, QColor iconColor, const QString& text, QWidget* parent)
        : Pressable(parent),
          m_iconName(std::move(iconName)),
          m_iconColor(iconColor),
          m_text(text)
    {
        setFixedHeight(52);
        setAccessibleName(text);
    }
    QString text() const { return m_text; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (isHovered() || isPressed() || showsFocus()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(theme::selectedSurface));
            painter.drawRoundedRect(QRectF(rect()).adjusted(8, 2, -8, -2), 10, 10);
        }
        icons::paint(painter, QRectF(24, height() / 2.0 - 11, 22, 22), m_iconName, m_iconColor);
        painter.setPen(QColor(theme::text));
        const QRect textRect(24 + 22 + 16, 0, width() - 24 - 22 - 16 - 20, height());
        painter.drawText(
            textRect, Qt::AlignVCenter, fontMetrics().elidedText(m_text, Qt::ElideRight, textRect.width()));
    }

private:
    QString m_iconName;
    QColor m_iconColor;
    QString m_text;
};

}  // namespace

void HomeScreen::_updateSelectionBar()
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    const TrackSelectionState& tracks = m_holders.trackSelection.state();
    const PlaylistSelectionState& playlists = m_holders.playlistSelection.state();
    // The bar pushes the columns down (or lets them move up). Their contents stay where they were on the
    // screen, so the row under a long press stays under the pointer instead of sliding away from it.
    const bool barWasVisible = m_selectionBar->isVisibleTo(this);
    const int trackListTop = m_trackList->mapTo(this, QPoint(0, 0)).y();
    const int playlistListTop = m_playlistList->mapTo(this, QPoint(0, 0)).y();
    const auto keepListsInPlace = [&] {
        if (m_selectionBar->isVisibleTo(this) == barWasVisible || layout() == nullptr) {
            return;
        }
        layout()->activate();
        m_trackList->shiftContent(m_trackList->mapTo(this, QPoint(0, 0)).y() - trackListTop);
        m_playlistList->shiftContent(m_playlistList->mapTo(this, QPoint(0, 0)).y() - playlistListTop);
    };
    if (tracks.selectionMode) {
        m_selectionBar->setCountText(l10n.homeSelectedCount(int(tracks.selectedIds.size())));
        m_selectionBar->setActions({
            {u"addToPlaylistButton"_s, l10n.homeAddToPlaylist(), u"text"_s,
                [this] { _showAddToPlaylistSheet(); }},
            {u"deleteButton"_s, l10n.commonDelete(), u"dangerText"_s, [this] { _confirmDeleteTracks(); }},
            {u"cancelButton"_s, l10n.commonCancel(), u"text"_s, [this] { m_holders.trackSelection.clear(); }},
        });
        m_selectionBar->show();
    } else if (playlists.selectionMode) {
        m_selectionBar->setCountText(l10n.homeSelectedCount(int(playlists.selectedIds.size())));
        QList<SelectionBar::Action> actions {{u"deleteButton"_s, l10n.commonDelete(), u"dangerText"_s,
            [this] { _deleteSelectedPlaylists(); }}};
        if (playlists.selectedIds.size() == 1) {
            actions.append(
                {u"renameButton"_s, l10n.commonRename(), u"text"_s, [this] { _renameSelectedPlaylist(); }});
        }
        actions.append({u"cancelButton"_s, l10n.commonCancel(), u"text"_s,
            [this] { m_holders.playlistSelection.clear(); }});
        m_selectionBar->setActions(actions);
        m_selectionBar->show();
    } else {
        m_selectionBar->hide();
    }
    keepListsInPlace();
}

void HomeScreen::_confirmDeleteTracks()
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    showConfirmDialog(this, l10n.homeDeleteTracksTitle(), l10n.homeDeleteTracksBody(), l10n.commonDelete(),
        [this](bool confirmed) {
            if (!confirmed) {
                return;
            }
            const QList<qint64> ids = m_holders.trackSelection.state().selectedIds;
            runDetached(m_holders.library.deleteTracks(ids), u"Deleting tracks failed: "_s);
            m_holders.trackSelection.clear();
        });
}

void HomeScreen::_showAddToPlaylistSheet()
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    auto* layer = new ModalLayer(this, ModalLayer::Kind::sheet);
    layer->setObjectName(u"addToPlaylistSheet"_s);
    QWidget* panel = layer->panel();
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 18, 0, 14);
    layout->setSpacing(4);
    auto* title = new QLabel(l10n.homeAddToPlaylist(), panel);
    title->setObjectName(u"sheetTitle"_s);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    title->setContentsMargins(24, 0, 24, 8);
    layout->addWidget(title);

    auto* newPlaylist = new SheetRow(u"plus"_s, QColor(theme::primary), l10n.homeAddToNewPlaylist(), panel);
    newPlaylist->setObjectName(u"addToNewPlaylist"_s);
    newPlaylist->onTap = [this, layer] {
        layer->close();
        _addSelectedToNewPlaylist();
    };
    layout->addWidget(newPlaylist);

    const QList<Playlist>& playlists = m_holders.library.state().playlists;
    if (playlists.isEmpty()) {
        auto* none = new QLabel(l10n.homeNoPlaylistsYet(), panel);
        none->setObjectName(u"noPlaylistsYet"_s);
        none->setStyleSheet(u"color: #8B97A8;"_s);
        none->setContentsMargins(24, 12, 24, 12);
        layout->addWidget(none);
    } else {
        auto* divider = new QWidget(panel);
        divider->setFixedHeight(1);
        divider->setStyleSheet(u"background: #2A3444;"_s);
        layout->addWidget(divider);
        auto* scroll = new QScrollArea(panel);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setStyleSheet(u"QScrollArea, #sheetPlaylists { background: transparent; }"_s);
        scroll->viewport()->setAutoFillBackground(false);
        auto* rows = new QWidget(scroll);
        rows->setObjectName(u"sheetPlaylists"_s);
        auto* rowsLayout = new QVBoxLayout(rows);
        rowsLayout->setContentsMargins(0, 4, 0, 0);
        rowsLayout->setSpacing(0);
        for (const Playlist& playlist : playlists) {
            auto* row = new SheetRow(u"playlist"_s, QColor(theme::primary), playlist.name, rows);
            row->setObjectName(u"sheetPlaylist"_s);
            const qint64 playlistId = playlist.id;
            row->onTap = [this, layer, playlistId] {
                layer->close();
                const QList<qint64> ids = m_holders.trackSelection.state().selectedIds;
                runDetached(
                    m_holders.library.addTracksToPlaylist(playlistId, ids), u"Playlist edit failed: "_s);
                m_holders.trackSelection.clear();
            };
            rowsLayout->addWidget(row);
        }
        rowsLayout->addStretch(1);
        scroll->setWidget(rows);
        scroll->setFixedHeight(int(qMin<qsizetype>(playlists.size(), 6)) * 52 + 6);
        layout->addWidget(scroll);
    }
    panel->setFixedHeight(panel->sizeHint().height());
    layer->open();
}

void HomeScreen::_addSelectedToNewPlaylist()
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    showTextInputDialog(this, l10n.homeNewPlaylistTitle(), l10n.homePlaylistNameHint(), QString(),
        l10n.commonCreate(), [this](bool confirmed, const QString& text) {
            const QString name = text.trimmed();
            if (!confirmed || name.isEmpty()) {
                return;
            }
            const QList<qint64> ids = m_holders.trackSelection.state().selectedIds;
            runDetached(m_holders.library.createPlaylist(name, ids), u"Playlist edit failed: "_s);
            m_holders.trackSelection.clear();
        });
}

void HomeScreen::_renameSelectedPlaylist()
{
    const QList<qint64>& selected = m_holders.playlistSelection.state().selectedIds;
    if (selected.size() != 1) {
        return;
    }
    const qint64 id = selected.first();
    const QList<Playlist>& playlists = m_holders.library.state().playlists;
    const auto found = std::find_if(
        playlists.cbegin(), playlists.cend(), [id](const Playlist& playlist) { return playlist.id == id; });
    if (found == playlists.cend()) {
        return;
    }
    const AppLocalizations& l10n = AppLocalizations::of(this);
    showTextInputDialog(this, l10n.homeRenamePlaylistTitle(), l10n.homePlaylistNameHint(), found->name,
        l10n.commonRename(), [this, id](bool confirmed, const QString& text) {
            const QString name = text.trimmed();
            if (!confirmed || name.isEmpty()) {
                return;
            }
            runDetached(m_holders.library.renamePlaylist(id, name), u"Playlist edit failed: "_s);
            m_holders.playlistSelection.clear();
        });
}

void HomeScreen::_deleteSelectedPlaylists()
{
    const QList<qint64> ids = m_holders.playlistSelection.state().selectedIds;
    runDetached(m_holders.library.deletePlaylists(ids), u"Playlist edit failed: "_s);
    m_holders.playlistSelection.clear();
}

}  // namespace corvan
