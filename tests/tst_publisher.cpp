#include "inventory/package.h"
#include "synclist/synclist.h"
#include "tools/publisher/publisher.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include "testfiles.h"

class tst_Publisher : public QObject
{
    Q_OBJECT

private slots:
    void typeRules_data();
    void typeRules();
    void badRules_data();
    void badRules();
    void listThenPack();
    void refusesPathsTheListCannotCarry();
    void packReportsFailures();

private:
    static void write(const QString &path, const QByteArray &content)
    {
        QVERIFY(writeTestFile(path, content));
    }
    static Publisher::TypeRules rules(const QStringList &ruleTexts)
    {
        Publisher::TypeRules r;
        QString error;
        for (const QString &text : ruleTexts)
            r.add(text, &error);
        return r;
    }
};

void tst_Publisher::typeRules_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("type");
    QTest::newRow("name glob anywhere") << "bin/sub/engine.dll" << "c";
    QTest::newRow("name glob at top") << "engine.dll" << "c";
    QTest::newRow("path glob") << "tools/setup.exe" << "m";
    QTest::newRow("path glob does not cross /") << "tools/x/setup.exe" << "u";
    QTest::newRow("first match wins") << "notes/readme.dll" << "c";
    QTest::newRow("notes") << "notes/news.txt" << "b";
    QTest::newRow("default") << "data/level.map" << "u";
    QTest::newRow("case matters") << "ENGINE.DLL" << "u";
}

void tst_Publisher::typeRules()
{
    QFETCH(QString, path);
    QFETCH(QString, type);
    const auto r = rules({"c=*.dll", "m=tools/*.exe", "b=notes/*"});
    QCOMPARE(r.typeFor(path), type);
}

void tst_Publisher::badRules_data()
{
    QTest::addColumn<QString>("rule");
    QTest::newRow("no equals") << "c*.dll";
    QTest::newRow("two letters") << "cc=*.dll";
    QTest::newRow("no glob") << "c=";
    QTest::newRow("blank type") << " =*.dll";
    QTest::newRow("comma type") << ",=*.dll";
}

void tst_Publisher::badRules()
{
    QFETCH(QString, rule);
    Publisher::TypeRules r;
    QString error;
    QVERIFY(!r.add(rule, &error));
    QVERIFY(error.contains(rule));
}

void tst_Publisher::listThenPack()
{
    QTemporaryDir dir;
    const QString r = dir.path();
    write(r + "/wqclient.exe", "client");
    write(r + "/bin/engine.dll", QByteArray(5000, 'e'));
    write(r + "/notes/news.txt", "news");
    write(r + "/data/maps/m.bin", "");
    write(r + "/.hidden", "h");
    // Leftovers of an earlier publication are never listed.
    write(r + "/old.dll.wqz", "stale");
    write(r + "/synclist.syn.win.wqz", "stale");
    write(r + "/synclist.syn.win.sig", "stale");

    QString error;
    const int listed = Publisher::writeReleaseList(r, 2, 7, rules({"c=*.dll", "b=notes/*"}),
                                                   "release", &error);
    QCOMPARE(listed, 4);
    const auto list = SyncList::load(r, Publisher::ReleaseListName);
    QVERIFY(list->isDone());
    QCOMPARE(list->majorVersion(), 2);
    QCOMPARE(list->minorVersion(), 7);
    QCOMPARE(list->paths(), QStringList({"wqclient.exe", "bin/engine.dll", "data/maps/m.bin",
                                         "notes/news.txt"}));
    QCOMPARE(list->entry("bin/engine.dll").type(), QString("c"));
    QCOMPARE(list->entry("bin/engine.dll").digest(),
             QString::fromLatin1(
                 QCryptographicHash::hash(QByteArray(5000, 'e'), QCryptographicHash::Md5).toHex()));
    QCOMPARE(list->entry("data/maps/m.bin").digest(), QString(32, QLatin1Char('0')));
    QVERIFY(list->isNotice("notes/news.txt"));

    QStringList lines;
    const auto result = Publisher::packRelease(
        r, [&lines](const QString &line) { lines.append(line); }, &error);
    QCOMPARE(result.failed, 0);
    QCOMPARE(result.packed, 2);
    QCOMPARE(lines, QStringList({"compressing file [bin/engine.dll]",
                                 "compressing file [synclist.syn.win]"}));
    QFile package(r + "/bin/engine.dll.wqz");
    QVERIFY(package.open(QIODevice::ReadOnly));
    QByteArray content;
    QVERIFY(Package::unpack(package.readAll(), &content));
    QCOMPARE(content, QByteArray(5000, 'e'));
}

void tst_Publisher::refusesPathsTheListCannotCarry()
{
    QTemporaryDir dir;
    write(dir.path() + "/a.txt", "a");
    write(dir.path() + "/bad,name.txt", "b");
    QString error;
    QCOMPARE(Publisher::writeReleaseList(dir.path(), 1, 0, rules({}), "t", &error), -1);
    QVERIFY2(error.startsWith("bad,name.txt: "), qPrintable(error));
    QVERIFY(!QFile::exists(dir.path() + "/" + Publisher::ReleaseListName));

    QCOMPARE(Publisher::writeReleaseList(dir.path() + "/nope", 1, 0, rules({}), "t", &error), -1);
}

void tst_Publisher::packReportsFailures()
{
    QTemporaryDir dir;
    const QString r = dir.path();
    write(r + "/a.dll", "a");
    write(r + "/b.dll", "b");
    QString error;
    QCOMPARE(Publisher::writeReleaseList(r, 1, 0, rules({"c=*.dll"}), "t", &error), 2);
    QFile::remove(r + "/a.dll");
    write(r + "/b.dll", "changed after listing");

    QStringList lines;
    const auto result = Publisher::packRelease(
        r, [&lines](const QString &line) { lines.append(line); }, &error);
    QCOMPARE(result.failed, 2);
    QVERIFY(lines.contains("Error opening input file: a.dll"));
    QVERIFY(lines.contains("Error: b.dll has changed since the list was made"));

    QTemporaryDir empty;
    const auto none = Publisher::packRelease(empty.path(), [](const QString &) {}, &error);
    QVERIFY(none.failed > 0);
    QVERIFY(error.contains("cannot be read"));
}

QTEST_GUILESS_MAIN(tst_Publisher)
#include "tst_publisher.moc"
