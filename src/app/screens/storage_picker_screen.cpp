/*
 * Paints the known storages as one card of rows and turns taps and long presses into opening,
 * marking or forgetting them. The storage controller owns the list: its stateChanged signal leads
 * to _rebuild, which replaces the rows and then has _refreshMarks paint the selection onto them.
 * The selection itself lives in the screen as a mode flag and a set of paths, so it outlasts the
 * row widgets. Adding a folder runs from the picker through path checks and the meta folder to the
 * controller, and ends on the home route. The slow calls are coroutine tasks whose follow-ups are
 * bound to the screen.
 */
#include "screens/storage_picker_screen.h"

#include "core/async.h"
#include "core/errors.h"
#include "l10n/app_localizations.h"
#include "platform/folder_picker.h"
#include "routes.h"
#include "state/storage_controller.h"
#include "theme/app_theme.h"
#include "widgets/icons.h"
#include "widgets/pressable.h"
#include "widgets/primary_action_button.h"
#include "widgets/snack_bar.h"
#include "widgets/title_bar.h"

#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// One storage: in selection mode a round mark, then a folder icon and the name.
class StorageRow final : public Pressable {
public:
    // The argument is moved into m_storage, so the body must read m_storage and not the parameter,
    // which no longer holds the data. A single storage is both first and last.
    StorageRow(StorageInfo storage, bool first, bool last, QWidget* parent)
        : Pressable(parent),
          m_storage(std::move(storage)),
          m_first(first),
          m_last(last)
    {
        setObjectName(u"storageRow"_s);
        setProperty("storagePath", m_storage.path);
        setFixedHeight(56);
        setToolTip(m_storage.path);
        setAccessibleName(m_storage.name);
    }

    const QString& path() const { return m_storage.path; }

    // Called after every selection change for every row, so a repaint is asked for only when this
    // row's look really changes.
    void setMarks(bool selectionMode, bool marked)
    {
        if (selectionMode != m_selectionMode || marked != m_marked) {
            m_selectionMode = selectionMode;
            m_marked = marked;
            update();
        }
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A marked row keeps its colour under the pointer; hover and press show only on unmarked
        // rows.
        QColor background(m_marked ? theme::selectedSurface : theme::surface);
        if (!m_marked && (isHovered() || isPressed())) {
            background = QColor(theme::hoverSurface);
        }
        // The rows together form one card with rounded outer corners.
        const qreal radius = 12;
        QPainterPath shape;
        // Starts with all four corners round, then covers the half that touches a neighbour with a
        // plain rectangle to square its corners. At the fixed height of 56 a middle row gets both
        // halves, 0 to 28 and 28 to 56, and ends up fully square, while a lone row gets neither
        // and stays round.
        shape.addRoundedRect(QRectF(rect()), radius, radius);
        if (!m_first) {
            shape.addRect(QRectF(0, 0, width(), height() / 2.0));
        }
        if (!m_last) {
            shape.addRect(QRectF(0, height() / 2.0, width(), height() / 2.0));
        }
        // The added rectangles overlap the rounded one. Under the default odd-even rule the
        // overlap would count as outside and stay unpainted, so the rule must be set before
        // simplified() merges the pieces into one outline.
        shape.setFillRule(Qt::WindingFill);
        painter.fillPath(shape.simplified(), background);

        // x runs from left to right as the parts are painted. In selection mode the folder sits at
        // 16 + 20 + 14 = 50 and the name at 50 + 24 + 14 = 88; otherwise they sit at 16 and 54.
        qreal x = 16;
        const qreal centreY = height() / 2.0;
        const QColor primary(theme::primary);
        if (m_selectionMode) {
            const QRectF mark(x, centreY - 10, 20, 20);
            if (m_marked) {
                painter.setPen(Qt::NoPen);
                painter.setBrush(primary);
                painter.drawEllipse(mark);
                icons::paint(painter, mark.adjusted(2, 2, -2, -2), u"check"_s, QColor(theme::onPrimary));
            } else {
                painter.setPen(QPen(primary, 2));
                painter.setBrush(Qt::NoBrush);
                // The pen is 2 wide and centred on the outline, so pulling the circle in by 1
                // keeps the ring within the same 20 by 20 square as the filled mark.
                painter.drawEllipse(mark.adjusted(1, 1, -1, -1));
            }
            x += 20 + 14;
        }
        icons::paint(painter, QRectF(x, centreY - 12, 24, 24), u"folder"_s, primary);
        x += 24 + 14;

        painter.setPen(QColor(theme::text));
        const QRect textRect(int(x), 0, width() - int(x) - 16, height());
        painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
            fontMetrics().elidedText(m_storage.name, Qt::ElideMiddle, textRect.width()));

        if (!m_last) {
            // The divider takes the bottom pixel line, starts level with the row's content and
            // runs to the right edge. The last row has nothing below it to be divided from.
            painter.fillRect(QRectF(16, height() - 1, width() - 16, 1), QColor(theme::divider));
        }
        if (showsFocus()) {
            painter.setPen(QPen(primary, 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(shape.simplified());
        }
    }

private:
    StorageInfo m_storage;
    bool m_first;
    bool m_last;
    bool m_selectionMode = false;
    bool m_marked = false;
};

}  // namespace

// The controller and the router are kept as references and must outlive the screen. The folder
// picker may be null.
StoragePickerScreen::StoragePickerScreen(
    StorageController& storage, FolderPicker* folderPicker, Router& router, QWidget* parent)
    : QWidget(parent),
      m_storage(storage),
      m_folderPicker(folderPicker),
      m_router(router)
{
    setObjectName(u"storagePickerScreen"_s);
    // The screen itself holds the focus when shown, so no control starts out looking focused.
    setFocusPolicy(Qt::ClickFocus);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_titleBar = new TitleBar(this);
    m_forgetButton = m_titleBar->addTextAction(u"forgetButton"_s);
    m_cancelButton = m_titleBar->addTextAction(u"cancelButton"_s);
    connect(m_forgetButton, &QToolButton::clicked, this, &StoragePickerScreen::_forgetMarked);
    connect(m_cancelButton, &QToolButton::clicked, this, &StoragePickerScreen::_cancelSelection);
    layout->addWidget(m_titleBar);

    auto* body = new QVBoxLayout();
    body->setContentsMargins(24, 20, 24, 0);
    body->setSpacing(16);
    layout->addLayout(body, 1);

    m_addButton = new PrimaryActionButton(this);
    m_addButton->setObjectName(u"addStorageButton"_s);
    connect(m_addButton, &PrimaryActionButton::clicked, this, &StoragePickerScreen::addStorageFolder);
    m_addButton->setEnabled(m_folderPicker != nullptr);
    body->addWidget(m_addButton);

    m_emptyNotice = new QLabel(this);
    m_emptyNotice->setObjectName(u"emptyNotice"_s);
    m_emptyNotice->setAlignment(Qt::AlignCenter);
    m_emptyNotice->setStyleSheet(u"color: #8B97A8;"_s);
    // This notice and the scroll area below have the same stretch, and _rebuild shows just one of
    // them, so the visible one fills the rest of the screen.
    body->addWidget(m_emptyNotice, 1);

    m_scroll = new QScrollArea(this);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_list = new QWidget(m_scroll);
    m_list->setAutoFillBackground(false);
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 0, 16);
    m_listLayout->setSpacing(0);
    // Pushes the rows to the top. _rebuild counts on this stretch being the last item: it empties
    // the layout down to one item and inserts the rows in front of it.
    m_listLayout->addStretch(1);
    m_scroll->setWidget(m_list);
    body->addWidget(m_scroll, 1);

    // The signal only brings later changes, so the constructor also calls _rebuild once for the
    // state as it stands.
    connect(&m_storage, &StorageController::stateChanged, this, &StoragePickerScreen::_rebuild);
    _retranslate();
    _rebuild();
}

void StoragePickerScreen::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) {
        _retranslate();
    }
    QWidget::changeEvent(event);
}

void StoragePickerScreen::_retranslate()
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    m_titleBar->setTitle(l10n.storageTitle());
    m_forgetButton->setText(l10n.storageForget());
    m_cancelButton->setText(l10n.commonCancel());
    m_addButton->setText(l10n.storageAddStorageFolder());
    m_emptyNotice->setText(l10n.storageNoStoragesYet());
}

void StoragePickerScreen::_rebuild()
{
    const QList<StorageInfo>& storages = m_storage.state().storages;

    // Marks of storages that are gone (forgotten elsewhere) are dropped.
    QSet<QString> present;
    for (const StorageInfo& storage : storages) {
        present.insert(storage.path);
    }
    m_markedPaths.intersect(present);

    m_emptyNotice->setVisible(storages.isEmpty());
    m_scroll->setVisible(!storages.isEmpty());

    // Rows are few (one per added folder), so they are simply rebuilt.
    m_rows.clear();
    // Stops at one item, the trailing stretch.
    while (m_listLayout->count() > 1) {
        QLayoutItem* item = m_listLayout->takeAt(0);
        if (QWidget* row = item->widget()) {
            // The rebuild can be set off from a row's own tap handler, so the row is deleted
            // later, from the event loop. Until then it is still a child of the list and has to be
            // hidden. Deleting the layout item does not delete its widget.
            row->hide();
            row->deleteLater();
        }
        delete item;
    }
    for (int i = 0; i < storages.size(); ++i) {
        const StorageInfo& storage = storages.at(i);
        auto* row = new StorageRow(storage, i == 0, i == storages.size() - 1, m_list);
        // The handlers hold their own copy of the path, since the reference into the controller's
        // list may not survive the next state change.
        const QString path = storage.path;
        row->onTap = [this, path] { _onRowTapped(path); };
        row->onLongPress = [this, path] { _onRowLongPressed(path); };
        m_listLayout->insertWidget(i, row);
        m_rows.append(row);
    }
    // The new rows start out unmarked, so the surviving marks have to be put back on them.
    _refreshMarks();
}

void StoragePickerScreen::_refreshMarks()
{
    m_forgetButton->setVisible(m_selectionMode);
    m_cancelButton->setVisible(m_selectionMode);
    // The marks can run out while selection mode stays on, when _rebuild drops them.
    m_forgetButton->setEnabled(!m_markedPaths.isEmpty());
    for (QWidget* widget : std::as_const(m_rows)) {
        // The list holds plain QWidget pointers, but _rebuild adds nothing except StorageRow
        // objects. The class has no Q_OBJECT macro, so qobject_cast is not an option.
        auto* row = static_cast<StorageRow*>(widget);
        row->setMarks(m_selectionMode, m_markedPaths.contains(row->path()));
    }
}

// In selection mode a tap toggles the mark, and removing the last mark also ends the mode.
// Otherwise the path is looked up in the current state, so a tap on a storage that is gone does
// nothing.
void StoragePickerScreen::_onRowTapped(const QString& path)
{
    if (m_selectionMode) {
        if (m_markedPaths.contains(path)) {
            m_markedPaths.remove(path);
        } else {
            m_markedPaths.insert(path);
        }
        if (m_markedPaths.isEmpty()) {
            m_selectionMode = false;
        }
        _refreshMarks();
        return;
    }
    for (const StorageInfo& storage : m_storage.state().storages) {
        if (storage.path == path) {
            runDetached(m_storage.selectStorage(storage), u"Storage selection failed: "_s);
            m_router.go(routes::home);
            return;
        }
    }
}

// Only adds the mark: a long press on a row that is already marked leaves it marked.
void StoragePickerScreen::_onRowLongPressed(const QString& path)
{
    m_selectionMode = true;
    m_markedPaths.insert(path);
    _refreshMarks();
}

void StoragePickerScreen::_cancelSelection()
{
    m_selectionMode = false;
    m_markedPaths.clear();
    _refreshMarks();
}

void StoragePickerScreen::_forgetMarked()
{
    if (m_markedPaths.isEmpty()) {
        return;
    }
    // The selection is cleared after the task has finished, so the marks stay visible while the
    // storages are being forgotten.
    QCoro::connect(m_storage.forgetStorages(m_markedPaths.values()), this, [this] { _cancelSelection(); });
}

void StoragePickerScreen::addStorageFolder()
{
    // The button is disabled without a picker, but this method is public and can be called
    // directly.
    if (m_folderPicker == nullptr) {
        return;
    }
    QCoro::connect(m_folderPicker->pickDirectory(this), this,
        [this](const std::optional<QString>& path) { _onFolderPicked(path); });
}

void StoragePickerScreen::_onFolderPicked(const std::optional<QString>& picked)
{
    if (!picked || picked->isEmpty()) {
        return;
    }
    const AppLocalizations& l10n = AppLocalizations::of(this);
    // Tested on the text as it was picked, before it is cleaned as a file system path.
    if (StorageService::isContentUri(*picked)) {
        SnackBar::show(this, l10n.storagePickInternalFolder());
        return;
    }
    // Brings spellings of the same folder together: "/data/notes/" becomes "/data/notes".
    const QString path = QDir::cleanPath(*picked);
    // The meta folder comes first, so a folder where it cannot be made is never added to the list.
    try {
        m_storageService.ensureStorageDirectory(path);
    } catch (const FileSystemError&) {
        SnackBar::show(this, l10n.storageCannotCreateMetaFolder());
        return;
    }
    StorageInfo info;
    // Each pick gets a new id, even for the same folder. This screen tells storages apart by path.
    info.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    info.path = path;
    info.name = m_storageService.storageNameFromPath(path);
    info.isInternal = false;
    // Goes home only once the storage has been added.
    QCoro::connect(m_storage.addStorage(info), this, [this] { m_router.go(routes::home); });
}

}  // namespace corvan
