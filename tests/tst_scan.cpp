/*
 * Checks the directory scan at two levels: SyncList's scan, run on a worker by start() in
 * ScanAndCompare mode, and FileWalk::walk, which returns the files it keeps plus a reason for each
 * path it passes over. initTestCase builds a shared tree in m_dir, with hidden names and a link
 * back to the root, and scanOnWorker reads it. The other tests build their own trees with the
 * test-file helpers and remove them through a scope guard. The Linux-only tests lower the
 * file-system uid during the walk so permissions hold even when run as root, and they are skipped
 * elsewhere.
 */
#include "inventory/filewalk.h"
#include "synclist/synclist.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include "testfiles.h"

#ifdef Q_OS_LINUX
#include <sys/fsuid.h>
#include <unistd.h>
#endif

class tst_Scan : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void scanOnWorker();
    void nestedDirectoryWithoutFiles();
    void emptyAndMissingRoots();
    void unreadableFile();
    void linksAndNames_data();
    void linksAndNames();
    void walkReportsWhatItPassesOver();
    void unreadableFolder();

private:
    // QVERIFY returns from this helper, not from the calling test, so a failed write records a
    // failure but the caller carries on.
    static void write(const QString &path, const QByteArray &content)
    {
        QVERIFY(writeTestFile(path, content));
    }
    // Lower-case hex MD5, the form the scan stores as an entry's digest.
    static QString md5(const QByteArray &data)
    {
        return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
    }
    // Returns while the scan is still running; callers must wait with isDone() or wait() before
    // reading the list.
    static std::unique_ptr<SyncList> scan(const QString &root)
    {
        auto list = std::make_unique<SyncList>(root, 0, 0);
        list->setMode(SyncList::ScanAndCompare);
        list->start();
        return list;
    }

    QTemporaryDir m_dir;
};

void tst_Scan::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString r = m_dir.path();
    write(r + "/b.dll", "bee");
    write(r + "/A.dll", "ay");
    write(r + "/empty.txt", "");
    write(r + "/Cfg/x.ini", "[x]");
    write(r + "/data/maps/m.bin", "map");
    write(r + "/sub/inner/f.txt", "deep");
    write(r + "/.hidden", "h");
    // Both the hidden file and the hidden folder are expected to stay out of the scan.
    write(r + "/.hiddendir/f.txt", "h");
    // A link back to the root must not make the walk go round for ever.
    QVERIFY(QFile::link(r, r + "/loop"));
}

void tst_Scan::scanOnWorker()
{
    const auto list = scan(m_dir.path());
    QTRY_VERIFY(list->isDone());
    QVERIFY(list->wait(5000));

    // Files of a folder come before its subfolders, and names sort with case ignored: A.dll,
    // b.dll, empty.txt, then Cfg, data and sub.
    const QStringList expectedOrder = {"A.dll", "b.dll", "empty.txt", "Cfg/x.ini",
                                       "data/maps/m.bin", "sub/inner/f.txt"};
    // Each message reads "path [digest]". The text before " [" is the path, so the messages also
    // record the order of the walk.
    const QStringList messages = list->takeMessages();
    QStringList walked;
    for (const QString &line : messages)
        walked.append(line.section(QLatin1String(" ["), 0, 0));
    QCOMPARE(walked, expectedOrder);
    QCOMPARE(messages.first(), "A.dll [" + md5("ay") + "]");

    QCOMPARE(list->count(), expectedOrder.size());
    QCOMPARE(list->paths(), QStringList({"A.dll", "b.dll", "empty.txt", "Cfg/x.ini",
                                         "data/maps/m.bin", "sub/inner/f.txt"}));
    // An empty file gets 32 zeros instead of the MD5 of no bytes.
    QCOMPARE(list->entry("empty.txt").digest(), QString(32, QLatin1Char('0')));
    QCOMPARE(list->entry("sub/inner/f.txt").digest(), md5("deep"));
    // Every scanned entry gets type "u".
    for (const QString &path : list->paths())
        QCOMPARE(list->entry(path).type(), QString("u"));
}

void tst_Scan::nestedDirectoryWithoutFiles()
{
    // data/ holds no file of its own; what lies below it must still be seen, or every update
    // downloads it again.
    QTemporaryDir dir;
    write(dir.path() + "/a.txt", "a");
    write(dir.path() + "/data/maps/m.bin", "m");
    const auto list = scan(dir.path());
    QTRY_VERIFY(list->isDone());
    QCOMPARE(list->paths(), QStringList({"a.txt", "data/maps/m.bin"}));

    SyncList master(dir.path(), 0, 0);
    master.addEntry(SyncEntry("a.txt", md5("a"), "u"));
    master.addEntry(SyncEntry("data/maps/m.bin", md5("m"), "c"));
    // Digests match but the master marks m.bin "c" while the scan marks it "u"; the diff is still
    // empty, so a type difference alone is not reported.
    QVERIFY(list->diff(master).isEmpty());
}

void tst_Scan::emptyAndMissingRoots()
{
    QTemporaryDir dir;
    // A tree with only folders and no files ends with zero entries.
    QDir(dir.path()).mkpath("only/dirs/here");
    auto list = scan(dir.path());
    QTRY_VERIFY(list->isDone());
    QCOMPARE(list->count(), 0);

    // A root that does not exist also finishes, with zero entries, instead of hanging.
    list = scan(dir.path() + "/does-not-exist");
    QTRY_VERIFY(list->isDone());
    QCOMPARE(list->count(), 0);
}

void tst_Scan::unreadableFile()
{
#ifdef Q_OS_LINUX
    QTemporaryDir dir;
    // In Qt's flags 0x7755 lets everyone read and enter the folder, which QTemporaryDir creates
    // owner-only. The lower uid set below can then reach the files inside.
    QFile::setPermissions(dir.path(), QFile::Permissions(0x7755));
    const QString locked = dir.path() + "/locked.bin";
    write(locked, "secret");
    write(dir.path() + "/open.txt", "fine");
    // No permission bits at all, so only root can open it.
    QVERIFY(QFile::setPermissions(locked, QFileDevice::Permissions()));

    // Root reads everything; checking as an ordinary user makes the file truly unreadable.
    const bool root = ::geteuid() == 0;
    // setfsuid changes only the uid used for file access checks, and it is set back to 0 right
    // after the scan.
    if (root)
        ::setfsuid(65534);
    SyncList list(dir.path(), 0, 0);
    // scanDirectory runs on this thread, so the uid change covers the whole scan.
    list.scanDirectory(dir.path());
    if (root)
        ::setfsuid(0);

    // The unopenable file is still listed, with the error text where the digest would be, and the
    // scan goes on to the other file.
    QCOMPARE(list.entry("locked.bin").digest(), "Unable to open file [" + locked + "]");
    QCOMPARE(list.entry("open.txt").digest(), md5("fine"));
    QCOMPARE(list.takeMessages().first(),
             "locked.bin [Unable to open file [" + locked + "]]");
#else
    QSKIP("needs a way to make a file unreadable");
#endif
}

void tst_Scan::linksAndNames_data()
{
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QStringList>("listed");

    // An entry "a -> b" makes a link a pointing at b, and the files under a folder link are listed
    // under the link's own name.
    QTest::newRow("a folder link beside its folder is no cycle")
        << QStringList { "real/f.txt", "alias -> real" }
        << QStringList { "alias/f.txt", "real/f.txt" };
    QTest::newRow("a folder link into another branch is no cycle")
        << QStringList { "a/b/f.txt", "c/link -> ../a" }
        << QStringList { "a/b/f.txt", "c/link/b/f.txt" };
    // Only a link to a folder that contains it is cut; a link that just repeats a folder elsewhere
    // is followed.
    QTest::newRow("a link to a folder above is cut")
        << QStringList { "top.txt", "sub/f.txt", "sub/deeper/up -> ../.." }
        << QStringList { "top.txt", "sub/f.txt" };
    QTest::newRow("file links are followed, dangling ones passed over")
        << QStringList { "g.txt", "glink.txt -> g.txt", "dangling -> nowhere" }
        << QStringList { "g.txt", "glink.txt" };
    // A name with a blank at either end, whether a file or a folder, is left out together with
    // everything below it; blanks inside a name are kept.
    QTest::newRow("blanks at the ends of a path: no entry under a name that does not exist")
        << QStringList { " lead.txt",  "trail.txt ", "mid dle.txt",
                         "dir /x.txt", " dir/y.txt", "sub/z.txt " }
        << QStringList { "mid dle.txt", "dir /x.txt" };
    QTest::newRow("a name that is not UTF-8, a pipe and hidden names are passed over")
        << QStringList { "ok.txt", "bad\\xff.txt", "pipe |", ".hidden", ".dir/f.txt" }
        << QStringList { "ok.txt" };
}

// The updater's scan: what an installation's list holds.
void tst_Scan::linksAndNames()
{
    QFETCH(QStringList, tree);
    QFETCH(QStringList, listed);
    QTemporaryDir dir;
    const auto cleanup = qScopeGuard([&] { removeTestTree(dir.path()); });
    QVERIFY(makeTestTree(dir.path(), tree));
    const auto list = scan(dir.path());
    // wait gives up after 10 seconds, so a cycle that is not cut fails here instead of hanging the
    // test.
    QVERIFY(list->wait(10000));
    QVERIFY(list->isDone());
    QCOMPARE(list->paths(), listed);
    for (const QString &path : listed)
        QCOMPARE(list->entry(path).digest(), md5(readTestFile(dir.path() + "/" + path)));
}

void tst_Scan::walkReportsWhatItPassesOver()
{
    QTemporaryDir dir;
    const auto cleanup = qScopeGuard([&] { removeTestTree(dir.path()); });
    QVERIFY(makeTestTree(dir.path(),
                         { "a.txt", "real/f.txt", "alias -> real", "glink.txt -> a.txt",
                           "out.txt -> /etc/hostname", "dangling -> nowhere", ".hidden.dll",
                           ".config/default.ini", "bad\\xff.txt", " lead.txt", "trail.txt ",
                           "pipe |", "maps/world.wqz" }));
    using FileWalk::Skip;
    // Turns the skips into "reason path" lines and sorts them, so the test does not depend on the
    // order of the skips.
    const auto describe = [](const FileWalk::Result &result) {
        QStringList lines;
        for (const FileWalk::Skipped &skipped : result.skipped)
            lines.append(QStringLiteral("%1 %2").arg(int(skipped.reason)).arg(skipped.path));
        lines.sort();
        return lines;
    };
    const auto line = [](Skip reason, const QString &path) {
        return QStringLiteral("%1 %2").arg(int(reason)).arg(path);
    };

    // With Refuse, every link, whether it points at a file or a folder, dangles or not, is skipped
    // with reason Link.
    const FileWalk::Result refused = FileWalk::walk(dir.path(), FileWalk::Links::Refuse);
    QStringList paths;
    for (const FileWalk::File &file : refused.files)
        paths.append(file.path);
    QCOMPARE(paths, QStringList({ "a.txt", "maps/world.wqz", "real/f.txt" }));
    // A skipped folder is reported once, with a trailing slash, and nothing inside it is listed.
    // The pipe is reported as NotAFile under the name "pipe".
    QStringList expected { line(Skip::Link, "alias"),
                           line(Skip::Link, "glink.txt"),
                           line(Skip::Link, "out.txt"),
                           line(Skip::Link, "dangling"),
                           line(Skip::Hidden, ".hidden.dll"),
                           line(Skip::Hidden, ".config/"),
                           line(Skip::UndecodableName, "bad\\xff.txt"),
                           line(Skip::BlankAtEdge, " lead.txt"),
                           line(Skip::BlankAtEdge, "trail.txt "),
                           line(Skip::NotAFile, "pipe") };
    expected.sort();
    QCOMPARE(describe(refused), expected);
    QCOMPARE(refused.files.first().size, qint64(5));

    // Followed, the same tree loses only the dangling link.
    const FileWalk::Result followed = FileWalk::walk(dir.path(), FileWalk::Links::Follow);
    paths.clear();
    for (const FileWalk::File &file : followed.files)
        paths.append(file.path);
    // With links followed, both file links are listed, including out.txt, whose target is outside
    // the tree, along with the contents of the folder link. Root files come before subfolders, as
    // in the scan.
    QCOMPARE(paths,
             QStringList({ "a.txt", "glink.txt", "out.txt", "alias/f.txt", "maps/world.wqz",
                           "real/f.txt" }));
    // The dangling link is the only Link skip that remains.
    QVERIFY(describe(followed).contains(line(Skip::Link, "dangling")));
    QVERIFY(!describe(followed).contains(line(Skip::Link, "alias")));
}

void tst_Scan::unreadableFolder()
{
#ifdef Q_OS_LINUX
    QTemporaryDir dir;
    QFile::setPermissions(dir.path(), QFile::Permissions(0x7755));
    QVERIFY(makeTestTree(dir.path(), { "a.txt", "sub/c.txt" }));
    // With no permissions, sub cannot be listed.
    QVERIFY(QFile::setPermissions(dir.path() + "/sub", QFileDevice::Permissions()));

    const bool root = ::geteuid() == 0;
    if (root)
        ::setfsuid(65534);
    const FileWalk::Result walked = FileWalk::walk(dir.path(), FileWalk::Links::Refuse);
    if (root)
        ::setfsuid(0);
    // Permissions are restored so that QTemporaryDir can remove the tree afterwards.
    QFile::setPermissions(dir.path() + "/sub", QFile::Permissions(0x7755));

    // a.txt is still found. The unreadable folder gives one Unreadable skip with a trailing slash,
    // and c.txt inside it is never seen.
    QCOMPARE(walked.files.size(), 1);
    QCOMPARE(walked.skipped.size(), 1);
    QCOMPARE(walked.skipped.first().path, QString("sub/"));
    QCOMPARE(walked.skipped.first().reason, FileWalk::Skip::Unreadable);
#else
    QSKIP("needs a way to make a folder unreadable");
#endif
}

QTEST_GUILESS_MAIN(tst_Scan)
#include "tst_scan.moc"
