#include "synclist/synclist.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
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

private:
    static void write(const QString &path, const QByteArray &content)
    {
        QVERIFY(writeTestFile(path, content));
    }
    static QString md5(const QByteArray &data)
    {
        return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
    }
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
    write(r + "/.hiddendir/f.txt", "h");
    // A link back to the root must not make the walk go round for ever.
    QVERIFY(QFile::link(r, r + "/loop"));
}

void tst_Scan::scanOnWorker()
{
    const auto list = scan(m_dir.path());
    QTRY_VERIFY(list->isDone());
    QVERIFY(list->wait(5000));

    const QStringList expectedOrder = {"A.dll", "b.dll", "empty.txt", "Cfg/x.ini",
                                       "data/maps/m.bin", "sub/inner/f.txt"};
    const QStringList messages = list->takeMessages();
    QStringList walked;
    for (const QString &line : messages)
        walked.append(line.section(QLatin1String(" ["), 0, 0));
    QCOMPARE(walked, expectedOrder);
    QCOMPARE(messages.first(), "A.dll [" + md5("ay") + "]");

    QCOMPARE(list->count(), expectedOrder.size());
    QCOMPARE(list->paths(), QStringList({"A.dll", "b.dll", "empty.txt", "Cfg/x.ini",
                                         "data/maps/m.bin", "sub/inner/f.txt"}));
    QCOMPARE(list->entry("empty.txt").digest(), QString(32, QLatin1Char('0')));
    QCOMPARE(list->entry("sub/inner/f.txt").digest(), md5("deep"));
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
    QVERIFY(list->diff(master).isEmpty());
}

void tst_Scan::emptyAndMissingRoots()
{
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("only/dirs/here");
    auto list = scan(dir.path());
    QTRY_VERIFY(list->isDone());
    QCOMPARE(list->count(), 0);

    list = scan(dir.path() + "/does-not-exist");
    QTRY_VERIFY(list->isDone());
    QCOMPARE(list->count(), 0);
}

void tst_Scan::unreadableFile()
{
#ifdef Q_OS_LINUX
    QTemporaryDir dir;
    QFile::setPermissions(dir.path(), QFile::Permissions(0x7755));
    const QString locked = dir.path() + "/locked.bin";
    write(locked, "secret");
    write(dir.path() + "/open.txt", "fine");
    QVERIFY(QFile::setPermissions(locked, QFileDevice::Permissions()));

    // Root reads everything; checking as an ordinary user makes the file truly unreadable.
    const bool root = ::geteuid() == 0;
    if (root)
        ::setfsuid(65534);
    SyncList list(dir.path(), 0, 0);
    list.scanDirectory(dir.path());
    if (root)
        ::setfsuid(0);

    QCOMPARE(list.entry("locked.bin").digest(), "Unable to open file [" + locked + "]");
    QCOMPARE(list.entry("open.txt").digest(), md5("fine"));
    QCOMPARE(list.takeMessages().first(),
             "locked.bin [Unable to open file [" + locked + "]]");
#else
    QSKIP("needs a way to make a file unreadable");
#endif
}

QTEST_GUILESS_MAIN(tst_Scan)
#include "tst_scan.moc"
