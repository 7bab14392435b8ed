#include "l10n/app_localizations.h"

using namespace Qt::StringLiterals;

namespace corvan {

class AppLocalizationsZh final : public AppLocalizations {
public:
    QString localeName() const override { return u"zh"_s; }

    QString authCodeRequested() const override { return u"验证码已发送，请查收邮件。"_s; }
    QString authLoggedIn() const override { return u"已登录"_s; }
    QString authLoggedOut() const override { return u"已退出登录"_s; }
    QString commonCancel() const override { return u"取消"_s; }
    QString commonCouldNotOpenBrowser() const override { return u"无法打开浏览器"_s; }
    QString commonCreate() const override { return u"创建"_s; }
    QString commonDelete() const override { return u"删除"_s; }
    QString commonEmail() const override { return u"电子邮箱"_s; }
    QString commonInvalidEmail() const override { return u"邮箱地址无效"_s; }
    QString commonLink() const override { return u"关联"_s; }
    QString commonLogout() const override { return u"退出登录"_s; }
    QString commonOtpCode() const override { return u"一次性验证码"_s; }
    QString commonPleaseWait() const override { return u"请稍候..."_s; }
    QString commonRename() const override { return u"重命名"_s; }
    QString commonUnknownArtist() const override { return u"未知艺术家"_s; }
    QString commonUnlink() const override { return u"取消关联"_s; }
    QString commonVerify() const override { return u"验证"_s; }
    QString e2eeDisabled() const override { return u"已禁用"_s; }
    QString e2eeLoading() const override { return u"正在加载..."_s; }
    QString e2eeOff() const override { return u"已关闭"_s; }
    QString e2eeOn() const override { return u"已开启"_s; }
    QString homeAccountAndSync() const override { return u"账户与同步"_s; }
    QString homeAddToNewPlaylist() const override { return u"添加到新播放列表"_s; }
    QString homeAddToPlaylist() const override { return u"添加到播放列表"_s; }
    QString homeDeleteTracksBody() const override
    {
        return u"这些曲目将从所有播放列表中移除，并从存储中删除。"_s;
    }
    QString homeDeleteTracksTitle() const override { return u"删除曲目？"_s; }
    QString homeLoggedIn() const override { return u"已登录"_s; }
    QString homeNewPlaylistTitle() const override { return u"新建播放列表"_s; }
    QString homeNoPlaylistsYet() const override { return u"暂无播放列表。"_s; }
    QString homeNoPlaylistsYetPlain() const override { return u"暂无播放列表"_s; }
    QString homeNoTracksYet() const override { return u"暂无曲目"_s; }
    QString homePlaylistNameHint() const override { return u"播放列表名称"_s; }
    QString homeRenamePlaylistTitle() const override { return u"重命名播放列表"_s; }
    QString homeSearchHint() const override { return u"搜索曲目或播放列表"_s; }
    QString homeSettings() const override { return u"设置"_s; }
    QString homeSyncLimitsExceeded() const override { return u"已超出同步限额。"_s; }
    QString homeSyncStatusQuotaExceeded() const override { return u"同步额度已用完"_s; }
    QString homeSyncStatusSyncing() const override { return u"正在同步"_s; }
    QString homeSyncStatusUpToDate() const override { return u"已是最新"_s; }
    QString homeTrackUnrecoverableNotice() const override
    {
        return u"无法恢复此曲目，因为找不到保存过该曲目的设备。"_s;
    }
    QString install() const override { return u"安装"_s; }
    QString languageSection() const override { return u"语言"_s; }
    QString playerRandomShort() const override { return u"rand"_s; }
    QString playlistOverlayNoTracks() const override { return u"播放列表中没有曲目。"_s; }
    QString playlistTracksTooltip() const override { return u"播放列表曲目"_s; }
    QString skip() const override { return u"跳过"_s; }
    QString storageAddStorageFolder() const override { return u"添加存储文件夹"_s; }
    QString storageCannotCreateMetaFolder() const override
    {
        return u"无法在此文件夹中创建 .corvan。请授予“所有文件访问权限”，或选择其他文件夹。"_s;
    }
    QString storageForget() const override { return u"移除"_s; }
    QString storageNoStoragesYet() const override { return u"暂无存储"_s; }
    QString storagePickInternalFolder() const override
    {
        return u"请选择内部存储中的文件夹（Documents 除外）。"_s;
    }
    QString storageTitle() const override { return u"存储"_s; }
    QString syncAgreementAnd() const override { return u"，并确认已阅读"_s; }
    QString syncAgreementDot() const override { return u"。"_s; }
    QString syncConnectedServerStorage() const override { return u"已连接的服务器存储"_s; }
    QString syncCreateAndLinkHint() const override
    {
        return u"要同步音乐，请创建服务器存储并将其关联到当前文件夹。"_s;
    }
    QString syncCreateServerStorage() const override { return u"创建服务器存储"_s; }
    QString syncCreateStorageDialogTitle() const override { return u"创建服务器存储"_s; }
    QString syncCreating() const override { return u"正在创建..."_s; }
    QString syncDeleteServerStorageTooltip() const override { return u"删除服务器存储"_s; }
    QString syncDeleteStorageDialogBody() const override
    {
        return u"删除服务器存储后，所有与其关联的文件夹都将停止同步。"_s;
    }
    QString syncDeleteStorageDialogTitle() const override { return u"删除服务器存储？"_s; }
    QString syncFailedToSetPassword() const override { return u"设置密码失败"_s; }
    QString syncForgetPassword() const override { return u"清除密码"_s; }
    QString syncMasterPassword() const override { return u"主密码"_s; }
    QString syncNow() const override { return u"立即同步"_s; }
    QString syncPasswordSaved() const override { return u"密码已保存"_s; }
    QString syncPleaseSelectServerStorage() const override
    {
        return u"请选择要与当前存储同步的服务器存储。"_s;
    }
    QString syncPrivacyPolicy() const override { return u"《个人数据处理政策》"_s; }
    QString syncSectionAccount() const override { return u"账户"_s; }
    QString syncSectionCurrentFolder() const override { return u"当前文件夹"_s; }
    QString syncSectionSync() const override { return u"同步"_s; }
    QString syncSelectStorageFirst() const override { return u"请先选择存储"_s; }
    QString syncSendCode() const override { return u"发送验证码"_s; }
    QString syncSendCodeAgreementPrefix() const override { return u"我"_s; }
    QString syncSending() const override { return u"正在发送..."_s; }
    QString syncSetPassword() const override { return u"设置密码"_s; }
    QString syncStatusError() const override { return u"错误"_s; }
    QString syncStorageNameHint() const override { return u"存储名称"_s; }
    QString syncUserAgreement() const override { return u"同意处理个人数据"_s; }
    QString syncVerifying() const override { return u"正在验证..."_s; }
    QString trackSyncUnrecoverableTooltip() const override { return u"此曲目暂时无法恢复"_s; }
    QString updateBannerMessage() const override { return u"应用有新版本可用，请安装更新"_s; }

    QString syncServerTitle() const override { return u"同步服务器"_s; }
    QString syncServerSave() const override { return u"检查并保存"_s; }
    QString syncServerChecking() const override { return u"正在检查..."_s; }
    QString syncServerTrust() const override { return u"信任"_s; }
    QString syncServerSignOutToChange() const override { return u"请先退出登录，再更改同步服务器。"_s; }
    QString syncServerInvalidAddress() const override
    {
        return u"请输入服务器地址，例如 https://192.168.1.10:8787。"_s;
    }
    QString syncServerPlainHttpRefused() const override
    {
        return u"明文 http 仅限本机使用：请输入 https:// 地址。"_s;
    }
    QString syncServerFingerprint() const override { return u"SHA-256 指纹"_s; }
    QString syncMasterPasswordRepeat() const override { return u"再次输入主密码"_s; }
    QString syncMasterPasswordNotRecoverable() const override
    {
        return u"任何人都无法找回此主密码，服务器也不能：请妥善保管，没有它就无法打开已同步的音乐。"_s;
    }
    QString syncPasswordsDoNotMatch() const override { return u"两次输入的密码不一致"_s; }

    QString syncResendIn(const QString& time) const override { return time + u"后重新发送"_s; }
    QString syncStatusLabel(const QString& label) const override { return u"状态："_s + label; }
    QString syncEncryptionLabel(const QString& label) const override { return u"加密："_s + label; }
    QString homeLimitsUpdatedAt(const QString& time) const override { return u"限额更新时间："_s + time; }
    QString homeLoginWithStatus(const QString& status) const override { return u"登录 • "_s + status; }
    QString homeSelectedCount(int count) const override { return u"已选择 "_s + QString::number(count); }
    QString playlistTracksCount(int count) const override { return QString::number(count) + u" 首曲目"_s; }
    QString syncServerLabel(const QString& address) const override { return u"同步服务器："_s + address; }
    QString syncServerSaved(const QString& address) const override
    {
        return u"已保存："_s + address + u" 上的同步服务有响应。"_s;
    }
    QString syncServerLatestVersion(const QString& version) const override
    {
        return u"该服务器上的最新播放器版本："_s + version;
    }
    QString syncServerUnreachable(const QString& address) const override
    {
        return u"无法连接 "_s + address + u"：服务是否在运行，端口是否已开放？"_s;
    }
    QString syncServerNotSyncService(const QString& address) const override
    {
        return address + u" 的响应不像同步服务：请检查地址和端口。"_s;
    }
    QString syncServerCertificateUntrusted(const QString& address) const override
    {
        return u"本机已知的证书颁发机构都不为 "_s + address
            + u" 的证书担保。请将其指纹与服务输出的指纹比对，只有两者相同时才信任它。"_s;
    }
    QString syncServerCertificateChanged(const QString& address) const override
    {
        return address
            + u" 出示的证书与您信任的不同，因此已被拒绝。只有新证书的指纹与服务输出的一致时才信任它。"_s;
    }
    QString syncCertificateNotTrusted(const QString& address) const override
    {
        return address + u" 的证书不受信任：请检查同步服务器。"_s;
    }
};

const AppLocalizations& appLocalizationsZh()
{
    static const AppLocalizationsZh catalogue;
    return catalogue;
}

}  // namespace corvan
