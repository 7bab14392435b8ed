// The message catalogues, language codes and the build setting parser.
#include "config/build_config.h"
#include "l10n/app_localizations.h"
#include "l10n/locale.h"
#include "state/locale_controller.h"

#include <QTest>
#include <QWidget>

using namespace Qt::StringLiterals;

namespace corvan {

class TestLocalization : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void localeByCode_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("expected");  // empty: not found
        QTest::newRow("exact") << u"es"_s << u"es"_s;
        QTest::newRow("upper case with blanks") << u"  ZH \t"_s << u"zh"_s;
        QTest::newRow("hindi") << u"hi"_s << u"hi"_s;
        QTest::newRow("unsupported") << u"de"_s << QString();
        QTest::newRow("region is not a language") << u"en_US"_s << QString();
        QTest::newRow("empty") << QString() << QString();
    }

    void localeByCode()
    {
        QFETCH(QString, code);
        QFETCH(QString, expected);
        const auto locale = corvan::localeByCode(code);
        QCOMPARE(locale ? locale->languageCode() : QString(), expected);
    }

    void deprecatedSubtagsTakeTheirCurrentForm_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("expected");
        QTest::newRow("iw") << u"iw"_s << u"he"_s;
        QTest::newRow("in") << u"in"_s << u"id"_s;
        QTest::newRow("ji") << u"ji"_s << u"yi"_s;
        QTest::newRow("mo") << u"mo"_s << u"ro"_s;
        QTest::newRow("yuu, the last entry") << u"yuu"_s << u"yug"_s;
        QTest::newRow("current code") << u"ru"_s << u"ru"_s;
    }

    void deprecatedSubtagsTakeTheirCurrentForm()
    {
        QFETCH(QString, code);
        QFETCH(QString, expected);
        QCOMPARE(Locale(code).languageCode(), expected);
    }

    void supportedLocalesInPickerOrder()
    {
        QStringList codes;
        for (const Locale& locale : supportedLocales()) {
            codes.append(locale.languageCode());
            QVERIFY(AppLocalizationsDelegate::isSupported(locale));
            QCOMPARE(AppLocalizationsDelegate::load(locale).localeName(), locale.languageCode());
        }
        QCOMPARE(codes, (QStringList {u"en"_s, u"ru"_s, u"es"_s, u"zh"_s, u"hi"_s}));
        QVERIFY(!AppLocalizationsDelegate::isSupported(Locale(u"de"_s)));
        QVERIFY(!AppLocalizationsDelegate::shouldReload());
    }

    void everyCatalogueHasEveryText()
    {
        const AppLocalizations& en = appLocalizationsEn();
        for (const Locale& locale : supportedLocales()) {
            const AppLocalizations& l10n = lookupAppLocalizations(locale);
            int sameAsEnglish = 0;
#define CORVAN_CHECK_MESSAGE(name)                                                                           \
    QVERIFY2(!l10n.name().trimmed().isEmpty() || en.name().trimmed().isEmpty(),                              \
        qPrintable(locale.languageCode() + u": "_s + QStringLiteral(#name)));                                \
    sameAsEnglish += l10n.name() == en.name() ? 1 : 0;
            CORVAN_PLAIN_MESSAGES(CORVAN_CHECK_MESSAGE)
#undef CORVAN_CHECK_MESSAGE
            // The shuffle button reads "rand" in every language.
            QCOMPARE(l10n.playerRandomShort(), u"rand"_s);
            // A translated catalogue shares only punctuation-like texts with English (and "rand").
            if (locale.languageCode() != u"en"_s) {
                QVERIFY2(sameAsEnglish - 1 <= 2, qPrintable(locale.languageCode()));
            }
        }
    }

    void argumentsTakeTheirPlace_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("timeFirst");  // syncResendIn puts the time first
        QTest::addColumn<bool>("countLast");  // homeSelectedCount puts the number last
        QTest::addColumn<QString>("statusPrefixEnd");  // how "Status: " ends before the label
        QTest::newRow("en") << u"en"_s << false << false << u": "_s;
        QTest::newRow("ru") << u"ru"_s << false << true << u": "_s;
        QTest::newRow("es") << u"es"_s << false << false << u": "_s;
        QTest::newRow("zh") << u"zh"_s << true << true << u"："_s;
        QTest::newRow("hi") << u"hi"_s << true << false << u": "_s;
    }

    void argumentsTakeTheirPlace()
    {
        QFETCH(QString, code);
        QFETCH(bool, timeFirst);
        QFETCH(bool, countLast);
        QFETCH(QString, statusPrefixEnd);
        const AppLocalizations& l10n = lookupAppLocalizations(Locale(code));

        const QString resend = l10n.syncResendIn(u"01:05"_s);
        QVERIFY2(timeFirst ? resend.startsWith(u"01:05"_s) : resend.endsWith(u"01:05"_s), qPrintable(resend));
        const QString selected = l10n.homeSelectedCount(12);
        QVERIFY2(countLast ? selected.endsWith(u"12"_s) : selected.startsWith(u"12"_s), qPrintable(selected));
        QVERIFY(l10n.playlistTracksCount(7).startsWith(u"7"_s));
        QVERIFY(l10n.syncStatusLabel(u"X"_s).endsWith(statusPrefixEnd + u"X"_s));
        QVERIFY(l10n.syncEncryptionLabel(u"X"_s).endsWith(statusPrefixEnd + u"X"_s));
        QVERIFY(l10n.homeLimitsUpdatedAt(u"2026-03-05 09:07"_s).endsWith(u"2026-03-05 09:07"_s));
        QVERIFY(l10n.homeLoginWithStatus(u"X"_s).endsWith(u" • X"_s));
        QCOMPARE(l10n.homeLoggedInWithStatus(u"a@b.c"_s, u"X"_s), u"a@b.c • X"_s);
        QVERIFY(l10n.storageCannotCreateMetaFolder().contains(u".corvan"_s));
    }

    void catalogueFollowsTheNearestLanguage()
    {
        QWidget root;
        QWidget child(&root);
        QCOMPARE(AppLocalizations::of(&child).localeName(), u"en"_s);
        AppLocalizations::setLanguageOf(&root, u"ru"_s);
        QCOMPARE(AppLocalizations::of(&child).localeName(), u"ru"_s);
        QCOMPARE(AppLocalizations::of(&child).storageTitle(), appLocalizationsRu().storageTitle());
    }

    void bannerHeightFactor_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("expected");
        QTest::newRow("default") << u"0.25"_s << 0.25;
        QTest::newRow("other number") << u" 0.4 "_s << 0.4;
        QTest::newRow("not a number") << u"quarter"_s << 0.25;
        QTest::newRow("empty") << QString() << 0.25;
        QTest::newRow("infinite") << u"inf"_s << 0.25;
    }

    void bannerHeightFactor()
    {
        QFETCH(QString, text);
        QFETCH(double, expected);
        QCOMPARE(BuildConfig::parseUpdateBannerHeightFactor(text), expected);
    }
};

}  // namespace corvan

QTEST_MAIN(corvan::TestLocalization)
#include "test_localization.moc"
