/*
 * Lists the regular files under a root folder, depth first, and records every name it passes over
 * with a reason. walk() builds a Walker. Its walkRoot() resolves the root and calls walkFolder()
 * recursively, which sorts each folder's regular files with nameLess and appends them to the
 * shared Result before walking its sorted subfolders, so the order never varies. The Walker keeps
 * a stack of canonical paths of the folders currently open, pushed before and popped after each
 * descent, to refuse links that lead back up. Unix builds read entries through POSIX calls, other
 * builds through QDir and QFileInfo, and examine() reads one file's stamps the same way walk()
 * does.
 */
#include "filewalk.h"

#include <QFile>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#endif

namespace FileWalk {

namespace {

    // Compares case-insensitively, with the exact UTF-16 comparison used only to break ties, so
    // names differing only in case still sort the same way on every run. Example: "a" comes before
    // "B", where plain < would put "B" first (0x42 < 0x61), and "Readme" comes before "readme"
    // since 'R' < 'r'.
    bool nameLess(const QString &a, const QString &b)
    {
        const int folded = QString::compare(a, b, Qt::CaseInsensitive);
        return folded != 0 ? folded < 0 : a < b;
    }

    bool isHidden(const QString &name)
    {
        return name.startsWith(QLatin1Char('.'));
    }

#ifdef Q_OS_UNIX

    qint64 nanoseconds(const struct timespec &time)
    {
        // Seconds and nanoseconds become one count; a signed 64-bit count of nanoseconds reaches
        // about 292 years either side of the epoch.
        return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
    }

    // Qt can only show names that decode; the others are walked by their bytes and shown with
    // the bytes outside printable ASCII escaped.
    QString escapedName(const QByteArray &raw)
    {
        QString text;
        for (const char c : raw) {
            const auto byte = static_cast<unsigned char>(c);
            // Backslash is escaped as well, so an escape in the output can't be mistaken for a
            // literal backslash in the name: the bytes 'a', 0xff, '\' become "a\xff\x5c".
            if (byte >= 0x20 && byte < 0x7f && byte != '\\')
                text += QLatin1Char(c);
            else
                text += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
        }
        return text;
    }

    class Walker
    {
    public:
        explicit Walker(Links links)
            : m_links(links)
        {
        }

        Result result;

        void walkRoot(const QString &root)
        {
            const QByteArray native = QFile::encodeName(root);
            // realpath both tests that the root exists and gives its canonical form for the chain.
            // ENOENT means a missing root, which leaves the Result empty as an empty folder would;
            // any other failure reports the root itself, path "", as Unreadable.
            char *canonical = ::realpath(native.constData(), nullptr);
            if (!canonical) {
                if (errno != ENOENT)
                    result.skipped.append({ QString(), Skip::Unreadable });
                return;
            }
            m_chain.append(QByteArray(canonical));
            std::free(canonical);
            // The root is opened by the path as given, while the chain holds its canonical form;
            // entries below are reached by appending raw names to the given path.
            walkFolder(native, QString());
        }

    private:
        // One directory entry: the decoded name builds paths and sorts, the raw bytes go to system
        // calls.
        struct Entry
        {
            QString name;
            QByteArray raw;
            // Starts as the data of the entry itself and is replaced by its target's data once a
            // followed link resolves.
            struct stat info;
            // Stays true for a followed link even after info describes the target; it decides
            // whether a folder needs realpath for the cycle check.
            bool isLink;
        };

        void skip(const QString &path, Skip reason) { result.skipped.append({ path, reason }); }

        // `relative` is "" for the root, else the folder's path with "/" at the end.
        void walkFolder(const QByteArray &native, const QString &relative)
        {
            DIR *dir = ::opendir(native.constData());
            if (!dir) {
                skip(relative, Skip::Unreadable);
                return;
            }
            QList<Entry> files;
            QList<Entry> folders;
            bool complete = true;
            for (;;) {
                // readdir returns null both at the end and on error; clearing errno first tells
                // the two apart.
                errno = 0;
                const dirent *found = ::readdir(dir);
                if (!found) {
                    complete = errno == 0;
                    break;
                }
                const QByteArray raw(found->d_name);
                if (raw == "." || raw == "..")
                    continue;
                Entry entry;
                entry.raw = raw;
                entry.name = QFile::decodeName(raw);
                // A name is kept only when decoding and encoding give back the same bytes;
                // otherwise a path built from the QString would name another file, so it is
                // reported with its bytes escaped.
                if (QFile::encodeName(entry.name) != raw) {
                    skip(relative + escapedName(raw), Skip::UndecodableName);
                    continue;
                }
                // Stats the entry relative to the open folder without following a link, so a link
                // is known as a link before Links is applied.
                if (::fstatat(::dirfd(dir), raw.constData(), &entry.info, AT_SYMLINK_NOFOLLOW)
                    != 0) {
                    skip(relative + entry.name, Skip::Unreadable);
                    continue;
                }
                // Tested after the stat so a hidden folder is reported with its "/"; a hidden name
                // that can't be stat'd is reported as Unreadable instead.
                if (isHidden(entry.name)) {
                    skip(relative + entry.name + (S_ISDIR(entry.info.st_mode) ? "/" : ""),
                         Skip::Hidden);
                    continue;
                }
                entry.isLink = S_ISLNK(entry.info.st_mode);
                if (entry.isLink) {
                    // The second fstatat follows the link. Failure, as for a link to nothing, is
                    // reported as Link; success replaces info so the target's type, size and
                    // stamps are used.
                    if (m_links == Links::Refuse
                        || ::fstatat(::dirfd(dir), raw.constData(), &entry.info, 0) != 0) {
                        skip(relative + entry.name, Skip::Link);
                        continue;
                    }
                }
                if (S_ISDIR(entry.info.st_mode))
                    folders.append(entry);
                else if (S_ISREG(entry.info.st_mode))
                    files.append(entry);
                else
                    skip(relative + entry.name, Skip::NotAFile);
            }
            ::closedir(dir);
            // A listing that broke off reports the folder as Unreadable, yet the entries read
            // before the error are still walked.
            if (!complete)
                skip(relative, Skip::Unreadable);

            const auto byName
                = [](const Entry &a, const Entry &b) { return nameLess(a.name, b.name); };
            std::sort(files.begin(), files.end(), byName);
            std::sort(folders.begin(), folders.end(), byName);

            for (const Entry &entry : std::as_const(files)) {
                const QString path = relative + entry.name;
                // Only the whole relative path is tested: "a b/c.txt" passes, while " a/c.txt" and
                // "c.txt " are reported as BlankAtEdge.
                if (path != path.trimmed()) {
                    skip(path, Skip::BlankAtEdge);
                    continue;
                }
#ifdef Q_OS_DARWIN
                // macOS names the nanosecond stamps st_mtimespec and st_ctimespec, where other
                // systems use st_mtim and st_ctim.
                const qint64 modified = nanoseconds(entry.info.st_mtimespec);
                const qint64 changed = nanoseconds(entry.info.st_ctimespec);
#else
                const qint64 modified = nanoseconds(entry.info.st_mtim);
                const qint64 changed = nanoseconds(entry.info.st_ctim);
#endif
                result.files.append({ path, qint64(entry.info.st_size), modified, changed });
            }

            // Subfolders are walked only after all of this folder's files are listed, so a
            // folder's files come before anything beneath it.
            for (const Entry &entry : std::as_const(folders)) {
                const QByteArray childNative = native + '/' + entry.raw;
                const QString childRelative = relative + entry.name + QLatin1Char('/');
                QByteArray canonical;
                if (entry.isLink) {
                    // A link's real location can't be known from its name, so it is resolved; a
                    // failure reports the folder, with its "/", as Unreadable.
                    char *resolved = ::realpath(childNative.constData(), nullptr);
                    if (!resolved) {
                        skip(childRelative, Skip::Unreadable);
                        continue;
                    }
                    canonical = resolved;
                    std::free(resolved);
                    // Only a folder above this one makes a cycle; a link to a folder elsewhere
                    // in the tree is walked like any other folder.
                    if (m_chain.contains(canonical)) {
                        skip(relative + entry.name, Skip::Link);
                        continue;
                    }
                } else {
                    // A folder reached without a link lies at its parent's canonical path plus its
                    // name, so no realpath call is needed.
                    canonical = m_chain.last() + '/' + entry.raw;
                }
                // The push and pop around the recursion keep m_chain holding exactly the canonical
                // paths from the root down to the folder being walked.
                m_chain.append(canonical);
                walkFolder(childNative, childRelative);
                m_chain.removeLast();
            }
        }

        const Links m_links;
        QList<QByteArray> m_chain; // canonical paths of the folders being walked, root first
    };

#else

    qint64 nanoseconds(const QDateTime &time)
    {
        // QFileInfo gives milliseconds, so these stamps are only millisecond precise; an invalid
        // time yields 0.
        return time.isValid() ? time.toMSecsSinceEpoch() * 1000000 : 0;
    }

    class Walker
    {
    public:
        explicit Walker(Links links)
            : m_links(links)
        {
        }

        Result result;

        void walkRoot(const QString &root)
        {
            const QFileInfo info(root);
            // A missing root leaves the Result empty, as on Unix; an unreadable root is reported
            // by walkFolder with path "".
            if (!info.exists())
                return;
            m_chain.append(info.canonicalFilePath());
            walkFolder(info.absoluteFilePath(), QString());
        }

    private:
        void skip(const QString &path, Skip reason) { result.skipped.append({ path, reason }); }

        void walkFolder(const QString &folder, const QString &relative)
        {
            QDir dir(folder);
            if (!QFileInfo(folder).isReadable()) {
                skip(relative, Skip::Unreadable);
                return;
            }
            // Hidden and System entries are listed on purpose, so they are reported as skipped
            // rather than silently left out.
            dir.setFilter(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
            dir.setSorting(QDir::Unsorted);
            QFileInfoList files;
            QFileInfoList folders;
            const QFileInfoList found = dir.entryInfoList();
            for (const QFileInfo &info : found) {
                const QString name = info.fileName();
                // Either a leading dot or the file system's own hidden attribute counts as hidden.
                if (isHidden(name) || info.isHidden()) {
                    skip(relative + name + (info.isDir() ? "/" : ""), Skip::Hidden);
                } else if (info.isSymLink() && (m_links == Links::Refuse || !info.exists())) {
                    // Links are skipped under Refuse, and under Follow when exists(), which
                    // follows the link, finds no target; isDir and isFile below then describe the
                    // target.
                    skip(relative + name, Skip::Link);
                } else if (info.isDir()) {
                    folders.append(info);
                } else if (info.isFile()) {
                    files.append(info);
                } else {
                    skip(relative + name, Skip::NotAFile);
                }
            }
            const auto byName = [](const QFileInfo &a, const QFileInfo &b) {
                return nameLess(a.fileName(), b.fileName());
            };
            std::sort(files.begin(), files.end(), byName);
            std::sort(folders.begin(), folders.end(), byName);

            for (const QFileInfo &info : std::as_const(files)) {
                const QString path = relative + info.fileName();
                if (path != path.trimmed()) {
                    skip(path, Skip::BlankAtEdge);
                    continue;
                }
                result.files.append({ path, info.size(), nanoseconds(info.lastModified()),
                                      nanoseconds(info.metadataChangeTime()) });
            }
            for (const QFileInfo &info : std::as_const(folders)) {
                const QString canonical = info.canonicalFilePath();
                // Only links are checked for cycles: a followed link whose canonical path is one
                // of the open folders above it is reported as Link.
                if (info.isSymLink() && m_chain.contains(canonical)) {
                    skip(relative + info.fileName(), Skip::Link);
                    continue;
                }
                m_chain.append(canonical);
                walkFolder(info.absoluteFilePath(), relative + info.fileName() + QLatin1Char('/'));
                m_chain.removeLast();
            }
        }

        const Links m_links;
        QStringList m_chain;
    };

#endif

} // namespace

// lstat does not follow links, so a link, even to a regular file, returns false. The stamps are
// computed exactly as in the walk so the result can be compared with a walked File; on failure
// *file is left untouched.
bool examine(const QString &path, File *file)
{
#ifdef Q_OS_UNIX
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    file->size = qint64(info.st_size);
#ifdef Q_OS_DARWIN
    file->modified = nanoseconds(info.st_mtimespec);
    file->changed = nanoseconds(info.st_ctimespec);
#else
    file->modified = nanoseconds(info.st_mtim);
    file->changed = nanoseconds(info.st_ctim);
#endif
#else
    const QFileInfo info(path);
    // isSymLink is tested first because isFile would describe the link's target.
    if (info.isSymLink() || !info.isFile())
        return false;
    file->size = info.size();
    file->modified = nanoseconds(info.lastModified());
    file->changed = nanoseconds(info.metadataChangeTime());
#endif
    return true;
}

Result walk(const QString &root, Links links)
{
    Walker walker(links);
    walker.walkRoot(root);
    // The result is moved out, since the walker is discarded on return.
    return std::move(walker.result);
}

} // namespace FileWalk
