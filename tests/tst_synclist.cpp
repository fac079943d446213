#include "synclist/synclist.h"

#include <QTemporaryDir>
#include <QTest>

class tst_SyncList : public QObject
{
    Q_OBJECT

private slots:
    void pathOrder_data();
    void pathOrder();
    void entryTrimsAndTypes_data();
    void entryTrimsAndTypes();
    void addEntryReplaces();
    void lookupsOfUnknownPaths();
    void takeMessages();
    void removeListFile();
    void diff_data();
    void diff();
};

void tst_SyncList::pathOrder_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("less");
    QTest::newRow("top level before nested") << "z.txt" << "a/a.txt" << true;
    QTest::newRow("nested after top level") << "a/a.txt" << "z.txt" << false;
    QTest::newRow("upper case first") << "Z.txt" << "b.txt" << true;
    QTest::newRow("case sensitive") << "b.txt" << "B.txt" << false;
    QTest::newRow("backslash nests") << "data\\x.bin" << "zz.bin" << false;
    QTest::newRow("depth does not matter") << "a/b/c.txt" << "a/z.txt" << true;
    QTest::newRow("prefix first") << "ab" << "abc" << true;
    QTest::newRow("equal") << "same" << "same" << false;
    QTest::newRow("backslash vs slash key") << "data/x.bin" << "data\\x.bin" << true;
}

void tst_SyncList::pathOrder()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, less);
    QCOMPARE(pathLess(a, b), less);

    SyncList list("/tmp", 0, 0);
    list.addEntry(SyncEntry(b, "d", "u"));
    list.addEntry(SyncEntry(a, "d", "u"));
    if (a != b)
        QCOMPARE(list.paths().first(), less ? a : b);
}

void tst_SyncList::entryTrimsAndTypes_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("compressed");
    QTest::addColumn<bool>("presenceOnly");
    QTest::addColumn<bool>("notice");
    QTest::addColumn<bool>("run");
    QTest::newRow("c") << " c" << true << false << false << false;
    QTest::newRow("e") << "e" << true << false << false << false;
    QTest::newRow("v") << "v" << true << true << false << false;
    QTest::newRow("i") << "i" << false << true << false << false;
    QTest::newRow("k") << "k\r\n" << false << true << false << false;
    QTest::newRow("b") << "b" << false << false << true << false;
    QTest::newRow("m") << "m" << false << false << false << true;
    QTest::newRow("u") << "u" << false << false << false << false;
    QTest::newRow("upper C") << "C" << false << false << false << false;
    QTest::newRow("empty") << "" << false << false << false << false;
}

void tst_SyncList::entryTrimsAndTypes()
{
    QFETCH(QString, type);
    QFETCH(bool, compressed);
    QFETCH(bool, presenceOnly);
    QFETCH(bool, notice);
    QFETCH(bool, run);

    const SyncEntry entry("  dir/file.dll ", "0123456789abcdef0123456789abcdef\r\n", type);
    QCOMPARE(entry.path(), QString("dir/file.dll"));
    QCOMPARE(entry.digest(), QString("0123456789abcdef0123456789abcdef"));
    QCOMPARE(entry.type(), type.trimmed());
    QCOMPARE(entry.isCompressed(), compressed);
    QCOMPARE(entry.isPresenceOnly(), presenceOnly);
    QCOMPARE(entry.isNotice(), notice);
    QCOMPARE(entry.isRunAfterDownload(), run);

    SyncList list("/tmp", 0, 0);
    list.addEntry(entry);
    QCOMPARE(list.isCompressed("dir/file.dll"), compressed);
    QCOMPARE(list.isNotice("dir/file.dll"), notice);
    QCOMPARE(list.isRunAfterDownload("dir/file.dll"), run);
}

void tst_SyncList::addEntryReplaces()
{
    SyncList list("/tmp", 0, 0);
    QCOMPARE(list.count(), 0);
    QVERIFY(!list.isDone());
    QVERIFY(list.paths().isEmpty());

    for (const char *path : {"b.txt", "a/z.txt", "A.txt", "a/b/c.txt"})
        list.addEntry(SyncEntry(path, "d1", "u"));
    QCOMPARE(list.paths(), QStringList({"A.txt", "b.txt", "a/b/c.txt", "a/z.txt"}));

    list.addEntry(SyncEntry("b.txt", "d2", "c"));
    QCOMPARE(list.count(), 4);
    QCOMPARE(list.entry("b.txt").digest(), QString("d2"));
    QVERIFY(list.isCompressed("b.txt"));
}

void tst_SyncList::lookupsOfUnknownPaths()
{
    SyncList list("/tmp", 0, 0);
    list.addEntry(SyncEntry("notes.txt", "d", "b"));
    QVERIFY(!list.isNotice("Notes.txt"));
    QVERIFY(!list.isCompressed("missing"));
    QVERIFY(!list.isRunAfterDownload("missing"));
    QVERIFY(list.entry("missing").path().isEmpty());
}

void tst_SyncList::takeMessages()
{
    SyncList list("/tmp", 0, 0);
    list.addMessage("one");
    list.addMessage("two");
    QCOMPARE(list.takeMessages(), QStringList({"one", "two"}));
    QVERIFY(list.takeMessages().isEmpty());
}

void tst_SyncList::removeListFile()
{
    QTemporaryDir dir;
    SyncList list(dir.path(), 0, 0);
    QVERIFY(!list.removeListFile());
    QFile file(dir.filePath(SyncListFileName));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(list.removeListFile());
    QVERIFY(!file.exists());
}

void tst_SyncList::diff_data()
{
    // Local and master lists as "path,digest,type" items.
    QTest::addColumn<QStringList>("local");
    QTest::addColumn<QStringList>("master");
    QTest::addColumn<QStringList>("expected");

    const QString d1(32, QLatin1Char('1'));
    const QString zeros(32, QLatin1Char('0'));
    QTest::newRow("empty local lists everything")
        << QStringList() << QStringList({"a.txt,x,u", "k.ini,x,k", "v.pak,x,v"})
        << QStringList({"a.txt", "k.ini", "v.pak"});
    QTest::newRow("empty master") << QStringList({"a.txt,x,u"}) << QStringList() << QStringList();
    QTest::newRow("presence only ignores digests")
        << QStringList({"i.cfg,other,u", "k.ini,Unable to open file [k.ini],u", "v.pak,zz,u"})
        << QStringList({"i.cfg," + d1 + ",i", "k.ini," + d1 + ",k", "v.pak," + d1 + ",v",
                        "gone.ini," + d1 + ",k"})
        << QStringList({"gone.ini"});
    QTest::newRow("digest case differs")
        << QStringList({"a.dll,abcdef0123456789abcdef0123456789,u"})
        << QStringList({"a.dll,ABCDEF0123456789abcdef0123456789,c"}) << QStringList({"a.dll"});
    QTest::newRow("path case differs") << QStringList({"data/a.dll," + d1 + ",u"})
                                       << QStringList({"Data/a.dll," + d1 + ",u"})
                                       << QStringList({"Data/a.dll"});
    QTest::newRow("master order") << QStringList()
                                  << QStringList({"A/x.txt,1,u", "b.txt,1,u", "Z.txt,1,u"})
                                  << QStringList({"Z.txt", "b.txt", "A/x.txt"});
    QTest::newRow("empty file against md5 of nothing")
        << QStringList({"e.txt," + zeros + ",u"})
        << QStringList({"e.txt,d41d8cd98f00b204e9800998ecf8427e,u"}) << QStringList({"e.txt"});
    QTest::newRow("equal and extra local files")
        << QStringList({"a.txt," + d1 + ",u", "extra.txt," + d1 + ",u"})
        << QStringList({"a.txt," + d1 + ",m"}) << QStringList();
}

void tst_SyncList::diff()
{
    QFETCH(QStringList, local);
    QFETCH(QStringList, master);
    QFETCH(QStringList, expected);

    auto fill = [](SyncList &list, const QStringList &items) {
        for (const QString &item : items) {
            const QStringList f = item.split(QLatin1Char(','));
            list.addEntry(SyncEntry(f[0], f[1], f[2]));
        }
    };
    SyncList localList("/tmp", 0, 0);
    SyncList masterList("/tmp", 0, 0);
    fill(localList, local);
    fill(masterList, master);
    QCOMPARE(localList.diff(masterList), expected);
}

QTEST_GUILESS_MAIN(tst_SyncList)
#include "tst_synclist.moc"
