#pragma once

#include "synclist/listsignature.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class SyncList;

// What update-publisher does, kept apart from its command line so it can be tested.
namespace Publisher {

// The list file a release is published with, and what a client asks for with os=win.
inline const QString ReleaseListName = QStringLiteral("synclist.syn.win");
// Beside it when the release is signed; updaters that trust a key fetch it like any file.
inline const QString SignatureName = ReleaseListName + QLatin1String(ListSignature::FileSuffix);

using LineSink = std::function<void(const QString &line)>;

// "MAJOR.MINOR" with two non-negative decimal numbers.
bool parseVersion(const QString &text, int *major, int *minor);

// Assigns type letters to release paths: the first matching rule wins, else the default.
// A pattern without "/" matches a file name anywhere ("*.dll"); one with "/" matches the
// whole relative path ("tools/*.exe"); "*" does not cross "/".
class TypeRules
{
public:
    // rule: LETTER=GLOB, e.g. c=*.dll
    bool add(const QString &rule, QString *errorString);
    bool setDefaultType(const QString &type, QString *errorString);
    QString typeFor(const QString &path) const;

private:
    struct Rule
    {
        QString type;
        QRegularExpression pattern;
        bool wholePath = false;
    };
    QList<Rule> m_rules;
    QString m_defaultType = QStringLiteral("u");
};

// Scans a release folder (the updater's own scan) and writes its list file. The list file,
// its signature and packages are never listed. Returns the number of files listed, or -1 with
// *errorString set.
int writeReleaseList(const QString &releaseDir, int major, int minor, const TypeRules &rules,
                     const QString &title, QString *errorString);

struct PackResult
{
    int packed = 0;
    int failed = 0;
};

// Runs the compression pass over the release's list on the list's worker thread, passing
// each of its lines to `progress` as it comes. A compressed file that no longer matches its
// digest in the list counts as failed: the list must be made again.
PackResult packRelease(const QString &releaseDir, const LineSink &progress, QString *errorString);

} // namespace Publisher
