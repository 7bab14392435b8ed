/*
 * Supplies the Hindi interface text as one object behind the AppLocalizations interface. Fixed
 * messages return whole literals, and messages with a value place the caller's string or number
 * where Hindi word order wants it, often at the front because postpositions follow their noun.
 * appLocalizationsHi() creates the object on first use and returns the same const reference on
 * later calls. The class keeps no state of its own, so a result depends only on the method called
 * and its argument.
 */
#include "l10n/app_localizations.h"

using namespace Qt::StringLiterals;

namespace corvan {

// The literals hold Devanagari text directly, so this source has to be saved and compiled as UTF-8
// or the strings come out garbled. override makes the compiler check each signature against the
// base class.
class AppLocalizationsHi final : public AppLocalizations {
public:
    // Language code without a region. Unlike the other strings it is an identifier, so it stays in
    // Latin letters.
    QString localeName() const override { return u"hi"_s; }

    // Full sentences in this catalogue end with the danda (।) where Spanish and Russian use a full
    // stop. Short labels end without one.
    QString authCodeRequested() const override { return u"कोड का अनुरोध किया गया। अपना ईमेल देखें।"_s; }
    QString authLoggedIn() const override { return u"लॉग इन हो गया"_s; }
    QString authLoggedOut() const override { return u"लॉग आउट हो गया"_s; }
    QString commonCancel() const override { return u"रद्द करें"_s; }
    QString commonCouldNotOpenBrowser() const override { return u"ब्राउज़र नहीं खोला जा सका"_s; }
    QString commonCreate() const override { return u"बनाएं"_s; }
    QString commonDelete() const override { return u"मिटाएं"_s; }
    QString commonEmail() const override { return u"ईमेल"_s; }
    QString commonInvalidEmail() const override { return u"अमान्य ईमेल"_s; }
    QString commonLink() const override { return u"लिंक करें"_s; }
    QString commonLogout() const override { return u"लॉग आउट करें"_s; }
    // OTP stays in Latin letters as a familiar abbreviation, with only the word for code in Hindi.
    QString commonOtpCode() const override { return u"OTP कोड"_s; }
    QString commonPleaseWait() const override { return u"कृपया प्रतीक्षा करें..."_s; }
    QString commonRename() const override { return u"नाम बदलें"_s; }
    QString commonUnknownArtist() const override { return u"अज्ञात कलाकार"_s; }
    QString commonUnlink() const override { return u"अनलिंक करें"_s; }
    QString commonVerify() const override { return u"सत्यापित करें"_s; }
    // e2eeDisabled and e2eeOff use different words, अक्षम and बंद, which keeps the two states
    // distinct for the user.
    QString e2eeDisabled() const override { return u"अक्षम"_s; }
    QString e2eeLoading() const override { return u"लोड हो रहा है..."_s; }
    QString e2eeOff() const override { return u"बंद"_s; }
    QString e2eeOn() const override { return u"चालू"_s; }
    QString homeAccountAndSync() const override { return u"खाता और सिंक"_s; }
    QString homeAddToNewPlaylist() const override { return u"नई प्लेलिस्ट में जोड़ें"_s; }
    QString homeAddToPlaylist() const override { return u"प्लेलिस्ट में जोड़ें"_s; }
    QString homeDeleteTracksBody() const override
    {
        return u"ट्रैक सभी प्लेलिस्ट से हटा दिए जाएंगे और स्टोरेज से मिटा दिए जाएंगे।"_s;
    }
    QString homeDeleteTracksTitle() const override { return u"ट्रैक मिटाएं?"_s; }
    // Worded differently from authLoggedIn, although Spanish and Russian use one text for both.
    // Treat the two as independent strings.
    QString homeLoggedIn() const override { return u"लॉग इन किया गया"_s; }
    QString homeNewPlaylistTitle() const override { return u"नई प्लेलिस्ट"_s; }
    // Same words as homeNoPlaylistsYetPlain with the danda added, so edit the pair together.
    QString homeNoPlaylistsYet() const override { return u"अभी तक कोई प्लेलिस्ट नहीं है।"_s; }
    QString homeNoPlaylistsYetPlain() const override { return u"अभी तक कोई प्लेलिस्ट नहीं है"_s; }
    QString homeNoTracksYet() const override { return u"अभी तक कोई ट्रैक नहीं है"_s; }
    QString homePlaylistNameHint() const override { return u"प्लेलिस्ट का नाम"_s; }
    QString homeRenamePlaylistTitle() const override { return u"प्लेलिस्ट का नाम बदलें"_s; }
    QString homeSearchHint() const override { return u"ट्रैक या प्लेलिस्ट खोजें"_s; }
    QString homeSettings() const override { return u"सेटिंग"_s; }
    QString homeSyncLimitsExceeded() const override { return u"सिंक की सीमाएं पार हो गई हैं।"_s; }
    QString homeSyncStatusQuotaExceeded() const override { return u"सिंक की सीमाएं समाप्त हो गईं"_s; }
    QString homeSyncStatusSyncing() const override { return u"सिंक हो रहा है"_s; }
    QString homeSyncStatusUpToDate() const override { return u"अप-टू-डेट"_s; }
    QString homeTrackUnrecoverableNotice() const override
    {
        // The two literals form one sentence. The space after the comma at the end of the first
        // piece separates it from क्योंकि, since joining literals adds nothing between them.
        return u"इस ट्रैक को रीस्टोर नहीं किया जा सकता, "
               u"क्योंकि ऐसा कोई डिवाइस नहीं मिला जिस पर इसे सेव किया गया था।"_s;
    }
    QString install() const override { return u"इंस्टॉल करें"_s; }
    QString languageSection() const override { return u"भाषा"_s; }
    // The same Latin tag as in the Spanish and Russian catalogues, so this label does not change
    // with the choice among these languages.
    QString playerRandomShort() const override { return u"rand"_s; }
    QString playlistOverlayNoTracks() const override { return u"प्लेलिस्ट में कोई ट्रैक नहीं है।"_s; }
    QString playlistTracksTooltip() const override { return u"प्लेलिस्ट के ट्रैक"_s; }
    QString skip() const override { return u"छोड़ें"_s; }
    QString storageAddStorageFolder() const override { return u"स्टोरेज फ़ोल्डर जोड़ें"_s; }
    QString storageCannotCreateMetaFolder() const override
    {
        // .corvan is a real folder name and must stay exactly as written. The permission is
        // described in ordinary words here, not quoted by name as in the Spanish and Russian
        // texts.
        return u"इस फ़ोल्डर में .corvan नहीं बनाया जा सकता। "
               u"सभी फ़ाइलों का ऐक्सेस दें या कोई दूसरा फ़ोल्डर चुनें।"_s;
    }
    QString storageForget() const override { return u"भूल जाएं"_s; }
    QString storageNoStoragesYet() const override { return u"अभी तक कोई स्टोरेज नहीं है"_s; }
    QString storagePickInternalFolder() const override
    {
        return u"इंटरनल स्टोरेज से कोई फ़ोल्डर चुनें (Documents को छोड़कर)।"_s;
    }
    QString storageTitle() const override { return u"स्टोरेज"_s; }
    // Middle piece of the consent sentence, with a space at both ends. It finishes the first
    // clause with its verb, दी है, and opens the second with मैंने.
    QString syncAgreementAnd() const override { return u" दी है और पुष्टि की है कि मैंने "_s; }
    // More than punctuation: Hindi puts the verb last, so this closing piece holds पढ़ ली है
    // before the danda. Reducing it to a bare full stop would leave the second clause without a
    // verb.
    QString syncAgreementDot() const override { return u" पढ़ ली है।"_s; }
    QString syncConnectedServerStorage() const override { return u"कनेक्ट किया गया सर्वर स्टोरेज"_s; }
    QString syncCreateAndLinkHint() const override
    {
        return u"अपना संगीत सिंक करने के लिए, सर्वर स्टोरेज बनाएं और उसे मौजूदा फ़ोल्डर से लिंक करें।"_s;
    }
    QString syncCreateServerStorage() const override { return u"सर्वर स्टोरेज बनाएं"_s; }
    QString syncCreateStorageDialogTitle() const override { return u"सर्वर स्टोरेज बनाएं"_s; }
    QString syncCreating() const override { return u"बनाया जा रहा है..."_s; }
    QString syncDeleteServerStorageTooltip() const override { return u"सर्वर स्टोरेज मिटाएं"_s; }
    QString syncDeleteStorageDialogBody() const override
    {
        return u"सर्वर स्टोरेज मिटाने पर, उससे लिंक किए गए सभी फ़ोल्डर सिंक होना बंद हो जाएंगे।"_s;
    }
    QString syncDeleteStorageDialogTitle() const override { return u"सर्वर स्टोरेज मिटाएं?"_s; }
    QString syncFailedToSetPassword() const override { return u"पासवर्ड सेट नहीं किया जा सका"_s; }
    // Names the action of forgetting the password, in the same verb form as storageForget, and
    // does not ask whether the user has lost it.
    QString syncForgetPassword() const override { return u"पासवर्ड भूल जाएं"_s; }
    QString syncMasterPassword() const override { return u"मास्टर पासवर्ड"_s; }
    QString syncNow() const override { return u"अभी सिंक करें"_s; }
    QString syncPasswordSaved() const override { return u"पासवर्ड सेव हो गया"_s; }
    QString syncPleaseSelectServerStorage() const override
    {
        return u"कृपया वह सर्वर स्टोरेज चुनें जिसके साथ आप मौजूदा स्टोरेज को सिंक करना चाहते हैं।"_s;
    }
    QString syncPrivacyPolicy() const override { return u"व्यक्तिगत डेटा प्रोसेसिंग नीति"_s; }
    QString syncSectionAccount() const override { return u"खाता"_s; }
    QString syncSectionCurrentFolder() const override { return u"मौजूदा फ़ोल्डर"_s; }
    QString syncSectionSync() const override { return u"सिंक"_s; }
    QString syncSelectStorageFirst() const override { return u"पहले स्टोरेज चुनें"_s; }
    QString syncSendCode() const override { return u"कोड भेजें"_s; }
    // Opens the consent sentence, which continues through syncUserAgreement, syncAgreementAnd,
    // syncPrivacyPolicy and syncAgreementDot in that order. Hindi verbs fall into the third and
    // fifth pieces, so none of the five can be reworded without reading the whole sentence again.
    QString syncSendCodeAgreementPrefix() const override { return u"मैंने "_s; }
    QString syncSending() const override { return u"भेजा जा रहा है..."_s; }
    QString syncSetPassword() const override { return u"पासवर्ड सेट करें"_s; }
    QString syncStatusError() const override { return u"त्रुटि"_s; }
    QString syncStorageNameHint() const override { return u"स्टोरेज का नाम"_s; }
    QString syncUserAgreement() const override { return u"व्यक्तिगत डेटा की प्रोसेसिंग के लिए सहमति"_s; }
    QString syncVerifying() const override { return u"सत्यापित किया जा रहा है..."_s; }
    // Says only that restoring is impossible for now (अभी), while homeTrackUnrecoverableNotice
    // explains that no device holding the track was found.
    QString trackSyncUnrecoverableTooltip() const override
    {
        return u"इस ट्रैक को अभी रीस्टोर नहीं किया जा सकता"_s;
    }
    QString updateBannerMessage() const override
    {
        return u"ऐप का एक नया वर्शन उपलब्ध है, कृपया अपडेट इंस्टॉल करें"_s;
    }

    QString syncServerTitle() const override { return u"सिंक सर्वर"_s; }
    // Names two steps, check and save, so the user expects a test of the server before the address
    // is kept. syncServerChecking is the matching progress text.
    QString syncServerSave() const override { return u"जाँचें और सहेजें"_s; }
    QString syncServerChecking() const override { return u"जाँच हो रही है..."_s; }
    QString syncServerTrust() const override { return u"भरोसा करें"_s; }
    QString syncServerSignOutToChange() const override { return u"सिंक सर्वर बदलने के लिए लॉग आउट करें।"_s; }
    QString syncServerInvalidAddress() const override
    {
        // The sample address stays in Latin letters and digits because the user has to type that
        // form. The danda ends the sentence and is not part of the address.
        return u"सर्वर का पता डालें, जैसे https://192.168.1.10:8787।"_s;
    }
    QString syncServerPlainHttpRefused() const override
    {
        return u"सादा http केवल इसी कंप्यूटर के लिए है: https:// वाला पता डालें।"_s;
    }
    QString syncServerFingerprint() const override { return u"SHA-256 फ़िंगरप्रिंट"_s; }
    QString syncMasterPasswordRepeat() const override { return u"मास्टर पासवर्ड दोबारा डालें"_s; }
    QString syncMasterPasswordNotRecoverable() const override
    {
        // Both halves of the warning matter: nobody, the server included, can bring the password
        // back, and the synced music stays closed without it.
        return u"इस मास्टर पासवर्ड को कोई भी वापस नहीं ला सकता, सर्वर भी नहीं: इसे सँभालकर रखें, क्योंकि इसके बिना आपका सिंक किया हुआ संगीत नहीं खुल सकता।"_s;
    }
    QString syncPasswordsDoNotMatch() const override { return u"पासवर्ड मेल नहीं खाते"_s; }

    // The time comes first because में follows its noun: "0:45" gives "0:45 में फिर से भेजें". The
    // literal therefore starts with a space, the reverse of the Spanish and Russian order.
    QString syncResendIn(const QString& time) const override { return time + u" में फिर से भेजें"_s; }
    QString syncStatusLabel(const QString& label) const override { return u"स्थिति: "_s + label; }
    QString syncEncryptionLabel(const QString& label) const override { return u"एन्क्रिप्शन: "_s + label; }
    QString homeLimitsUpdatedAt(const QString& time) const override
    {
        // Ends in a colon so that the time stands alone and needs no postposition, whatever format
        // the caller chose.
        return u"सीमाएं अपडेट होने का समय: "_s + time;
    }
    QString homeLoginWithStatus(const QString& status) const override { return u"लॉग इन करें • "_s + status; }
    // The word चयनित keeps one form for singular and plural, so no branch on the count is needed:
    // 1 gives "1 चयनित" and 5 gives "5 चयनित". The digits are the Latin ones that QString::number
    // writes.
    QString homeSelectedCount(int count) const override { return QString::number(count) + u" चयनित"_s; }
    QString playlistTracksCount(int count) const override { return QString::number(count) + u" ट्रैक"_s; }
    QString syncServerLabel(const QString& address) const override { return u"सिंक सर्वर: "_s + address; }
    QString syncServerSaved(const QString& address) const override
    {
        // पर must follow the address, so the text is split around it and the second literal opens
        // with a space.
        return u"सहेजा गया: "_s + address + u" पर सिंक सेवा जवाब दे रही है।"_s;
    }
    QString syncServerLatestVersion(const QString& version) const override
    {
        return u"वहाँ प्लेयर का नवीनतम संस्करण: "_s + version;
    }
    QString syncServerUnreachable(const QString& address) const override
    {
        // For a server that could not be reached. It asks about the service and its port, while
        // syncServerNotSyncService is for an address that answers in the wrong way.
        return address + u" तक नहीं पहुँचा जा सकता: क्या सेवा चल रही है और उसका पोर्ट खुला है?"_s;
    }
    QString syncServerNotSyncService(const QString& address) const override
    {
        return address + u" सिंक सेवा की तरह जवाब नहीं देता: पता और पोर्ट जाँचें।"_s;
    }
    QString syncServerCertificateUntrusted(const QString& address) const override
    {
        // The address splits the first sentence because के has to come after it. The text then
        // asks the user to compare fingerprints, and तभी limits trust to the case where both are
        // the same.
        return u"इस कंप्यूटर को ज्ञात कोई भी प्राधिकरण "_s + address
            + u" के प्रमाणपत्र की पुष्टि नहीं करता। इसके फ़िंगरप्रिंट की तुलना सेवा द्वारा दिखाए गए फ़िंगरप्रिंट से करें, और दोनों एक जैसे हों तभी इस पर भरोसा करें।"_s;
    }
    QString syncServerCertificateChanged(const QString& address) const override
    {
        // Reports a mismatch with a certificate the user trusted before, so it first explains the
        // refusal. Trusting the new one again depends on the fingerprint shown by the service.
        return address
            + u" उस प्रमाणपत्र से अलग प्रमाणपत्र दिखा रहा है जिस पर आपने भरोसा किया था, इसलिए उसे अस्वीकार किया गया। नए पर तभी भरोसा करें जब उसका फ़िंगरप्रिंट वही हो जो सेवा ने दिखाया।"_s;
    }
    QString syncCertificateNotTrusted(const QString& address) const override
    {
        return address + u" का प्रमाणपत्र भरोसेमंद नहीं है: सिंक सर्वर जाँचें।"_s;
    }
};

// Returns the base type, so callers depend on the interface and not on this class. The object
// belongs to the function and callers must not delete it.
const AppLocalizations& appLocalizationsHi()
{
    // A local static is constructed when control first passes here, which avoids any dependence on
    // the start-up order of globals in other source files.
    static const AppLocalizationsHi catalogue;
    return catalogue;
}

}  // namespace corvan
