#pragma once

#include <QString>

class QWidget;

namespace corvan {

class Locale;

// Every text of the interface, keyed by message name. Each language implements every key; texts are
// plain (no plural forms, no number formatting): a number argument is written in plain decimal form and
// a text argument is inserted unchanged.
#define CORVAN_PLAIN_MESSAGES(X)                                                                             \
    X(authCodeRequested)                                                                                     \
    X(authLoggedIn)                                                                                          \
    X(authLoggedOut)                                                                                         \
    X(commonCancel)                                                                                          \
    X(commonCouldNotOpenBrowser)                                                                             \
    X(commonCreate)                                                                                          \
    X(commonDelete)                                                                                          \
    X(commonEmail)                                                                                           \
    X(commonInvalidEmail)                                                                                    \
    X(commonLink)                                                                                            \
    X(commonLogout)                                                                                          \
    X(commonOtpCode)                                                                                         \
    X(commonPleaseWait)                                                                                      \
    X(commonRename)                                                                                          \
    X(commonUnknownArtist)                                                                                   \
    X(commonUnlink)                                                                                          \
    X(commonVerify)                                                                                          \
    X(e2eeDisabled)                                                                                          \
    X(e2eeLoading)                                                                                           \
    X(e2eeOff)                                                                                               \
    X(e2eeOn)                                                                                                \
    X(homeAccountAndSync)                                                                                    \
    X(homeAddToNewPlaylist)                                                                                  \
    X(homeAddToPlaylist)                                                                                     \
    X(homeDeleteTracksBody)                                                                                  \
    X(homeDeleteTracksTitle)                                                                                 \
    X(homeLoggedIn)                                                                                          \
    X(homeNewPlaylistTitle)                                                                                  \
    X(homeNoPlaylistsYet)                                                                                    \
    X(homeNoPlaylistsYetPlain)                                                                               \
    X(homeNoTracksYet)                                                                                       \
    X(homePlaylistNameHint)                                                                                  \
    X(homeRenamePlaylistTitle)                                                                               \
    X(homeSearchHint)                                                                                        \
    X(homeSettings)                                                                                          \
    X(homeSyncLimitsExceeded)                                                                                \
    X(homeSyncStatusQuotaExceeded)                                                                           \
    X(homeSyncStatusSyncing)                                                                                 \
    X(homeSyncStatusUpToDate)                                                                                \
    X(homeTrackUnrecoverableNotice)                                                                          \
    X(install)                                                                                               \
    X(languageSection)                                                                                       \
    X(playerRandomShort)                                                                                     \
    X(playlistOverlayNoTracks)                                                                               \
    X(playlistTracksTooltip)                                                                                 \
    X(skip)                                                                                                  \
    X(storageAddStorageFolder)                                                                               \
    X(storageCannotCreateMetaFolder)                                                                         \
    X(storageForget)                                                                                         \
    X(storageNoStoragesYet)                                                                                  \
    X(storagePickInternalFolder)                                                                             \
    X(storageTitle)                                                                                          \
    X(syncAgreementAnd)                                                                                      \
    X(syncAgreementDot)                                                                                      \
    X(syncConnectedServerStorage)                                                                            \
    X(syncCreateAndLinkHint)                                                                                 \
    X(syncCreateServerStorage)                                                                               \
    X(syncCreateStorageDialogTitle)                                                                          \
    X(syncCreating)                                                                                          \
    X(syncDeleteServerStorageTooltip)                                                                        \
    X(syncDeleteStorageDialogBody)                                                                           \
    X(syncDeleteStorageDialogTitle)                                                                          \
    X(syncFailedToSetPassword)                                                                               \
    X(syncForgetPassword)                                                                                    \
    X(syncMasterPassword)                                                                                    \
    X(syncMasterPasswordNotRecoverable)                                                                      \
    X(syncMasterPasswordRepeat)                                                                              \
    X(syncNow)                                                                                               \
    X(syncPasswordSaved)                                                                                     \
    X(syncPasswordsDoNotMatch)                                                                               \
    X(syncPleaseSelectServerStorage)                                                                         \
    X(syncPrivacyPolicy)                                                                                     \
    X(syncSectionAccount)                                                                                    \
    X(syncSectionCurrentFolder)                                                                              \
    X(syncSectionSync)                                                                                       \
    X(syncSelectStorageFirst)                                                                                \
    X(syncSendCode)                                                                                          \
    X(syncSendCodeAgreementPrefix)                                                                           \
    X(syncSending)                                                                                           \
    X(syncServerChecking)                                                                                    \
    X(syncServerFingerprint)                                                                                 \
    X(syncServerInvalidAddress)                                                                              \
    X(syncServerPlainHttpRefused)                                                                            \
    X(syncServerSave)                                                                                        \
    X(syncServerSignOutToChange)                                                                             \
    X(syncServerTitle)                                                                                       \
    X(syncServerTrust)                                                                                       \
    X(syncSetPassword)                                                                                       \
    X(syncStatusError)                                                                                       \
    X(syncStorageNameHint)                                                                                   \
    X(syncUserAgreement)                                                                                     \
    X(syncVerifying)                                                                                         \
    X(trackSyncUnrecoverableTooltip)                                                                         \
    X(updateBannerMessage)

// The message catalogue of one language.
class AppLocalizations {
public:
    virtual ~AppLocalizations() = default;

    // The language code of this catalogue ("en", "ru", "es", "zh", "hi").
    virtual QString localeName() const = 0;

#define CORVAN_DECLARE_PLAIN_MESSAGE(name) virtual QString name() const = 0;
    CORVAN_PLAIN_MESSAGES(CORVAN_DECLARE_PLAIN_MESSAGE)
#undef CORVAN_DECLARE_PLAIN_MESSAGE

    // "Resend in " + time (Hindi and Chinese put the time first).
    virtual QString syncResendIn(const QString& time) const = 0;
    // "Status: " + label (Chinese: full-width colon, no blank).
    virtual QString syncStatusLabel(const QString& label) const = 0;
    // "Encryption: " + label (Chinese as above).
    virtual QString syncEncryptionLabel(const QString& label) const = 0;
    // "Limits will be updated: " + time.
    virtual QString homeLimitsUpdatedAt(const QString& time) const = 0;
    // "Log in • " + status label.
    virtual QString homeLoginWithStatus(const QString& status) const = 0;
    // account + " • " + status, the same in every language.
    QString homeLoggedInWithStatus(const QString& account, const QString& status) const;
    // count + " selected" (Russian and Chinese put the number last).
    virtual QString homeSelectedCount(int count) const = 0;
    // count + " tracks".
    virtual QString playlistTracksCount(int count) const = 0;
    // "Sync server: " + address (Chinese: full-width colon, no blank).
    virtual QString syncServerLabel(const QString& address) const = 0;
    // The address was checked and saved: a sync service answers there.
    virtual QString syncServerSaved(const QString& address) const = 0;
    // "Latest player version there: " + version.
    virtual QString syncServerLatestVersion(const QString& version) const = 0;
    // Nothing answers at the address: is the service running, is its port open?
    virtual QString syncServerUnreachable(const QString& address) const = 0;
    // Something answers, but not as a sync service: check the address and the port.
    virtual QString syncServerNotSyncService(const QString& address) const = 0;
    // No authority vouches for the address's certificate: compare the fingerprint, then trust it.
    virtual QString syncServerCertificateUntrusted(const QString& address) const = 0;
    // Another certificate than the trusted one: refused; compare the new one before trusting it.
    virtual QString syncServerCertificateChanged(const QString& address) const = 0;
    // A call failed on the address's certificate: check the sync server.
    virtual QString syncCertificateNotTrusted(const QString& address) const = 0;

    // The catalogue of the language in effect around a widget (the nearest ancestor that carries a
    // language, see setLanguageOf); English when none does.
    static const AppLocalizations& of(const QWidget* widget);
    // Marks a widget subtree as speaking the given catalogue's language.
    static void setLanguageOf(QWidget* widget, const QString& languageCode);
};

// Catalogue loading. `isSupported` is true for "en", "es", "hi", "ru" and "zh"; `load` answers at once;
// catalogues never change while running.
class AppLocalizationsDelegate {
public:
    static bool isSupported(const Locale& locale);
    static const AppLocalizations& load(const Locale& locale);
    static bool shouldReload() { return false; }
};

// The catalogue of a supported language code (in its current form). Any other code is an internal
// error: callers first ask `AppLocalizationsDelegate::isSupported`.
const AppLocalizations& lookupAppLocalizations(const Locale& locale);

const AppLocalizations& appLocalizationsEn();
const AppLocalizations& appLocalizationsRu();
const AppLocalizations& appLocalizationsEs();
const AppLocalizations& appLocalizationsZh();
const AppLocalizations& appLocalizationsHi();

}  // namespace corvan
