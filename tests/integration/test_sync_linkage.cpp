// Server storages and the linkage of a local folder to one, against the project's sync service on
// loopback and the real key store, through the program's own composition root: the list follows the
// account, linking starts afresh (cursors and outbox dropped), unlinking keeps the library, and a
// server storage that disappeared unlinks its folder.
#include "sync_service_process.h"
#include "test_device.h"
#include "test_support.h"

#include "qtkeychain_secure_key_store.h"
#include "services/storage_service.h"
#include "services/sync_api_client.h"
#include "state/auth_controller.h"
#include "state/library_controller.h"
#include "state/storage_controller.h"
#include "state/sync_controller.h"
#include "state/vaults_controller.h"

#include <QUuid>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvan {

inline char* toString(const VaultsState& state)
{
    return qstrdup(describe(state).toUtf8().constData());
}

namespace {

template <typename T>
T await(QCoro::Task<T> task)
{
    return test::waitOrThrow(std::move(task));
}

QString uniqueEmail()
{
    return u"linkage-"_s + QUuid::createUuid().toString(QUuid::Id128).left(12) + u"@example.org"_s;
}

}  // namespace

class TestSyncLinkage : public QObject {
    Q_OBJECT

private:
    test::SyncServiceProcess m_service;
    std::unique_ptr<QtKeychainSecureKeyStore> m_keyStore;
    std::unique_ptr<test::TestDevice> m_device;

    CompositionRoot& root() { return m_device->root(); }
    VaultsController& vaults() { return root().vaultsControllerProvider(); }
    SyncController& sync() { return root().syncControllerProvider(); }
    LibraryController& library() { return root().libraryControllerProvider(); }
    StorageController& storages() { return root().storageControllerProvider(); }
    QString deviceUid() { return root().authControllerProvider().state().deviceUid; }

    // A music folder with one audio file, added and selected; waits until the library has it open, with
    // the given link.
    StorageInfo openedStorage()
    {
        const QString folder
            = m_device->dirs().makeFolder(u"music-"_s + QUuid::createUuid().toString(QUuid::Id128));
        test::writeFile(folder + u"/Artist/song.mp3"_s, QByteArray(4096, 'm'));
        StorageInfo info;
        info.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        info.path = folder;
        info.name = u"music"_s;
        test::waitUntilLoaded(storages());
        test::waitOrThrow(storages().addStorage(info));
        if (!libraryHas(info.id, std::nullopt)
            || !QTest::qWaitFor([&] { return !library().state().tracks.isEmpty(); }, 10000)) {
            qFatal("the library did not open the storage");
        }
        return *storages().state().selected;
    }

    // Whether the library has the storage open with this link, waiting for it for a while.
    bool libraryHas(const QString& storageId, const std::optional<QString>& linkedVaultId)
    {
        return QTest::qWaitFor(
            [&] {
                const auto& open = library().state().storage;
                return library().isDatabaseOpen() && open && open->id == storageId
                    && open->linkedVaultId == linkedVaultId;
            },
            10000);
    }

    QString createdVault(const QString& name)
    {
        const auto created = await(vaults().createVault(name));
        if (!created || created->id.isEmpty()) {
            qFatal("the service created no server storage");
        }
        return created->id;
    }

    Json linkageOf(const StorageInfo& storage)
    {
        return test::readJson(StorageService().linkageFilePath(storage.path));
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_service.start()); }

    void init()
    {
        m_keyStore = std::make_unique<QtKeychainSecureKeyStore>(
            u"corvan-test-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces), 10s);
        m_device = std::make_unique<test::TestDevice>(m_service.baseUrl(), *m_keyStore);
        // Held from the start, as the settings screen and the sync engine hold them.
        vaults();
        sync();
        QVERIFY(m_device->waitUntilRestored());
        m_device->signIn(uniqueEmail());
    }

    void cleanup()
    {
        m_device.reset();
        test::removeProgramEntries(*m_keyStore);
    }

    // The list loads at sign-in, puts a new server storage first, drops a deleted one, keeps itself when
    // the service refuses, and empties at sign-out, when nothing is asked of the service any more.
    void serverStoragesFollowTheAccount()
    {
        QVERIFY(QTest::qWaitFor([&] { return vaults().state().hasLoaded; }, 10000));
        QCOMPARE(vaults().state(), (VaultsState {{}, false, true, std::nullopt}));

        const QString first = createdVault(u"First"_s);
        const QString second = createdVault(u"  Second  "_s);
        QCOMPARE(vaults().state().vaults, (QList<VaultInfo> {{second, u"Second"_s}, {first, u"First"_s}}));
        // Created for merging, as the service keeps them.
        const Json listed = await(root().syncApiClientProvider().getJson(u"/v1/vaults"_s, {}, true));
        QCOMPARE(listed["vaults"].size(), std::size_t(2));
        for (const Json& vault : listed["vaults"]) {
            QCOMPARE(vault.value("sync_mode", ""), std::string("merge_all"));
        }
        await(vaults().refresh());
        QCOMPARE(vaults().state(),
            (VaultsState {{{second, u"Second"_s}, {first, u"First"_s}}, false, true, std::nullopt}));

        await(vaults().deleteVault(first));
        QCOMPARE(vaults().state().vaults, (QList<VaultInfo> {{second, u"Second"_s}}));
        // Gone already: the service's refusal shows, the list stays.
        await(vaults().deleteVault(first));
        QVERIFY(vaults().state().errorMessage && !vaults().state().errorMessage->isEmpty());
        QCOMPARE(vaults().state().vaults, (QList<VaultInfo> {{second, u"Second"_s}}));
        QCOMPARE(await(vaults().createVault(QString())), std::nullopt);
        QVERIFY(vaults().state().errorMessage);

        await(root().authControllerProvider().logout());
        QCOMPARE(vaults().state(), VaultsState {});
        QCOMPARE(await(vaults().createVault(u"Signed out"_s)), std::nullopt);
        await(vaults().deleteVault(second));
        await(vaults().refresh());
        QCOMPARE(vaults().state(), VaultsState {});
    }

    // Linking to another server storage drops this device's cursors of the storage and its whole
    // outbox, so the next sync starts at cursor 0 with the whole library; other devices' cursors stay.
    void linkingStartsAfresh()
    {
        const StorageInfo storage = openedStorage();
        const QString vaultA = createdVault(u"A"_s);
        const QString vaultB = createdVault(u"B"_s);
        const QString device = deviceUid();
        QVERIFY(!device.isEmpty());

        await(sync().linkStorageToVault(storage, vaultA));
        QCOMPARE(storages().state().selected->linkedVaultId, std::optional(vaultA));
        QCOMPARE(test::dump(linkageOf(storage)),
            test::dump(Json {{"local_storage_id", toStd(storage.id)}, {"linked_vault_id", toStd(vaultA)}}));
        QVERIFY(libraryHas(storage.id, vaultA));
        // A history with A: cursors of this and another device, and pending operations.
        await(library().saveSyncState(42, device, storage.id, vaultA));
        await(library().saveSyncState(7, u"another-device"_s, storage.id, vaultA));
        await(library().createPlaylist(u"Road trip"_s, {library().state().tracks.first().id}));
        QCOMPARE(await(library().pendingOutbox(storage.id, vaultA)).size(), 2);

        await(sync().linkStorageToVault(*storages().state().selected, vaultB));
        QCOMPARE(storages().state().selected->linkedVaultId, std::optional(vaultB));
        QCOMPARE(test::dump(linkageOf(storage)),
            test::dump(Json {{"local_storage_id", toStd(storage.id)}, {"linked_vault_id", toStd(vaultB)}}));
        QVERIFY(libraryHas(storage.id, vaultB));
        QCOMPARE(await(library().getSyncState(device, storage.id, vaultA)), std::nullopt);
        QCOMPARE(await(library().getSyncState(u"another-device"_s, storage.id, vaultA)).value().lastCursor,
            qint64(7));
        QCOMPARE(await(library().pendingOutbox(storage.id, vaultA)).size(), 0);
        // Linking starts a sync, which waits for the master password here.
        QVERIFY(QTest::qWaitFor(
            [&] { return sync().state().errorMessage == std::optional(u"Unlock encryption to sync."_s); },
            10000));

        // Linked to B once more after unlinking: again no cursor, from the beginning.
        await(library().saveSyncState(9, device, storage.id, vaultB));
        await(sync().unlinkStorageFromVault(*storages().state().selected));
        await(sync().linkStorageToVault(*storages().state().selected, vaultB));
        QCOMPARE(await(library().getSyncState(device, storage.id, vaultB)), std::nullopt);
    }

    // Unlinking keeps every track and playlist and the pending operations (addressed to the old server
    // storage); it drops this device's cursor for that server storage and writes a null link. Linking to
    // the same server storage again keeps them.
    void unlinkingKeepsTheLibrary()
    {
        const StorageInfo storage = openedStorage();
        const QString vault = createdVault(u"Kept"_s);
        await(sync().linkStorageToVault(storage, vault));
        QVERIFY(libraryHas(storage.id, vault));
        await(library().createPlaylist(u"Favourites"_s, {library().state().tracks.first().id}));
        await(library().saveSyncState(11, deviceUid(), storage.id, vault));
        const auto tracks = library().state().tracks;
        const auto playlists = library().state().playlists;
        QCOMPARE(playlists.size(), 1);

        await(sync().unlinkStorageFromVault(storage));
        QCOMPARE(storages().state().selected->linkedVaultId, std::nullopt);
        QCOMPARE(test::dump(linkageOf(storage)),
            test::dump(Json {{"local_storage_id", toStd(storage.id)}, {"linked_vault_id", nullptr}}));
        QVERIFY(libraryHas(storage.id, std::nullopt));
        await(library().refreshStateFromDb());
        QCOMPARE(library().state().tracks, tracks);
        QCOMPARE(library().state().playlists, playlists);
        QCOMPARE(await(library().getSyncState(deviceUid(), storage.id, vault)), std::nullopt);
        QCOMPARE(await(library().pendingOutbox(storage.id, vault)).size(), 2);

        // Linked to the same server storage again: the changes it never received still go to it (the
        // snapshot of a new link holds no deletions or removals).
        const QList<OutboxEntry> unsent = await(library().pendingOutbox(storage.id, vault));
        await(sync().linkStorageToVault(*storages().state().selected, vault));
        QCOMPARE(await(library().pendingOutbox(storage.id, vault)).mid(0, 2), unsent);
    }

    // Deleting a server storage leaves its folder linked; the missing-storage handling (what a sync does
    // on 404) unlinks it and reloads the list.
    void aDeletedServerStorageUnlinksItsFolder()
    {
        const StorageInfo storage = openedStorage();
        const QString vault = createdVault(u"Doomed"_s);
        const QString other = createdVault(u"Other"_s);
        await(sync().linkStorageToVault(storage, vault));
        await(vaults().deleteVault(vault));
        QCOMPARE(storages().state().selected->linkedVaultId, std::optional(vault));

        await(sync()._handleMissingVault(*storages().state().selected));
        QCOMPARE(storages().state().selected->linkedVaultId, std::nullopt);
        QCOMPARE(vaults().state(), (VaultsState {{{other, u"Other"_s}}, false, true, std::nullopt}));
    }
};

}  // namespace corvan

QTEST_GUILESS_MAIN(corvan::TestSyncLinkage)
#include "test_sync_linkage.moc"
