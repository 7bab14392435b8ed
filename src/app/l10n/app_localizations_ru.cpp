/*
 * Supplies the Russian interface text as one object behind the AppLocalizations interface. Fixed
 * messages are returned as literals, and messages with a value add the caller's text or number
 * unchanged, with wording chosen so that the inserted part needs no case ending.
 * appLocalizationsRu() creates the single object on first use and returns a const reference to it
 * each time. Results are fresh QString values, and no method alters the object or relies on an
 * earlier call.
 */
#include "l10n/app_localizations.h"

using namespace Qt::StringLiterals;

namespace corvan {

// Adding a message means adding an override with the exact base signature, const included. A
// mismatch fails to compile because of override, so a wrong signature cannot slip through as a
// new, unrelated method.
class AppLocalizationsRu final : public AppLocalizations {
public:
    // Language code without a region, used as an identifier and therefore not translated like the
    // rest.
    QString localeName() const override { return u"ru"_s; }

    QString authCodeRequested() const override { return u"Код запрошен. Проверьте почту."_s; }
    QString authLoggedIn() const override { return u"Вход выполнен"_s; }
    QString authLoggedOut() const override { return u"Выход выполнен"_s; }
    QString commonCancel() const override { return u"Отмена"_s; }
    QString commonCouldNotOpenBrowser() const override { return u"Не удалось открыть браузер"_s; }
    QString commonCreate() const override { return u"Создать"_s; }
    QString commonDelete() const override { return u"Удалить"_s; }
    QString commonEmail() const override { return u"Эл. почта"_s; }
    // Begins in lower case, so it reads as part of a longer line and not as a separate sentence.
    QString commonInvalidEmail() const override { return u"некорректный адрес эл. почты"_s; }
    QString commonLink() const override { return u"Привязать"_s; }
    QString commonLogout() const override { return u"Выйти"_s; }
    QString commonOtpCode() const override { return u"Одноразовый код"_s; }
    QString commonPleaseWait() const override { return u"Подождите..."_s; }
    QString commonRename() const override { return u"Переименовать"_s; }
    QString commonUnknownArtist() const override { return u"Неизвестный исполнитель"_s; }
    QString commonUnlink() const override { return u"Отвязать"_s; }
    QString commonVerify() const override { return u"Подтвердить"_s; }
    QString e2eeDisabled() const override { return u"Отключено"_s; }
    QString e2eeLoading() const override { return u"Загрузка..."_s; }
    // The full stop belongs to the abbreviation, as in e2eeOn, and does not end a sentence.
    // e2eeDisabled uses the full word Отключено, which keeps that state apart from this one.
    QString e2eeOff() const override { return u"Выкл."_s; }
    QString e2eeOn() const override { return u"Вкл."_s; }
    QString homeAccountAndSync() const override { return u"Аккаунт и синхронизация"_s; }
    QString homeAddToNewPlaylist() const override { return u"Добавить в новый плейлист"_s; }
    QString homeAddToPlaylist() const override { return u"Добавить в плейлист"_s; }
    QString homeDeleteTracksBody() const override
    {
        // Names both results of the action, removal from the playlists and deletion from storage.
        // homeDeleteTracksTitle asks only whether to delete, so the consequence has to be stated
        // here.
        return u"Треки будут убраны из всех плейлистов и удалены из хранилища."_s;
    }
    QString homeDeleteTracksTitle() const override { return u"Удалить треки?"_s; }
    QString homeLoggedIn() const override { return u"Вход выполнен"_s; }
    QString homeNewPlaylistTitle() const override { return u"Новый плейлист"_s; }
    // Differs from homeNoPlaylistsYetPlain by the full stop alone, so both need the same edit.
    QString homeNoPlaylistsYet() const override { return u"Плейлистов пока нет."_s; }
    QString homeNoPlaylistsYetPlain() const override { return u"Плейлистов пока нет"_s; }
    QString homeNoTracksYet() const override { return u"Треков пока нет"_s; }
    QString homePlaylistNameHint() const override { return u"Название плейлиста"_s; }
    QString homeRenamePlaylistTitle() const override { return u"Переименовать плейлист"_s; }
    QString homeSearchHint() const override { return u"Поиск треков и плейлистов"_s; }
    QString homeSettings() const override { return u"Настройки"_s; }
    // Written as a sentence with a full stop, while homeSyncStatusQuotaExceeded gives the same
    // condition as a short status without one.
    QString homeSyncLimitsExceeded() const override { return u"Лимиты синхронизации превышены."_s; }
    QString homeSyncStatusQuotaExceeded() const override { return u"Лимиты синхронизации исчерпаны"_s; }
    QString homeSyncStatusSyncing() const override { return u"Синхронизация"_s; }
    QString homeSyncStatusUpToDate() const override { return u"Всё синхронизировано"_s; }
    QString homeTrackUnrecoverableNotice() const override
    {
        return u"Этот трек невозможно восстановить: "
               u"не найдено ни одного устройства, на котором он был сохранён."_s;
    }
    QString install() const override { return u"Установить"_s; }
    QString languageSection() const override { return u"Язык"_s; }
    QString playerRandomShort() const override { return u"rand"_s; }
    QString playlistOverlayNoTracks() const override { return u"В плейлисте нет треков."_s; }
    QString playlistTracksTooltip() const override { return u"Треки плейлиста"_s; }
    QString skip() const override { return u"Пропустить"_s; }
    QString storageAddStorageFolder() const override { return u"Добавить папку хранилища"_s; }
    QString storageCannotCreateMetaFolder() const override
    {
        // The folder name .corvan is literal and stays as it is. The quoted permission name is
        // what the user has to look for, and the space after the first sentence keeps the joined
        // literals apart.
        return u"Не удаётся создать .corvan в этой папке. "
               u"Предоставьте разрешение «Доступ ко всем файлам» или выберите другую папку."_s;
    }
    QString storageForget() const override { return u"Забыть"_s; }
    QString storageNoStoragesYet() const override { return u"Хранилищ пока нет"_s; }
    QString storagePickInternalFolder() const override
    {
        return u"Выберите папку во внутренней памяти (кроме Documents)."_s;
    }
    QString storageTitle() const override { return u"Хранилище"_s; }
    // Ends in the preposition с, which takes the instrumental case. That is why syncPrivacyPolicy
    // says политикой and not политика: the two have to change together.
    QString syncAgreementAnd() const override { return u" и подтверждаю ознакомление с "_s; }
    QString syncAgreementDot() const override { return u"."_s; }
    QString syncConnectedServerStorage() const override { return u"Подключённое серверное хранилище"_s; }
    QString syncCreateAndLinkHint() const override
    {
        return u"Чтобы синхронизировать музыку, "
               u"создайте серверное хранилище и привяжите его к текущей папке."_s;
    }
    QString syncCreateServerStorage() const override { return u"Создать серверное хранилище"_s; }
    // A noun phrase for the title, while syncCreateServerStorage uses the verb Создать for the
    // command. Spanish and Hindi share one text for both.
    QString syncCreateStorageDialogTitle() const override { return u"Создание серверного хранилища"_s; }
    QString syncCreating() const override { return u"Создание..."_s; }
    QString syncDeleteServerStorageTooltip() const override { return u"Удалить серверное хранилище"_s; }
    QString syncDeleteStorageDialogBody() const override
    {
        return u"После удаления серверного хранилища все привязанные "
               u"к нему папки перестанут синхронизироваться."_s;
    }
    QString syncDeleteStorageDialogTitle() const override { return u"Удалить серверное хранилище?"_s; }
    QString syncFailedToSetPassword() const override { return u"Не удалось задать пароль"_s; }
    // Names the action of forgetting the password, like storageForget, and is not a question to a
    // user who has lost it.
    QString syncForgetPassword() const override { return u"Забыть пароль"_s; }
    QString syncMasterPassword() const override { return u"Мастер-пароль"_s; }
    QString syncNow() const override { return u"Синхронизировать"_s; }
    QString syncPasswordSaved() const override { return u"Пароль сохранён"_s; }
    QString syncPleaseSelectServerStorage() const override
    {
        return u"Выберите серверное хранилище, с которым нужно синхронизировать текущее."_s;
    }
    // Stands in the instrumental case to fit after syncAgreementAnd. Used alone as a heading it
    // would be ungrammatical.
    QString syncPrivacyPolicy() const override { return u"политикой обработки персональных данных"_s; }
    QString syncSectionAccount() const override { return u"Аккаунт"_s; }
    QString syncSectionCurrentFolder() const override { return u"Текущая папка"_s; }
    QString syncSectionSync() const override { return u"Синхронизация"_s; }
    QString syncSelectStorageFirst() const override { return u"Сначала выберите хранилище"_s; }
    QString syncSendCode() const override { return u"Отправить код"_s; }
    // Starts the consent sentence. Followed by syncUserAgreement, syncAgreementAnd,
    // syncPrivacyPolicy and syncAgreementDot it reads "Я даю согласие на ... и подтверждаю
    // ознакомление с политикой ...". The spaces sit in this piece and in syncAgreementAnd, so the
    // two noun phrases must stay free of outer spaces.
    QString syncSendCodeAgreementPrefix() const override { return u"Я даю "_s; }
    QString syncSending() const override { return u"Отправка..."_s; }
    QString syncSetPassword() const override { return u"Задать пароль"_s; }
    QString syncStatusError() const override { return u"Ошибка"_s; }
    QString syncStorageNameHint() const override { return u"Название хранилища"_s; }
    QString syncUserAgreement() const override { return u"согласие на обработку персональных данных"_s; }
    QString syncVerifying() const override { return u"Проверка..."_s; }
    QString trackSyncUnrecoverableTooltip() const override
    {
        // Сейчас limits the claim to the present, whereas homeTrackUnrecoverableNotice states the
        // cause and sets no such limit.
        return u"Сейчас трек невозможно восстановить"_s;
    }
    QString updateBannerMessage() const override
    {
        return u"Доступна новая версия приложения, установите обновления"_s;
    }

    QString syncServerTitle() const override { return u"Сервер синхронизации"_s; }
    QString syncServerSave() const override { return u"Проверить и сохранить"_s; }
    // Same text as syncVerifying, though Spanish and Hindi word the two differently, so a change
    // here does not call for one there.
    QString syncServerChecking() const override { return u"Проверка..."_s; }
    QString syncServerTrust() const override { return u"Доверять"_s; }
    QString syncServerSignOutToChange() const override
    {
        // Tells the user the required order: sign out first, then change the sync server.
        return u"Чтобы сменить сервер синхронизации, выйдите из аккаунта."_s;
    }
    QString syncServerInvalidAddress() const override
    {
        return u"Введите адрес сервера, например https://192.168.1.10:8787."_s;
    }
    QString syncServerPlainHttpRefused() const override
    {
        // Plain http is described as allowed for this computer only, and the second half tells the
        // user which kind of address to enter instead.
        return u"Простой http разрешён только для этого компьютера: введите адрес https://."_s;
    }
    // SHA-256 is the name of the hash and stays untranslated. The certificate messages below use
    // the same word, отпечаток, so the user can connect the label with the instruction.
    QString syncServerFingerprint() const override { return u"Отпечаток SHA-256"_s; }
    QString syncMasterPasswordRepeat() const override { return u"Повторите мастер-пароль"_s; }
    QString syncMasterPasswordNotRecoverable() const override
    {
        // Keeps the warning and its reason in one sentence: even the server cannot restore the
        // password, and the synced music will not open without it.
        return u"Этот мастер-пароль никто не сможет восстановить, даже сервер: сохраните его, ведь без него синхронизированную музыку не открыть."_s;
    }
    QString syncPasswordsDoNotMatch() const override { return u"Пароли не совпадают"_s; }

    // The time goes in as given after через, so "0:45" produces "Отправить повторно через 0:45".
    QString syncResendIn(const QString& time) const override { return u"Отправить повторно через "_s + time; }
    QString syncStatusLabel(const QString& label) const override { return u"Статус: "_s + label; }
    QString syncEncryptionLabel(const QString& label) const override { return u"Шифрование: "_s + label; }
    QString homeLimitsUpdatedAt(const QString& time) const override
    {
        return u"Лимиты будут обновлены: "_s + time;
    }
    QString homeLoginWithStatus(const QString& status) const override { return u"Войти • "_s + status; }
    // The number comes last, after a colon, so the wording fits any count: 1 gives "Выбрано: 1"
    // and 5 gives "Выбрано: 5". With the number first, the word would have to agree with it.
    QString homeSelectedCount(int count) const override { return u"Выбрано: "_s + QString::number(count); }
    // The abbreviation avoids the three Russian plural forms: 1 трек, 2 трека and 5 треков all
    // become "1 тр.", "2 тр." and "5 тр.". Spelling the word out would need a rule based on the
    // last digits of the count.
    QString playlistTracksCount(int count) const override { return QString::number(count) + u" тр."_s; }
    QString syncServerLabel(const QString& address) const override
    {
        return u"Сервер синхронизации: "_s + address;
    }
    QString syncServerSaved(const QString& address) const override
    {
        // The phrase по адресу takes the case ending, so the address itself can follow unchanged.
        // The literals provide the spaces on both sides.
        return u"Сохранено: служба синхронизации по адресу "_s + address + u" отвечает."_s;
    }
    QString syncServerLatestVersion(const QString& version) const override
    {
        // там refers to the server without naming it, so the line depends on nearby text to say
        // which server is meant.
        return u"Последняя версия плеера там: "_s + version;
    }
    QString syncServerUnreachable(const QString& address) const override
    {
        return address + u" недоступен: запущена ли служба и открыт ли её порт?"_s;
    }
    QString syncServerNotSyncService(const QString& address) const override
    {
        // Used where a reply came but was not that of the sync service, so it points to the
        // address and port. syncServerUnreachable covers the case of no access at all.
        return address + u" отвечает не как служба синхронизации: проверьте адрес и порт."_s;
    }
    QString syncServerCertificateUntrusted(const QString& address) const override
    {
        // The fingerprint comparison replaces the missing confirmation by an authority. только
        // если makes trust conditional on a match, and a softer wording would lose that rule.
        return u"Сертификат "_s + address
            + u" не подтверждён ни одним центром, известным этому компьютеру. Сравните его отпечаток с тем, что вывела служба, и доверяйте ему, только если они совпадают."_s;
    }
    QString syncServerCertificateChanged(const QString& address) const override
    {
        // Here an earlier trusted certificate exists and the new one differs, so the text states
        // the refusal before the condition for accepting it.
        return address
            + u" показывает не тот сертификат, которому вы доверились, поэтому он отклонён. Доверяйте новому, только если его отпечаток совпадает с тем, что вывела служба."_s;
    }
    QString syncCertificateNotTrusted(const QString& address) const override
    {
        // A shorter notice than the two above: it gives no fingerprint advice and sends the user
        // to the sync server setting instead.
        return u"Сертификату "_s + address + u" нет доверия: проверьте сервер синхронизации."_s;
    }
};

// Gives other source files access to the catalogue without exposing the class. The reference can
// be kept and reused, since later calls return the same object.
const AppLocalizations& appLocalizationsRu()
{
    // Constructed once, on the first call, even if several threads arrive together. It lives until
    // static objects are destroyed at exit, so the reference must not be used after that.
    static const AppLocalizationsRu catalogue;
    return catalogue;
}

}  // namespace corvan
