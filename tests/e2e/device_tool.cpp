// corvan_e2e_tool: what the two-device tests need done on a device that the program offers only through
// its screens. Run inside that device's own session bus and key store, with its HOME and XDG folders,
// while the device's `corvan` is not running. Every value comes from standard input as one JSON object,
// so no secret ever appears on a command line.
//
//   corvan_e2e_tool seed      {"email", "refresh_token", "device_uid", "master_password",
//                              "storage_id", "folder", "vault_id"}
//       The signed-in account and remembered master password in the key store, under the entries the
//       program reads, and `folder` as the one, selected storage linked to server storage `vault_id`.
//   corvan_e2e_tool password  {"master_password"}
//       Replaces the remembered master password (as typing it again would), without a probe.
//   corvan_e2e_tool secrets   {}
//       Prints the key store's current account entries as a JSON object (the refresh token rotates).
//   corvan_e2e_tool edit      {"folder", "storage_id", "vault_id", "action": "playlist", "name"}
//                             {..., "action": "delete", "file": name under the folder}
//                             {..., "action": "rename", "playlist": its name, "name": the new name}
//       Opens the storage as the program does (scanning it) and makes the edit through the library's
//       own operations, so the outbox gets what a click would put there.
#include "core/json.h"
#include "models/storage_info.h"
#include "qtkeychain_secure_key_store.h"
#include "services/app_settings_store.h"
#include "services/auth_session_store.h"
#include "services/e2ee_session_store.h"
#include "services/storage_service.h"
#include "state/library_controller.h"
#include "taglib_tag_reader.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>

using namespace Qt::StringLiterals;

namespace corvan {
namespace {

QString member(const Json& input, const char* name)
{
    if (!input.contains(name) || !input[name].is_string()) {
        throw std::invalid_argument(std::string("missing text member \"") + name + '"');
    }
    return fromStd(input[name].get<std::string>());
}

StorageInfo storageFrom(const Json& input)
{
    const QString folder = member(input, "folder");
    StorageInfo storage;
    storage.id = member(input, "storage_id");
    storage.path = folder;
    storage.name = StorageService().storageNameFromPath(folder);
    storage.linkedVaultId = member(input, "vault_id");
    return storage;
}

void seed(const Json& input)
{
    QtKeychainSecureKeyStore keyStore;
    AuthSessionStore auth(&keyStore);
    test::waitOrThrow(keyStore.write(AuthSessionStore::deviceUidKey, member(input, "device_uid")));
    test::waitOrThrow(auth.saveLogin(member(input, "email"), member(input, "refresh_token")));
    // No probe: the program verifies the password against the service's salt and writes its own.
    QString password = member(input, "master_password");
    test::waitOrThrow(keyStore.write(E2eeSessionStore::emailKey, member(input, "email").trimmed().toLower()));
    test::waitOrThrow(keyStore.write(E2eeSessionStore::masterPasswordKey, password));

    const StorageInfo storage = storageFrom(input);
    StorageService().ensureStorageDirectory(storage.path);
    StorageService().writeLinkage(storage.path, storage.linkedVaultId, storage.id);
    AppSettingsStore(AppSupportDirs::standard()).save(AppSettings {{storage}, storage.path});
    std::puts("seeded");
}

void password(const Json& input)
{
    QtKeychainSecureKeyStore keyStore;
    test::waitOrThrow(keyStore.remove(E2eeSessionStore::probeNonceKey));
    test::waitOrThrow(keyStore.remove(E2eeSessionStore::probeCiphertextKey));
    test::waitOrThrow(keyStore.remove(E2eeSessionStore::vaultKeyChecksKey));
    // For the account's e-mail: a password the program forgot took that entry with it.
    test::waitOrThrow(keyStore.write(E2eeSessionStore::emailKey, member(input, "email").trimmed().toLower()));
    test::waitOrThrow(keyStore.write(E2eeSessionStore::masterPasswordKey, member(input, "master_password")));
    std::puts("password replaced");
}

void secrets()
{
    QtKeychainSecureKeyStore keyStore;
    Json out = Json::object();
    for (const QString& key : {AuthSessionStore::emailKey, AuthSessionStore::refreshTokenKey,
             AuthSessionStore::deviceUidKey, E2eeSessionStore::masterPasswordKey}) {
        const std::optional<QString> value = test::waitOrThrow(keyStore.read(key));
        out[toStd(key)] = value ? Json(toStd(*value)) : Json(nullptr);
    }
    std::puts(out.dump().c_str());
}

void edit(const Json& input)
{
    TagLibTagReader tagReader;
    LibraryController library(tagReader);
    const StorageInfo storage = storageFrom(input);
    test::waitOrThrow(library.onStorageChanged(storage));
    test::waitOrThrow(library.scanIfNeeded(true));
    const QString action = member(input, "action");
    const QList<Track> tracks = library.state().tracks;
    if (action == u"playlist"_s) {
        QList<qint64> ids;
        for (const Track& track : tracks) {
            ids.append(track.id);
        }
        test::waitOrThrow(library.createPlaylist(member(input, "name"), ids));
    } else if (action == u"delete"_s) {
        const QString file = member(input, "file");
        QList<qint64> ids;
        for (const Track& track : tracks) {
            if (track.path == file || track.path.endsWith(u'/' + file)) {
                ids.append(track.id);
            }
        }
        if (ids.isEmpty()) {
            throw std::invalid_argument("no track of that file");
        }
        test::waitOrThrow(library.deleteTracks(ids));
    } else if (action == u"rename"_s) {
        const QString name = member(input, "playlist");
        const auto playlists = library.state().playlists;
        const auto found = std::find_if(playlists.begin(), playlists.end(),
            [&](const Playlist& playlist) { return playlist.name == name; });
        if (found == playlists.end()) {
            throw std::invalid_argument("no playlist of that name");
        }
        test::waitOrThrow(library.renamePlaylist(found->id, member(input, "name")));
    } else {
        throw std::invalid_argument("unknown action");
    }
    test::waitOrThrow(library.onStorageChanged(std::nullopt));
    std::printf("edited: %lld tracks, %lld playlists\n", static_cast<long long>(tracks.size()),
        static_cast<long long>(library.state().playlists.size()));
}

}  // namespace
}  // namespace corvan

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QString command = argc > 1 ? QString::fromUtf8(argv[1]) : QString();
    try {
        const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        const corvan::Json input = corvan::Json::parse(text.empty() ? std::string("{}") : text);
        if (command == u"seed"_s) {
            corvan::seed(input);
        } else if (command == u"password"_s) {
            corvan::password(input);
        } else if (command == u"secrets"_s) {
            corvan::secrets();
        } else if (command == u"edit"_s) {
            corvan::edit(input);
        } else {
            std::fputs("usage: corvan_e2e_tool seed|password|secrets|edit < input.json\n", stderr);
            return 2;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "corvan_e2e_tool %s: %s\n", argv[1], error.what());
        return 1;
    }
    return 0;
}
