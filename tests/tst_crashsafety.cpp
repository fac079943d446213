#include "fakehttpserver.h"
#include "inventory/package.h"
#include "synclist/synclist.h"
#include "updaterfixture.h"

#include <QProcess>
#include <QTest>

using Response = FakeHttpServer::Response;
using Request = FakeHttpServer::Request;

namespace {

struct ReleaseFile
{
    QString type;
    QString path;
    bool present; // installed before the update
    QByteArray old;
    QByteArray fresh;
};

QByteArray pattern(int seed, int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * (seed + 3)) ^ (i >> 8) ^ seed);
    return bytes;
}

QString requestedFile(const Request &r)
{
    const int at = r.target.indexOf("&dl=");
    return at < 0 ? QString() : QUrl::fromPercentEncoding(r.target.mid(at + 4));
}

// What a look at the installation folder finds wrong: a release file that holds neither its old
// nor its new content in full (or is missing though it was there before).
QStringList tornFiles(const QString &install, const QList<ReleaseFile> &files)
{
    QStringList torn;
    for (const ReleaseFile &f : files) {
        QFile file(install + QLatin1Char('/') + f.path);
        if (!file.open(QIODevice::ReadOnly)) {
            if (f.present)
                torn.append(f.path + QStringLiteral(" missing"));
            continue;
        }
        const QByteArray content = file.readAll();
        if (content != f.fresh && !(f.present && content == f.old))
            torn.append(QStringLiteral("%1 holds %2 bytes").arg(f.path).arg(content.size()));
    }
    return torn;
}

} // namespace

// The real program, killed in the middle of an update and started again: every file is whole at
// every moment, and the second start finishes what the first began.
class tst_CrashSafety : public QObject
{
    Q_OBJECT

private slots:
    void killedUpdateResumes();
};

void tst_CrashSafety::killedUpdateResumes()
{
    QList<ReleaseFile> files;
    for (int i = 1; i <= 6; ++i) {
        files.append({i % 2 == 0 ? "c" : "u", QStringLiteral("f%1.dat").arg(i), i <= 4,
                      i <= 4 ? pattern(100 + i, 48 * 1024) : QByteArray(), pattern(i, 64 * 1024)});
    }
    QList<ListEntry> entries;
    for (const ReleaseFile &f : files)
        entries.append({f.type, f.path, md5Hex(f.fresh)});
    const QByteArray list = Package::pack(listFile(entries, 4, 2));

    // The first run gets the first two files slowly, then the third stalls half way and the
    // program is killed while it waits for the rest.
    QProcess process;
    bool firstRun = true;
    FakeHttpServer server;
    server.setHandler([&](const Request &r) {
        if (r.target.startsWith("/wqsync/wqsyncstart.php?"))
            return Response::ok(list);
        const QString path = requestedFile(r);
        for (const ReleaseFile &f : files) {
            if (f.path != path)
                continue;
            const QByteArray body = f.type == QLatin1String("c") ? Package::pack(f.fresh) : f.fresh;
            const QByteArray etag = '"' + path.toLatin1() + '"';
            if (!firstRun)
                return Response::ranged(r, body, etag);
            if (path == QLatin1String("f3.dat")) {
                QTimer::singleShot(300, &process, &QProcess::kill);
                Response stall = Response::stallAfterHeaders(body.size(), body.left(body.size() / 2));
                return stall.withHeader("ETag", etag);
            }
            return Response::slow(body, 8, 40);
        }
        return Response::status(404);
    });

    QTemporaryDir root;
    QVERIFY(deployUpdater(root.path(), QStringLiteral(UPDATE_UTILITY_PATH),
                          "[General]\nupdateHost=" + server.hostAndPort().toLatin1()
                              + "\ntransferTimeout=60\n"));
    const QString program = root.filePath(QStringLiteral("bin/update-utility"));
    const QString install = root.filePath(QStringLiteral("install"));
    auto write = [&](const QString &name, const QByteArray &content) {
        QFile file(install + QLatin1Char('/') + name);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    };
    QVERIFY(write(QStringLiteral("wqclient.exe"), "#!/bin/sh\necho started > client-started\n"));
    for (const ReleaseFile &f : files) {
        if (f.present)
            QVERIFY(write(f.path, f.old));
    }

    // Looks at every file again and again while the program runs.
    QStringList torn;
    int looks = 0;
    QTimer watcher;
    connect(&watcher, &QTimer::timeout, this, [&] {
        ++looks;
        for (const QString &problem : tornFiles(install, files)) {
            if (!torn.contains(problem))
                torn.append(problem);
        }
    });
    watcher.start(5);

    process.setWorkingDirectory(install);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Its log goes beside the test's folders, not into the home of whoever runs the tests.
    env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    process.setProcessEnvironment(env);
    process.start(program, {QStringLiteral("autostart")});
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 60000);
    QCOMPARE(process.exitStatus(), QProcess::CrashExit);

    QStringList asked;
    for (const Request &r : server.requests())
        asked.append(requestedFile(r));
    QCOMPARE(asked, (QStringList{QString(), "f1.dat", "f2.dat", "f3.dat"}));
    QVERIFY2(torn.isEmpty(), qPrintable(torn.join(QStringLiteral(", "))));
    QVERIFY2(tornFiles(install, files).isEmpty(), "a file is torn after the kill");
    for (int i = 0; i < 2; ++i) {
        QFile done(install + QLatin1Char('/') + files.at(i).path);
        QVERIFY(done.open(QIODevice::ReadOnly));
        QCOMPARE(done.readAll(), files.at(i).fresh);
    }
    QVERIFY2(QFile::exists(install + QLatin1Char('/') + SyncListFileName),
             "the killed update left no list, so the next start would not resume it");

    QStringList expectedNames{"wqclient.exe", SyncListFileName};
    for (const ReleaseFile &f : files)
        expectedNames.append(f.path);
    auto leftovers = [&] {
        QStringList extra = QDir(install).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                    | QDir::NoDotAndDotDot);
        for (const QString &name : std::as_const(expectedNames))
            extra.removeAll(name);
        extra.removeAll(QStringLiteral("client-started"));
        return extra;
    };
    const QStringList afterKill = leftovers();
    for (const QString &name : afterKill) {
        QVERIFY2(name.startsWith(QLatin1Char('.')),
                 qPrintable("a visible temporary file is left after the kill: " + name));
    }
    if (!afterKill.isEmpty())
        qInfo() << "hidden files left after the kill:" << afterKill;

    // Started again without arguments: the list left behind makes it finish the update.
    firstRun = false;
    const qsizetype firstRequests = server.requests().size();
    process.start(program, QStringList());
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 60000);
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(install + QStringLiteral("/client-started")), 10000);
    watcher.stop();

    QStringList resumed;
    for (qsizetype i = firstRequests; i < server.requests().size(); ++i)
        resumed.append(requestedFile(server.requests().at(i)));
    QCOMPARE(resumed, (QStringList{QString(), "f3.dat", "f4.dat", "f5.dat", "f6.dat"}));
    // f3.dat is continued where the kill left it, not fetched again from its start.
    const Request &f3 = server.requests().at(firstRequests + 1);
    QCOMPARE(f3.header("Range"), "bytes=" + QByteArray::number(files.at(2).fresh.size() / 2) + '-');
    QCOMPARE(f3.header("If-Range"), QByteArray("\"f3.dat\""));
    for (const ReleaseFile &f : files) {
        QFile done(install + QLatin1Char('/') + f.path);
        QVERIFY(done.open(QIODevice::ReadOnly));
        QVERIFY2(done.readAll() == f.fresh, qPrintable(f.path));
    }
    QVERIFY(!QFile::exists(install + QLatin1Char('/') + SyncListFileName));
    QVERIFY2(torn.isEmpty(), qPrintable(torn.join(QStringLiteral(", "))));
    QVERIFY(looks > 0);
    // The temporary file the kill left behind goes with the update that finishes the job.
    const QStringList afterResume = leftovers();
    QVERIFY2(afterResume.isEmpty(), qPrintable("left after the resumed update: "
                                               + afterResume.join(QStringLiteral(", "))));
}

QTEST_MAIN(tst_CrashSafety)
#include "tst_crashsafety.moc"
