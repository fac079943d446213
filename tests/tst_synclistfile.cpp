#include "synclist/synclist.h"

#include <QTemporaryDir>
#include <QTest>

class tst_SyncListFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void versionLine_data();
    void versionLine();
    void workedExample_data();
    void workedExample();
    void malformedLines();
    void lineLimits();
    void trailingLineFeedAndNul();
    void shortFiles_data();
    void shortFiles();
    void unreadableFile();
    void writeThenLoad();
    void writerRefuses_data();
    void writerRefuses();
    void titles_data();
    void titles();

private:
    std::unique_ptr<SyncList> loadBytes(const QByteArray &bytes);
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_SyncListFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

std::unique_ptr<SyncList> tst_SyncListFile::loadBytes(const QByteArray &bytes)
{
    QFile file(m_dir->filePath(SyncListFileName));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return nullptr;
    file.close();
    return SyncList::load(m_dir->path(), SyncListFileName);
}

void tst_SyncListFile::versionLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::newRow("label") << QByteArray("Version 3.12") << 3 << 12;
    QTest::newRow("no label") << QByteArray("3.12") << 3 << 12;
    QTest::newRow("no dot") << QByteArray("Version 5") << 5 << 0;
    QTest::newRow("two dots") << QByteArray("Version 1.4.2") << 1 << 0;
    QTest::newRow("two blanks") << QByteArray("Release build 2.1") << 0 << 1;
    QTest::newRow("empty") << QByteArray("") << 0 << 0;
    QTest::newRow("signs and CR") << QByteArray("V -2.+7\r") << -2 << 7;
    QTest::newRow("out of range") << QByteArray("V 99999999999.1") << 0 << 1;
}

void tst_SyncListFile::versionLine()
{
    QFETCH(QByteArray, line);
    QFETCH(int, major);
    QFETCH(int, minor);
    const auto list = loadBytes("header\n" + line + "\nu a.txt,d\n");
    QVERIFY(list && list->isDone());
    QCOMPARE(list->majorVersion(), major);
    QCOMPARE(list->minorVersion(), minor);
    QCOMPARE(list->paths(), QStringList({"a.txt"}));
}

void tst_SyncListFile::workedExample_data()
{
    QTest::addColumn<QByteArray>("lineEnd");
    QTest::newRow("LF") << QByteArray("\n");
    QTest::newRow("CR LF") << QByteArray("\r\n");
}

void tst_SyncListFile::workedExample()
{
    QFETCH(QByteArray, lineEnd);
    const QList<QByteArray> lines = {
        "update list",
        "Version 3.12",
        "c bin/engine.dll,00112233445566778899aabbccddeeff",
        "u readme.txt,0123456789abcdef0123456789abcdef",
        "k config/options.ini,ffeeddccbbaa99887766554433221100",
        "b notes/news.txt,a0b1d2e3f4a5b6d7e8f9a0b1d2e3f4a5",
        "m tools/postinstall.exe,f0e1d2b3a4f5e6d7b8a9f0e1d2b3a4f5",
    };
    const auto list = loadBytes(lines.join(lineEnd) + lineEnd);
    QVERIFY(list && list->isDone());
    QCOMPARE(list->majorVersion(), 3);
    QCOMPARE(list->minorVersion(), 12);
    QCOMPARE(list->paths(), QStringList({"readme.txt", "bin/engine.dll", "config/options.ini",
                                         "notes/news.txt", "tools/postinstall.exe"}));
    QCOMPARE(list->entry("bin/engine.dll").digest(), QString("00112233445566778899aabbccddeeff"));
    QCOMPARE(list->entry("bin/engine.dll").type(), QString("c"));
    QVERIFY(list->isNotice("notes/news.txt"));
    QVERIFY(list->isRunAfterDownload("tools/postinstall.exe"));
    QVERIFY(list->entry("config/options.ini").isPresenceOnly());
}

void tst_SyncListFile::malformedLines()
{
    const auto list = loadBytes("h\nVersion 1.0\n"
                                "u no-comma-here\n"
                                ",x\n"
                                "u,y\n"
                                "u a.txt,first\n"
                                "U a.txt,second,with,commas\n"
                                "u caf\xe9.txt,ABCDEF\n");
    QVERIFY(list && list->isDone());
    // No comma: the path runs to the line end and the digest is the whole line.
    QCOMPARE(list->entry("no-comma-here").digest(), QString("u no-comma-here"));
    // A comma at position 0 or 1 gives the empty path; the later line wins.
    QVERIFY(list->contains(QString()));
    QCOMPARE(list->entry(QString()).digest(), QString("y"));
    // The same path twice: the later line wins, counted once, commas kept in the digest.
    QCOMPARE(list->entry("a.txt").digest(), QString("second,with,commas"));
    QCOMPARE(list->entry("a.txt").type(), QString("U"));
    QVERIFY(!list->isCompressed("a.txt"));
    // Bytes above 127 are Latin-1; digests keep their case.
    QCOMPARE(list->entry(QString::fromUtf8("café.txt")).digest(), QString("ABCDEF"));
    QCOMPARE(list->count(), 4);
}

void tst_SyncListFile::lineLimits()
{
    // A first line of 120 bytes: its rest becomes the version line, and the real version
    // line is read as an entry.
    const QByteArray longHeader(120, 'h');
    auto list = loadBytes(longHeader + "\nVersion 4.5\nu a.txt,d\n");
    QVERIFY(list && list->isDone());
    QCOMPARE(list->majorVersion(), 0);
    QCOMPARE(list->minorVersion(), 0);
    QVERIFY(list->contains("rsion 4.5"));

    // An entry line holds at most 1022 bytes before its line feed; one more splits it.
    const QByteArray fits = "u " + QByteArray(1020 - 33, 'p') + "," + QByteArray(32, 'd');
    QCOMPARE(fits.size(), 1022);
    const QByteArray over = "u " + QByteArray(988, 'q') + "," + QByteArray(32, 'd') + "x";
    QCOMPARE(over.size(), 1024);
    list = loadBytes("h\nV 1.1\n" + fits + "\n" + over + "\n");
    QVERIFY(list && list->isDone());
    QCOMPARE(list->count(), 3);
    QVERIFY(list->contains(QString(987, QLatin1Char('p'))));
    QCOMPARE(list->entry(QString(988, QLatin1Char('q'))).digest(), QString(32, QLatin1Char('d')));
    // The rest of the split line ("x" and its line feed) is parsed as one more line.
    QCOMPARE(list->entry(QString()).digest(), QString("x"));
}

void tst_SyncListFile::trailingLineFeedAndNul()
{
    const auto list = loadBytes("h\nV 2.3\nu a.txt,abc" + QByteArray(1, '\0')
                                + "ignored,zzz\nu b.txt,def\n\n");
    QVERIFY(list && list->isDone());
    QCOMPARE(list->entry("a.txt").digest(), QString("abc"));
    QCOMPARE(list->entry("b.txt").digest(), QString("def"));
    // The extra line feed at the end is an empty entry under the empty path.
    QCOMPARE(list->paths(), QStringList({QString(), "a.txt", "b.txt"}));
    QVERIFY(list->entry(QString()).type().isEmpty());
}

void tst_SyncListFile::shortFiles_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("major");
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("one line") << QByteArray("only a header") << 0;
    QTest::newRow("headers only") << QByteArray("h\nVersion 7.1\n") << 7;
    QTest::newRow("no final line feed") << QByteArray("h\nVersion 7.1") << 7;
}

void tst_SyncListFile::shortFiles()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, major);
    const auto list = loadBytes(bytes);
    QVERIFY(list && list->isDone());
    QCOMPARE(list->count(), 0);
    QCOMPARE(list->majorVersion(), major);
    QCOMPARE(list->directory(), m_dir->path());
}

void tst_SyncListFile::unreadableFile()
{
    auto list = SyncList::load(m_dir->path(), "missing.syn");
    QVERIFY(list);
    QVERIFY(!list->isDone());
    QCOMPARE(list->count(), 0);

    // A directory opens but cannot be read.
    QVERIFY(QDir(m_dir->path()).mkdir("adir"));
    list = SyncList::load(m_dir->path(), "adir");
    QVERIFY(!list->isDone());
}

void tst_SyncListFile::writeThenLoad()
{
    SyncList list(m_dir->path(), 3, 12);
    const QString digest(32, QLatin1Char('a'));
    const QString longest = QString(1020 - 33, QLatin1Char('x'));
    const QStringList paths = {"readme.txt", "bin/engine.dll", QString::fromUtf8("café/über.txt"),
                               "data/my file+1.txt", longest, "k.ini"};
    const QStringList types = {"u", "c", "b", "v", "m", "k"};
    for (int i = 0; i < paths.size(); ++i)
        list.addEntry(SyncEntry(paths[i], digest, types[i]));

    QString error;
    QVERIFY2(list.save(m_dir->filePath("out.syn"), "release 3.12", &error), qPrintable(error));
    const auto back = SyncList::load(m_dir->path(), "out.syn");
    QVERIFY(back->isDone());
    QCOMPARE(back->majorVersion(), 3);
    QCOMPARE(back->minorVersion(), 12);
    QCOMPARE(back->paths(), list.paths());
    for (const QString &path : list.paths()) {
        QCOMPARE(back->entry(path).type(), list.entry(path).type());
        QCOMPARE(back->entry(path).digest(), digest);
    }
}

void tst_SyncListFile::writerRefuses_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("type");
    QTest::newRow("comma") << "a,b.txt" << "u";
    QTest::newRow("line feed") << "a\nb.txt" << "u";
    QTest::newRow("carriage return") << "a\rb.txt" << "u";
    QTest::newRow("backslash") << "dir\\a.txt" << "u";
    QTest::newRow("outside Latin-1") << QString::fromUtf8("日本.txt") << "u";
    QTest::newRow("too long") << QString(1020 - 32, QLatin1Char('x')) << "u";
    QTest::newRow("two-letter type") << "a.txt" << "cc";
    QTest::newRow("type outside Latin-1") << "a.txt" << QString::fromUtf8("€");
    QTest::newRow("NUL type") << "a.txt" << QString(QChar(0));
}

void tst_SyncListFile::writerRefuses()
{
    QFETCH(QString, path);
    QFETCH(QString, type);
    SyncList list(m_dir->path(), 1, 0);
    list.addEntry(SyncEntry("fine.txt", QString(32, QLatin1Char('b')), "u"));
    list.addEntry(SyncEntry(path, QString(32, QLatin1Char('b')), type));
    QString error;
    QVERIFY(!list.save(m_dir->filePath("out.syn"), "t", &error));
    QVERIFY2(error.startsWith(path + ": "), qPrintable(error));
    QVERIFY(!QFile::exists(m_dir->filePath("out.syn")));
}

void tst_SyncListFile::titles_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QByteArray>("firstLine"); // empty: refused
    QTest::newRow("Latin-1") << QString::fromUtf8("Café 3") << QByteArray("Caf\xe9 3");
    QTest::newRow("outside Latin-1, once written as \"?\"")
        << QString::fromUtf8("Release ✓") << QByteArray();
    QTest::newRow("two lines") << "a\nb" << QByteArray();
    QTest::newRow("98 characters") << QString(98, QLatin1Char('t')) << QByteArray(98, 't');
    QTest::newRow("99 characters") << QString(99, QLatin1Char('t')) << QByteArray();
}

void tst_SyncListFile::titles()
{
    QFETCH(QString, title);
    QFETCH(QByteArray, firstLine);
    SyncList list(m_dir->path(), 1, 0);
    list.addEntry(SyncEntry("a.txt", QString(32, QLatin1Char('b')), "u"));
    QString error;
    const QByteArray text = list.fileText(title, &error);
    if (firstLine.isEmpty()) {
        QVERIFY(text.isEmpty());
        QVERIFY2(error.contains("title"), qPrintable(error));
        QVERIFY(!list.save(m_dir->filePath("out.syn"), title, &error));
        QVERIFY(!QFile::exists(m_dir->filePath("out.syn")));
        return;
    }
    QCOMPARE(text, firstLine + "\nVersion 1.0\nu a.txt," + QByteArray(32, 'b') + "\n");
    QVERIFY(list.save(m_dir->filePath("out.syn"), title, &error));
    QFile saved(m_dir->filePath("out.syn"));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), text);
}

QTEST_GUILESS_MAIN(tst_SyncListFile)
#include "tst_synclistfile.moc"
