#pragma once

#include "synclist/listsignature.h"

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class Console;
class SyncList;

// What update-publisher does, kept apart from its command line so it can be tested.
namespace Publisher {

// The list file a release is published with, and what a client asks for with os=win.
inline const QString ReleaseListName = QStringLiteral("synclist.syn.win");
// The list's package, the first thing every updater fetches.
inline const QString ListPackageName = ReleaseListName + QLatin1String(".wqz");
// Beside it when the release is signed; updaters that trust a key fetch it like any file.
inline const QString SignatureName = ReleaseListName + QLatin1String(ListSignature::FileSuffix);

using LineSink = std::function<void(const QString &line)>;

// One thing that keeps a release from being published, named by the path it concerns ("" for
// the release folder itself).
struct Problem
{
    QString path;
    QString text;
    // What to do about problems of this kind; said once after all of them.
    QString advice = QString();
};
using Problems = QList<Problem>;
// "PATH: TEXT", the path quoted when blanks at its ends would not show.
QString problemLine(const Problem &problem);

// "MAJOR.MINOR" with two non-negative decimal numbers.
bool parseVersion(const QString &text, int *major, int *minor);

// Assigns type letters to release paths: the first matching rule wins, else the default.
// A pattern without "/" matches a file name anywhere ("*.dll"); one with "/" matches the
// whole relative path ("tools/*.exe"); "*" does not cross "/". Letters and patterns match
// case-sensitively unless setIgnoreCase(true) was called before the rules were added.
class TypeRules
{
public:
    // rule: LETTER=GLOB, e.g. c=*.dll
    bool add(const QString &rule, QString *errorString);
    bool setDefaultType(const QString &type, QString *errorString);
    void setIgnoreCase(bool ignore) { m_ignoreCase = ignore; }
    QString typeFor(const QString &path) const;
    // The letters of the rules and the default that updaters know nothing special of, once each.
    QStringList lettersWithoutMeaning() const;

private:
    struct Rule
    {
        QString type;
        QRegularExpression pattern;
        bool wholePath = false;
    };
    QList<Rule> m_rules;
    QString m_defaultType = QStringLiteral("u");
    bool m_ignoreCase = false;
};

// Whether updaters treat a type letter in a way of its own (u c e v i k b m).
bool isKnownType(const QString &type);

// A file as the release's list names it.
struct ReleaseFile
{
    QString path;
    QString type;
    QString digest;
    // Known when the file was scanned in this run: its size and the stamps of FileWalk::File,
    // taken before it was digested, so a later change shows without reading it again.
    bool scanned = false;
    qint64 size = -1;
    qint64 modified = 0;
    qint64 changed = 0;

    bool isCompressed() const;
};

struct ReleaseList
{
    int major = 0;
    int minor = 0;
    QList<ReleaseFile> files; // in the list's order
    QByteArray text; // the list file's bytes
};

// The paths a release folder's present lists (the list file and the list in its package) give
// a compressed type: "PATH.wqz" beside each is a package of the publisher, never a file of the
// release. A list that cannot be read adds nothing.
QSet<QString> packagedPaths(const QString &root);

// Scans a release folder with the updater's own walk and digests, without following links,
// and makes its list. Every file is listed or named in *problems: hidden names, links, names a
// list cannot carry, files too large for their type's package, unreadable folders and files.
// Problems found by the walk are reported before any file is read. The list file, its package,
// its signature and the packages of `packaged` (and of the new list's compressed files) are
// the publisher's own and never listed. Nothing is written.
bool listRelease(const QString &root, int major, int minor, const TypeRules &rules,
                 const QString &title, const QSet<QString> &packaged, Console &console,
                 ReleaseList *list, Problems *problems);

// Reads the release's list file. False with *errorString set when it cannot be read.
bool readReleaseList(const QString &root, ReleaseList *list, QString *errorString);
// A list given as an earlier release's folder or as its list file (or the list's package).
std::unique_ptr<SyncList> loadEarlierList(const QString &path, QString *errorString);

// What an updater downloads: for every file it fetches, its package or the file itself, plus
// the list's package.
struct Downloads
{
    int files = 0;
    qint64 bytes = 0;
};
// From nothing (earlier == nullptr), or from an installation in step with `earlier`: files it
// lacks or that differ, except those of types that are only fetched when missing. `sizes`
// holds the bytes sent for each path.
Downloads downloadsFrom(const ReleaseList &list, const QHash<QString, qint64> &sizes,
                        qint64 listPackageSize, const SyncList *earlier);

} // namespace Publisher
