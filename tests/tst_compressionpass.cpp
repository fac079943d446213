/*
 * Tests the package mode of SyncList. A list file, synclist.syn.win, in a temporary folder names
 * files with type letters. A pass run there writes a ".wqz" package beside some of them and beside
 * the list itself, and reports each step as a message. One test checks which types are packed, the
 * order of the messages, the package contents, and that a second pass overwrites earlier packages.
 * The other test checks the messages when the list, an input or an output cannot be opened.
 */
#include "inventory/package.h"
#include "synclist/synclist.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "testfiles.h"

class tst_CompressionPass : public QObject
{
    Q_OBJECT

private slots:
    void packsCompressedTypesInOrder();
    void failures();

private:
    static void write(const QString &path, const QByteArray &content)
    {
        QVERIFY(writeTestFile(path, content));
    }
    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    static QStringList runPass(const QString &dir)
    {
        auto list = SyncList::load(dir, SyncListFileName + ".win");
        list->setMode(SyncList::Package);
        list->start();
        // A pass that has not ended within 30 seconds, or that ended without being done, yields
        // one marker message, so the comparison fails with a readable line instead of waiting on.
        if (!list->wait(30000) || !list->isDone())
            return {"<pass did not finish>"};
        return list->takeMessages();
    }
};

void tst_CompressionPass::packsCompressedTypesInOrder()
{
    QTemporaryDir dir;
    const QString r = dir.path();
    const QByteArray listText = "release\nVersion 1.0\n"
                                "c z.dll,d\ne a.exe,d\nv sub/v.pak,d\nc empty.dat,d\n"
                                "u plain.txt,d\ni i.cfg,d\nk k.ini,d\nb notes.txt,d\nm run.exe,d\n";
    write(r + "/synclist.syn.win", listText);
    for (const char *name : {"z.dll", "a.exe", "sub/v.pak", "plain.txt", "i.cfg", "k.ini",
                             "notes.txt", "run.exe"})
        write(r + "/" + name, QByteArray("content of ") + name);
    write(r + "/empty.dat", "");

    // In this expectation the e entry comes first, the two c entries follow in name order
    // (empty.dat before z.dll although the list names z.dll first), then the v entry, and the list
    // itself last. The u, i, k, b and m entries get no package.
    const QStringList expected = {
        "compressing file [a.exe]",     "compressing file [empty.dat]",
        "compressing file [z.dll]",     "compressing file [sub/v.pak]",
        "compressing file [synclist.syn.win]",
    };
    QCOMPARE(runPass(r), expected);

    QByteArray content;
    QVERIFY(Package::unpack(read(r + "/sub/v.pak.wqz"), &content));
    QCOMPARE(content, QByteArray("content of sub/v.pak"));
    // An empty input gives a package of exactly four zero bytes.
    QCOMPARE(read(r + "/empty.dat.wqz"), QByteArray(4, '\0'));
    QVERIFY(Package::unpack(read(r + "/synclist.syn.win.wqz"), &content));
    QCOMPARE(content, listText);
    for (const char *name : {"plain.txt", "i.cfg", "k.ini", "notes.txt", "run.exe"})
        QVERIFY2(!QFile::exists(r + "/" + name + ".wqz"), name);

    // A second pass replaces the packages of the first.
    write(r + "/z.dll", "changed");
    QCOMPARE(runPass(r), expected);
    QVERIFY(Package::unpack(read(r + "/z.dll.wqz"), &content));
    QCOMPARE(content, QByteArray("changed"));
}

void tst_CompressionPass::failures()
{
    QTemporaryDir dir;
    const QString r = dir.path();
    // No list file at all: the pass still reports it and ends.
    QCOMPARE(runPass(r), QStringList({"compressing file [synclist.syn.win]",
                                      "Error opening input file: synclist.syn.win"}));

    write(r + "/synclist.syn.win", "r\nVersion 1.0\nc gone.dll,d\nc blocked.dll,d\nc ok.dll,d\n");
    write(r + "/blocked.dll", "b");
    write(r + "/ok.dll", "ok");
    // A folder with the package's name keeps blocked.dll's output from opening, and gone.dll has
    // no input at all. Each is reported, with the output error naming the full path and the input
    // error only the listed name, and ok.dll and the list are still packed.
    QVERIFY(QDir(r).mkdir("blocked.dll.wqz"));
    QCOMPARE(runPass(r), QStringList({
                             "compressing file [blocked.dll]",
                             "Error opening output file: " + r + "/blocked.dll.wqz",
                             "compressing file [gone.dll]",
                             "Error opening input file: gone.dll",
                             "compressing file [ok.dll]",
                             "compressing file [synclist.syn.win]",
                         }));
    QByteArray content;
    QVERIFY(Package::unpack(read(r + "/ok.dll.wqz"), &content));
    QCOMPARE(content, QByteArray("ok"));
}

QTEST_GUILESS_MAIN(tst_CompressionPass)
#include "tst_compressionpass.moc"
