#include "l10n/app_localizations.h"

using namespace Qt::StringLiterals;

namespace corvan {

class AppLocalizationsEn final : public AppLocalizations {
public:
    QString localeName() const override { return u"en"_s; }

    QString authCodeRequested() const override { return u"Code requested. Check your email."_s; }
    QString authLoggedIn() const override { return u"Logged in"_s; }
    QString authLoggedOut() const override { return u"Logged out"_s; }
    QString commonCancel() const override { return u"Cancel"_s; }
    QString commonCouldNotOpenBrowser() const override { return u"Could not open browser"_s; }
    QString commonCreate() const override { return u"Create"_s; }
    QString commonDelete() const override { return u"Delete"_s; }
    QString commonEmail() const override { return u"Email"_s; }
    QString commonInvalidEmail() const override { return u"invalid email"_s; }
    QString commonLink() const override { return u"Link"_s; }
    QString commonLogout() const override { return u"Logout"_s; }
    QString commonOtpCode() const override { return u"OTP code"_s; }
    QString commonPleaseWait() const override { return u"Please wait..."_s; }
    QString commonRename() const override { return u"Rename"_s; }
    QString commonUnknownArtist() const override { return u"Unknown artist"_s; }
    QString commonUnlink() const override { return u"Unlink"_s; }
    QString commonVerify() const override { return u"Verify"_s; }
    QString e2eeDisabled() const override { return u"Disabled"_s; }
    QString e2eeLoading() const override { return u"Loading..."_s; }
    QString e2eeOff() const override { return u"Off"_s; }
    QString e2eeOn() const override { return u"On"_s; }
    QString homeAccountAndSync() const override { return u"Account & Sync"_s; }
    QString homeAddToNewPlaylist() const override { return u"Add to new playlist"_s; }
    QString homeAddToPlaylist() const override { return u"Add to playlist"_s; }
    QString homeDeleteTracksBody() const override
    {
        return u"Tracks will be removed from all playlists and deleted from storage."_s;
    }
    QString homeDeleteTracksTitle() const override { return u"Delete tracks?"_s; }
    QString homeLoggedIn() const override { return u"Logged in"_s; }
    QString homeNewPlaylistTitle() const override { return u"New playlist"_s; }
    QString homeNoPlaylistsYet() const override { return u"No playlists yet."_s; }
    QString homeNoPlaylistsYetPlain() const override { return u"No playlists yet"_s; }
    QString homeNoTracksYet() const override { return u"No tracks yet"_s; }
    QString homePlaylistNameHint() const override { return u"Playlist name"_s; }
    QString homeRenamePlaylistTitle() const override { return u"Rename playlist"_s; }
    QString homeSearchHint() const override { return u"Search tracks or playlists"_s; }
    QString homeSettings() const override { return u"Settings"_s; }
    QString homeSyncLimitsExceeded() const override { return u"Sync limits exceeded."_s; }
    QString homeSyncStatusQuotaExceeded() const override { return u"Sync limits exhausted"_s; }
    QString homeSyncStatusSyncing() const override { return u"Syncing"_s; }
    QString homeSyncStatusUpToDate() const override { return u"Up to date"_s; }
    QString homeTrackUnrecoverableNotice() const override
    {
        return u"This track cannot be restored because no device was found where it was saved."_s;
    }
    QString install() const override { return u"Install"_s; }
    QString languageSection() const override { return u"Language"_s; }
    QString playerRandomShort() const override { return u"rand"_s; }
    QString playlistOverlayNoTracks() const override { return u"No tracks in playlist."_s; }
    QString playlistTracksTooltip() const override { return u"Playlist tracks"_s; }
    QString skip() const override { return u"Skip"_s; }
    QString storageAddStorageFolder() const override { return u"Add storage folder"_s; }
    QString storageCannotCreateMetaFolder() const override
    {
        return u"Cannot create .corvan in this folder. Grant All Files Access or pick another folder."_s;
    }
    QString storageForget() const override { return u"Forget"_s; }
    QString storageNoStoragesYet() const override { return u"No storages yet"_s; }
    QString storagePickInternalFolder() const override
    {
        return u"Pick a folder from internal storage (not Documents)."_s;
    }
    QString storageTitle() const override { return u"Storage"_s; }
    QString syncAgreementAnd() const override { return u" and confirm that I have read the "_s; }
    QString syncAgreementDot() const override { return u"."_s; }
    QString syncConnectedServerStorage() const override { return u"Connected server storage"_s; }
    QString syncCreateAndLinkHint() const override
    {
        return u"To sync your music, create a server storage and link it to the current folder."_s;
    }
    QString syncCreateServerStorage() const override { return u"Create server storage"_s; }
    QString syncCreateStorageDialogTitle() const override { return u"Create server storage"_s; }
    QString syncCreating() const override { return u"Creating..."_s; }
    QString syncDeleteServerStorageTooltip() const override { return u"Delete server storage"_s; }
    QString syncDeleteStorageDialogBody() const override
    {
        return u"When you delete a server storage, all folders linked to it will stop synchronizing."_s;
    }
    QString syncDeleteStorageDialogTitle() const override { return u"Delete server storage?"_s; }
    QString syncFailedToSetPassword() const override { return u"Failed to set password"_s; }
    QString syncForgetPassword() const override { return u"Forget password"_s; }
    QString syncMasterPassword() const override { return u"Master password"_s; }
    QString syncNow() const override { return u"Sync now"_s; }
    QString syncPasswordSaved() const override { return u"Password saved"_s; }
    QString syncPleaseSelectServerStorage() const override
    {
        return u"Please select the server storage with which you want to synchronize the current one."_s;
    }
    QString syncPrivacyPolicy() const override { return u"personal data processing policy"_s; }
    QString syncSectionAccount() const override { return u"Account"_s; }
    QString syncSectionCurrentFolder() const override { return u"Current folder"_s; }
    QString syncSectionSync() const override { return u"Sync"_s; }
    QString syncSelectStorageFirst() const override { return u"Select storage first"_s; }
    QString syncSendCode() const override { return u"Send code"_s; }
    QString syncSendCodeAgreementPrefix() const override { return u"I give "_s; }
    QString syncSending() const override { return u"Sending..."_s; }
    QString syncSetPassword() const override { return u"Set password"_s; }
    QString syncStatusError() const override { return u"Error"_s; }
    QString syncStorageNameHint() const override { return u"Storage name"_s; }
    QString syncUserAgreement() const override { return u"consent to the processing of personal data"_s; }
    QString syncVerifying() const override { return u"Verifying..."_s; }
    QString trackSyncUnrecoverableTooltip() const override { return u"Track is unrecoverable right now"_s; }
    QString updateBannerMessage() const override
    {
        return u"A new version of the app is available, please install updates"_s;
    }

    QString syncServerTitle() const override { return u"Sync server"_s; }
    QString syncServerSave() const override { return u"Check and save"_s; }
    QString syncServerChecking() const override { return u"Checking..."_s; }
    QString syncServerTrust() const override { return u"Trust"_s; }
    QString syncServerSignOutToChange() const override { return u"Log out to change the sync server."_s; }
    QString syncServerInvalidAddress() const override
    {
        return u"Enter the server's address, such as https://192.168.1.10:8787."_s;
    }
    QString syncServerPlainHttpRefused() const override
    {
        return u"Plain http is only for this computer: enter an https:// address."_s;
    }
    QString syncServerFingerprint() const override { return u"SHA-256 fingerprint"_s; }
    QString syncMasterPasswordRepeat() const override { return u"Repeat master password"_s; }
    QString syncMasterPasswordNotRecoverable() const override
    {
        return u"Nobody can recover this master password, not even the server: keep it safe, because without it your synced music cannot be opened."_s;
    }
    QString syncPasswordsDoNotMatch() const override { return u"The passwords do not match"_s; }

    QString syncResendIn(const QString& time) const override { return u"Resend in "_s + time; }
    QString syncStatusLabel(const QString& label) const override { return u"Status: "_s + label; }
    QString syncEncryptionLabel(const QString& label) const override { return u"Encryption: "_s + label; }
    QString homeLimitsUpdatedAt(const QString& time) const override
    {
        return u"Limits will be updated: "_s + time;
    }
    QString homeLoginWithStatus(const QString& status) const override { return u"Log in • "_s + status; }
    QString homeSelectedCount(int count) const override { return QString::number(count) + u" selected"_s; }
    QString playlistTracksCount(int count) const override { return QString::number(count) + u" tracks"_s; }
    QString syncServerLabel(const QString& address) const override { return u"Sync server: "_s + address; }
    QString syncServerSaved(const QString& address) const override
    {
        return u"Saved: the sync service at "_s + address + u" answers."_s;
    }
    QString syncServerLatestVersion(const QString& version) const override
    {
        return u"Latest player version there: "_s + version;
    }
    QString syncServerUnreachable(const QString& address) const override
    {
        return address + u" is not reachable: is the service running, and is its port open?"_s;
    }
    QString syncServerNotSyncService(const QString& address) const override
    {
        return address + u" does not answer as a sync service: check the address and the port."_s;
    }
    QString syncServerCertificateUntrusted(const QString& address) const override
    {
        return u"No authority this computer knows vouches for the certificate of "_s + address
            + u". Compare its fingerprint with the one the service printed, and trust it only if they are the same."_s;
    }
    QString syncServerCertificateChanged(const QString& address) const override
    {
        return address
            + u" shows another certificate than the one you trusted, so it is refused. Trust the new one only if its fingerprint is the one the service printed."_s;
    }
    QString syncCertificateNotTrusted(const QString& address) const override
    {
        return u"The certificate of "_s + address + u" is not trusted: check the sync server."_s;
    }
};

const AppLocalizations& appLocalizationsEn()
{
    static const AppLocalizationsEn catalogue;
    return catalogue;
}

}  // namespace corvan
