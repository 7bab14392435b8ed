// Search as the composition root wires it: the results follow the query and the real library of a
// scanned folder (tags from a prepared reader).
#include "test_support.h"

#include "composition_root.h"
#include "state/search_query_provider.h"
#include "state/search_results_provider.h"

#include <qcoro/qcorotask.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

QStringList titlesOf(const SearchResults& results)
{
    QStringList titles;
    for (const Track& track : results.tracks) {
        titles.append(track.title);
    }
    return titles;
}

}  // namespace

class TestSearchLibrary : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void resultsFollowTheQueryAndTheLibrary()
    {
        test::TestDirs dirs;
        const QString music = dirs.makeFolder(u"music"_s);
        test::FakeTagReader tags;
        tags.tags.insert(u"jude.mp3"_s, AudioTag {u"Hey Jude"_s, u"The Beatles"_s, 431000, {}});
        tags.tags.insert(u"kick.mp3"_s, AudioTag {u"Kickstart My Heart"_s, u"Mötley Crüe"_s, 282000, {}});
        tags.tags.insert(u"paint.mp3"_s, AudioTag {u"Paint It Black"_s, u"The Rolling Stones"_s, 202000, {}});
        for (const QString& name : tags.tags.keys()) {
            test::writeFile(music + u'/' + name, "audio");
        }
        test::writeJson(dirs.appSupportDirs().current + u"/app_settings.json"_s,
            AppSettings {{test::storage(u"S"_s, music)}, music}.toJson());

        CompositionRoot root {test::platformWith(tags), dirs.appSupportDirs()};
        SearchResultsController& results = root.searchResultsProvider();
        QCOMPARE(&results, &root.searchResultsProvider());
        LibraryController& library = root.libraryControllerProvider();
        QTRY_COMPARE(library.state().tracks.size(), 3);

        root.searchQueryProvider().setText(u"jud beat"_s);
        QTRY_COMPARE(titlesOf(results.state()), QStringList {u"Hey Jude"_s});
        root.searchQueryProvider().setText(u"Motley Crue"_s);
        QTRY_COMPARE(titlesOf(results.state()), QStringList {u"Kickstart My Heart"_s});

        // Deleting the shown track empties the results without another keystroke.
        QCoro::waitFor(library.deleteTracks({results.state().tracks.constFirst().id}));
        QTRY_COMPARE(titlesOf(results.state()), QStringList());
        QCOMPARE(library.state().tracks.size(), 2);
        library.dispose();
        QTRY_VERIFY(!library.isDatabaseOpen());
    }
};

}  // namespace corvan

QTEST_GUILESS_MAIN(corvan::TestSearchLibrary)
#include "test_search_library.moc"
