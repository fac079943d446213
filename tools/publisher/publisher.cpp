/*
 * Builds the list file for a release folder and reads such lists back. listRelease walks the
 * folder and turns skipped or unfit entries into Problems. It gives each file a type letter from
 * TypeRules, digests all files in parallel with progress on the Console, and renders a SyncList as
 * text. It returns false as soon as problems exist, once before digesting and once after, so a
 * caller must check the Problems it passes in. packagedPaths feeds listRelease the paths an
 * existing list marked as packed, and downloadsFrom counts what changed against a list from
 * loadEarlierList.
 */
#include "publisher.h"

#include "console.h"
#include "stagedfiles.h"

#include "inventory/filewalk.h"
#include "inventory/package.h"
#include "inventory/paralleldigests.h"
#include "synclist/synclist.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

namespace Publisher {

namespace {

    const QString EmptyDigest = QString(32, QLatin1Char('0'));

    bool isDigestText(const QString &digest)
    {
        static const QRegularExpression hex(QStringLiteral("\\A[0-9a-f]{32}\\z"));
        return hex.match(digest).hasMatch();
    }

    bool isTypeLetter(const QString &type)
    {
        // Accepts one printable ASCII character, excluding space, DEL and the comma; "u" passes,
        // while "uu", " " and "," fail.
        return type.size() == 1 && type.at(0).unicode() > 0x20 && type.at(0).unicode() < 0x7f
            && type != QLatin1String(",");
    }

    bool isCompressedType(const QString &type)
    {
        // Asks a throwaway entry with an empty path and digest whether the letter means packed, so
        // this check and SyncEntry's own check use the same rule.
        return SyncEntry(QString(), QString(), type).isCompressed();
    }

    QString fileName(const QString &path)
    {
        // Takes the text after the last '/': "bin/a.dll" gives "a.dll", and a path with no '/'
        // comes back whole.
        return path.section(QLatin1Char('/'), -1);
    }

    // Said once after the problems they are about, in lines that fit a terminal.
    const QString LinkAdvice
        = QStringLiteral("Symbolic links are never published, since the server does not follow "
                         "them:\nreplace each with a copy of what it points to.");
    const QString HiddenAdvice = QStringLiteral(
        "Hidden files and folders cannot be listed: the updater never sees them in an "
        "installation,\nso it would fetch them on every run. Rename them or move them out of the "
        "release.");
    const QString NameAdvice = QStringLiteral("A list file cannot carry such names: rename them.");

    // Where a link points, for telling its owner what to do about it.
    QString linkDescription(const QString &root, const QString &path)
    {
        // The target is read before exists() because exists() follows the link, and a dangling
        // link still has a target worth naming.
        const QFileInfo link(root + QLatin1Char('/') + path);
        const QString target = link.symLinkTarget();
        const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
        if (!link.exists())
            return QStringLiteral("a symbolic link to nothing (%1)").arg(target);
        const QString canonical = link.canonicalFilePath();
        // Comparing canonical paths resolves chains of links on either side before deciding where
        // the link lands.
        if (canonical == canonicalRoot)
            return QStringLiteral("a symbolic link to the release folder itself");
        // The trailing '/' on the prefix keeps a sibling from counting as inside: with root
        // /a/rel, a target of /a/rel2/x is reported as out of the release.
        if (!canonical.startsWith(canonicalRoot + QLatin1Char('/')))
            return QStringLiteral("a symbolic link out of the release, to %1").arg(canonical);
        // Strips the root and its slash to show a release-relative path, and adds '/' when the
        // target is a folder.
        return QStringLiteral("a symbolic link to %1")
            .arg(canonical.mid(canonicalRoot.size() + 1) + (link.isDir() ? "/" : ""));
    }

    Problem skippedProblem(const QString &root, const FileWalk::Skipped &skipped)
    {
        // The walker marks folders with a trailing '/', which picks the wording below.
        const bool folder = skipped.path.endsWith(QLatin1Char('/'));
        switch (skipped.reason) {
        case FileWalk::Skip::Hidden:
            return { skipped.path,
                     folder ? QStringLiteral("a hidden folder") : QStringLiteral("a hidden file"),
                     HiddenAdvice };
        case FileWalk::Skip::Link:
            return { skipped.path, linkDescription(root, skipped.path), LinkAdvice };
        case FileWalk::Skip::Unreadable:
            // An empty path means the walk could not read the root itself.
            return { skipped.path,
                     skipped.path.isEmpty() ? QStringLiteral("the release folder cannot be read")
                         : folder ? QStringLiteral("a folder that cannot be read, so its files "
                                                   "cannot be listed")
                                  : QStringLiteral("cannot be examined") };
        case FileWalk::Skip::BlankAtEdge:
            return { skipped.path,
                     QStringLiteral("the path begins or ends with white space, which a list file "
                                    "drops"),
                     NameAdvice };
        case FileWalk::Skip::UndecodableName:
            return { skipped.path, QStringLiteral("the name is not valid UTF-8"), NameAdvice };
        case FileWalk::Skip::NotAFile:
            return { skipped.path,
                     QStringLiteral("not a regular file (a device, pipe or socket)") };
        }
        // Reached only for a reason value the switch does not name, giving an empty description.
        return { skipped.path, QString() };
    }

} // namespace

QString problemLine(const Problem &problem)
{
    if (problem.path.isEmpty())
        return problem.text;
    // Quotes a path with leading or trailing white space so the blanks show: " a.txt" prints as
    // "\" a.txt\": " plus the text.
    const bool blanks = problem.path != problem.path.trimmed();
    return (blanks ? QLatin1Char('"') + problem.path + QLatin1Char('"') : problem.path)
        + QStringLiteral(": ") + problem.text;
}

bool parseVersion(const QString &text, int *major, int *minor)
{
    // At most nine digits per part keeps toInt within int range; "01.20" gives 1 and 20, and on
    // failure neither output is written.
    static const QRegularExpression form(QStringLiteral("\\A(\\d{1,9})\\.(\\d{1,9})\\z"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return false;
    *major = match.captured(1).toInt();
    *minor = match.captured(2).toInt();
    return true;
}

bool isKnownType(const QString &type)
{
    // These are the letters TypeRules::lettersWithoutMeaning treats as meaningful; any other valid
    // letter is collected there.
    return type.size() == 1 && QStringLiteral("ucevikbm").contains(type);
}

bool TypeRules::add(const QString &rule, QString *errorString)
{
    // Splits at the first '=', so "c=a=b*" gives type "c" and glob "a=b*"; with no '=', equals is
    // -1 and the check below rejects the rule.
    const int equals = rule.indexOf(QLatin1Char('='));
    const QString type = rule.left(equals);
    const QString glob = rule.mid(equals + 1);
    if (equals < 0 || !isTypeLetter(type) || glob.isEmpty()) {
        *errorString = QStringLiteral("type rule \"%1\" is not LETTER=GLOB").arg(rule);
        return false;
    }
    Rule r;
    r.type = type;
    // A glob containing '/' is matched against the whole relative path, and otherwise only against
    // the file name.
    r.wholePath = glob.contains(QLatin1Char('/'));
    // The converted pattern is anchored, so the whole name must match; case folding is fixed when
    // each rule is added, so m_ignoreCase must be set before add is called.
    r.pattern = QRegularExpression(QRegularExpression::wildcardToRegularExpression(glob),
                                   m_ignoreCase ? QRegularExpression::CaseInsensitiveOption
                                                : QRegularExpression::NoPatternOption);
    if (!r.pattern.isValid()) {
        *errorString = glob.contains(QLatin1Char('['))
            ? QStringLiteral("type rule \"%1\": a [...] set in \"%2\" is not closed or is empty")
                  .arg(rule, glob)
            : QStringLiteral("type rule \"%1\": \"%2\" is not a valid glob").arg(rule, glob);
        return false;
    }
    // Rules keep their order because typeFor returns the first match.
    m_rules.append(r);
    return true;
}

bool TypeRules::setDefaultType(const QString &type, QString *errorString)
{
    if (!isTypeLetter(type)) {
        *errorString = QStringLiteral("default type \"%1\" is not a single letter").arg(type);
        return false;
    }
    m_defaultType = type;
    return true;
}

// With rules "c=*.dll" then "u=*", "bin/a.dll" gets "c" and "readme" gets "u"; a path that no rule
// matches gets m_defaultType.
QString TypeRules::typeFor(const QString &path) const
{
    const QString name = fileName(path);
    for (const Rule &rule : m_rules) {
        if (rule.pattern.match(rule.wholePath ? path : name).hasMatch())
            return rule.type;
    }
    return m_defaultType;
}

// Lists each valid but unknown letter once, in rule order, with the default letter last.
QStringList TypeRules::lettersWithoutMeaning() const
{
    QStringList letters;
    for (const Rule &rule : m_rules) {
        if (!isKnownType(rule.type) && !letters.contains(rule.type))
            letters.append(rule.type);
    }
    if (!isKnownType(m_defaultType) && !letters.contains(m_defaultType))
        letters.append(m_defaultType);
    return letters;
}

bool ReleaseFile::isCompressed() const
{
    return isCompressedType(type);
}

// Gathers paths marked packed in the release's list file and in its unpacked list package; a list
// that does not finish loading adds nothing, and a missing or unpackable package is passed over.
QSet<QString> packagedPaths(const QString &root)
{
    QSet<QString> paths;
    const auto add = [&paths](const SyncList &list) {
        if (!list.isDone())
            return;
        for (const QString &path : list.paths()) {
            if (list.isCompressed(path))
                paths.insert(path);
        }
    };
    add(*SyncList::load(root, ReleaseListName));
    QFile package(root + QLatin1Char('/') + ListPackageName);
    QByteArray text;
    if (package.open(QIODevice::ReadOnly) && Package::unpack(package.readAll(), &text)) {
        QBuffer buffer(&text);
        buffer.open(QIODevice::ReadOnly);
        add(*SyncList::load(root, buffer));
    }
    return paths;
}

bool listRelease(const QString &root, int major, int minor, const TypeRules &rules,
                 const QString &title, const QSet<QString> &packaged, Console &console,
                 ReleaseList *list, Problems *problems)
{
    // Links are refused here, so each one comes back as a skipped entry and becomes a Problem
    // below.
    const FileWalk::Result walked = FileWalk::walk(root, FileWalk::Links::Refuse);
    for (const FileWalk::Skipped &skipped : walked.skipped) {
        // A hidden staging leftover only draws a warning, so it does not block the run the way
        // other hidden entries do.
        if (skipped.reason == FileWalk::Skip::Hidden
            && StagedFiles::isStagingName(fileName(skipped.path))) {
            console.warn(QStringLiteral("%1: left by an interrupted run of update-publisher; not "
                                        "listed (remove it)")
                             .arg(skipped.path));
            continue;
        }
        problems->append(skippedProblem(root, skipped));
    }

    // All paths are collected first, so a package file can be matched to its source whatever order
    // the walk returned them in.
    QSet<QString> present;
    for (const FileWalk::File &file : walked.files)
        present.insert(file.path);
    QList<ReleaseFile> files;
    qint64 totalBytes = 0;
    for (const FileWalk::File &file : walked.files) {
        const QString &path = file.path;
        // The list, the list package and the signature are written by the publisher and never
        // listed.
        if (path == ReleaseListName || path == ListPackageName || path == SignatureName)
            continue;
        // "X" plus the package extension is taken to be X's package and skipped when an earlier
        // list packed X, or when X is present and its type now packs; otherwise it is listed like
        // any file.
        if (path.endsWith(QLatin1String(Package::Extension))) {
            const QString source = path.chopped(int(qstrlen(Package::Extension)));
            if (packaged.contains(source)
                || (present.contains(source) && isCompressedType(rules.typeFor(source))))
                continue;
        }
        ReleaseFile release;
        release.path = path;
        release.type = rules.typeFor(path);
        release.scanned = true;
        release.size = file.size;
        release.modified = file.modified;
        release.changed = file.changed;
        const QString problem = SyncList::entryProblem(SyncEntry(path, EmptyDigest, release.type));
        if (!problem.isEmpty())
            problems->append({ path, problem, NameAdvice });
        // The quint64 cast makes the comparison with Package::MaxLength unsigned.
        if (release.isCompressed() && quint64(file.size) > Package::MaxLength)
            problems->append(
                { path,
                  QStringLiteral("%1, too large for a package (at most 4 GiB less one byte); "
                                 "give it a type that is not packed")
                      .arg(Console::bytesText(file.size)) });
        // The path where this file's package is written must not hold a link or a folder;
        // isSymLink is tested first because exists() follows links.
        if (release.isCompressed()) {
            const QString package = path + QLatin1String(Package::Extension);
            const QFileInfo info(root + QLatin1Char('/') + package);
            if (info.isSymLink() || (info.exists() && !info.isFile()))
                problems->append({ package,
                                   QStringLiteral("the package of %1 goes here, but this is %2")
                                       .arg(path,
                                            info.isSymLink() ? QStringLiteral("a link")
                                                             : QStringLiteral("a folder")) });
        }
        // Opened once now, so that every unreadable file is named before the long work.
        QFile readable(root + QLatin1Char('/') + path);
        // The file closes when readable leaves scope at the end of the iteration.
        if (!readable.open(QIODevice::ReadOnly))
            problems->append({ path, QStringLiteral("cannot be opened for reading") });
        totalBytes += file.size;
        files.append(release);
    }
    // Any problem, including those from skipped entries, stops the run before any digesting.
    if (!problems->isEmpty())
        return false;

    QStringList absolute;
    absolute.reserve(files.size());
    // absolute keeps the order of files, so digests.take(i) belongs to files[i].
    for (const ReleaseFile &file : std::as_const(files))
        absolute.append(root + QLatin1Char('/') + file.path);
    console.beginWork(QStringLiteral("Scanning %1: %2, %3")
                          .arg(root, Console::count(files.size(), "file", "files"),
                               Console::bytesText(totalBytes)),
                      totalBytes);
    QElapsedTimer timer;
    timer.start();
    {
        // The block ends the ParallelDigests before endWork is called.
        ParallelDigests digests(absolute);
        for (qsizetype i = 0; i < files.size(); ++i) {
            console.setWorkItem(files.at(i).path);
            // Waits in 100 ms slices and updates progress between them, so the bar moves while a
            // large file is read; results are taken in list order.
            while (!digests.waitFor(i, 100))
                console.setWorkDone(digests.bytesRead());
            const QString digest = digests.take(i);
            // Error text starting "Unable to open" is reported as an open failure, and any other
            // non-digest as a short read.
            if (isDigestText(digest))
                files[i].digest = digest;
            else
                problems->append({ files.at(i).path,
                                   digest.startsWith(QLatin1String("Unable to open"))
                                       ? QStringLiteral("cannot be opened for reading")
                                       : QStringLiteral("cannot be read to its end") });
        }
        // A last update after the final file, so progress reaches the total.
        console.setWorkDone(digests.bytesRead());
    }
    console.endWork();
    if (!problems->isEmpty())
        return false;
    console.print(QStringLiteral("Digested %1, %2 in %3")
                      .arg(Console::count(files.size(), "file", "files"),
                           Console::bytesText(totalBytes), Console::durationText(timer.elapsed())));

    // byPath lets the files be re-emitted in made.paths() order, which may differ from walk order.
    SyncList made(root, major, minor);
    QHash<QString, ReleaseFile> byPath;
    for (const ReleaseFile &file : std::as_const(files)) {
        made.addEntry(SyncEntry(file.path, file.digest, file.type));
        byPath.insert(file.path, file);
    }
    QString error;
    list->text = made.fileText(title, &error);
    // Empty text means rendering failed; the Problem has no path, so problemLine prints the error
    // alone.
    if (list->text.isEmpty()) {
        problems->append({ QString(), error });
        return false;
    }
    list->major = major;
    list->minor = minor;
    list->files.clear();
    for (const QString &path : made.paths())
        list->files.append(byPath.value(path));
    return true;
}

// Only path, type and digest are filled from the list; size and times stay at their defaults.
bool readReleaseList(const QString &root, ReleaseList *list, QString *errorString)
{
    QFile file(root + QLatin1Char('/') + ReleaseListName);
    if (!file.open(QIODevice::ReadOnly)) {
        *errorString = QStringLiteral("%1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    list->text = file.readAll();
    // readAll reports no failure itself, so the device error is checked after it.
    if (file.error() != QFileDevice::NoError) {
        *errorString = QStringLiteral("%1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    QBuffer buffer(&list->text);
    buffer.open(QIODevice::ReadOnly);
    const auto loaded = SyncList::load(root, buffer);
    list->major = loaded->majorVersion();
    list->minor = loaded->minorVersion();
    list->files.clear();
    for (const QString &path : loaded->paths()) {
        const SyncEntry entry = loaded->entry(path);
        ReleaseFile file;
        file.path = path;
        file.type = entry.type();
        file.digest = entry.digest();
        list->files.append(file);
    }
    return true;
}

// A folder argument means its list file, or its list package when no list file exists; any other
// path is read as given.
std::unique_ptr<SyncList> loadEarlierList(const QString &path, QString *errorString)
{
    QString file = path;
    if (QFileInfo(path).isDir()) {
        file = path + QLatin1Char('/') + ReleaseListName;
        if (!QFileInfo::exists(file))
            file = path + QLatin1Char('/') + ListPackageName;
    }
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly)) {
        *errorString = QStringLiteral("%1: %2").arg(file, input.errorString());
        return nullptr;
    }
    QByteArray text = input.readAll();
    // A name ending in the package extension is unpacked before parsing.
    if (file.endsWith(QLatin1String(Package::Extension))) {
        QByteArray unpacked;
        if (!Package::unpack(text, &unpacked)) {
            *errorString = QStringLiteral("%1: not a package").arg(file);
            return nullptr;
        }
        text = unpacked;
    }
    QBuffer buffer(&text);
    buffer.open(QIODevice::ReadOnly);
    auto list = SyncList::load(QString(), buffer);
    // A parse that does not finish is treated as not being a list file at all.
    if (!list->isDone()) {
        *errorString = QStringLiteral("%1: not a list file").arg(file);
        return nullptr;
    }
    return list;
}

// Starts from listPackageSize, then adds every file the earlier list does not hold in sync, or all
// files when earlier is null; a path missing from sizes adds 0. With a 2000-byte package and files
// of 100 and 300 bytes where the 100-byte one is in sync, the result is 1 file and 2300 bytes.
Downloads downloadsFrom(const ReleaseList &list, const QHash<QString, qint64> &sizes,
                        qint64 listPackageSize, const SyncList *earlier)
{
    Downloads downloads;
    downloads.bytes = listPackageSize;
    for (const ReleaseFile &file : list.files) {
        if (earlier && earlier->isInSync(SyncEntry(file.path, file.digest, file.type)))
            continue;
        ++downloads.files;
        downloads.bytes += sizes.value(file.path);
    }
    return downloads;
}

} // namespace Publisher
