#include "app/bootloaderdialogimpl.h"
#include "fakehttpserver.h"
#include "inventory/package.h"
#include "synclist/synclist.h"
#include "updaterfixture.h"

#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QTest>
#include <QTextEdit>
#include <QUuid>

using Response = FakeHttpServer::Response;
using Request = FakeHttpServer::Request;

Q_DECLARE_METATYPE(FakeHttpServer::Response)

// The dialog lets its updater tests read the update state; this reader borrows that access.
class tst_Updater
{
public:
    static int state(const BootLoaderDialogImpl &dialog) { return dialog.updateState; }
};

namespace {

const QByteArray StartPrefix = "/wqsync/wqsyncstart.php?";
const QByteArray FilePrefix = "/wqsync/wqsync.php?";
const QString ListStage = QStringLiteral("list");
const QString TransportFailure = QStringLiteral("ERROR DOWNLOADING FILE:");

// "list" for the sync start, the path for a per-file request.
QString requestTarget(const Request &r)
{
    if (r.target.startsWith(StartPrefix))
        return ListStage;
    const int at = r.target.indexOf("&dl=");
    return at < 0 ? QString() : QUrl::fromPercentEncoding(r.target.mid(at + 4));
}

struct ReleaseFile
{
    QString type;
    QString path;
    bool present; // in the installation before the update
    QByteArray old;
    QByteArray fresh;
};

// The installation before and after the update: one plain file changes, one compressed file
// changes, one is new and one is already in step. They are fetched in this order.
const QList<ReleaseFile> &release()
{
    static const QList<ReleaseFile> files{
        {"u", "a.txt", true, "old a", "new a"},
        {"c", "b.dat", true, "old b", QByteArray(3000, 'b')},
        {"u", "c.txt", false, QByteArray(), "new c"},
        {"u", "keep.txt", true, "kept", "kept"},
    };
    return files;
}

QByteArray releaseList(const QList<ListEntry> &extra = {})
{
    QList<ListEntry> entries;
    for (const ReleaseFile &f : release())
        entries.append({f.type, f.path, md5Hex(f.fresh)});
    return Package::pack(listFile(entries + extra, 2, 1));
}

QByteArray releaseAnswer(const QString &path)
{
    for (const ReleaseFile &f : release()) {
        if (f.path == path)
            return f.type == QLatin1String("c") ? Package::pack(f.fresh) : f.fresh;
    }
    return "payload";
}

const QByteArray EarlierList = "update list\nVersion 2.0\n"; // left by an unfinished run

// An installation folder "install" inside a parent folder of its own (so anything written
// beside the installation shows up), the current directory while the object lives.
class Installation
{
public:
    explicit Installation(const QString &parent)
        : m_parent(QDir(parent).absolutePath())
        , m_previous(QDir::currentPath())
    {
        QDir(m_parent).mkpath(QStringLiteral("install"));
        QDir::setCurrent(path());
    }
    ~Installation() { QDir::setCurrent(m_previous); }

    QString parent() const { return m_parent; }
    QString path() const { return m_parent + QStringLiteral("/install"); }
    QString filePath(const QString &name) const { return path() + QLatin1Char('/') + name; }

    bool write(const QString &name, const QByteArray &content) const
    {
        return writeTestFile(filePath(name), content);
    }
    QByteArray read(const QString &name) const { return readTestFile(filePath(name)); }

    // The client, the release files as they were, and the list of an unfinished update.
    bool populate() const
    {
        bool ok = write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n")
                  && write(SyncListFileName, EarlierList);
        for (const ReleaseFile &f : release()) {
            if (f.present)
                ok = ok && write(f.path, f.old);
        }
        return ok;
    }

    // The parent's tree, the stored list left out (it is looked at on its own).
    QMap<QString, QByteArray> snapshot() const
    {
        QMap<QString, QByteArray> t = tree(m_parent);
        t.remove(QStringLiteral("install/") + SyncListFileName);
        return t;
    }

    // `before` with the given release files in their new state.
    static QMap<QString, QByteArray> withInstalled(QMap<QString, QByteArray> before,
                                                   const QStringList &installed)
    {
        for (const ReleaseFile &f : release()) {
            if (installed.contains(f.path))
                before.insert(QStringLiteral("install/") + f.path, f.fresh);
        }
        return before;
    }

private:
    QString m_parent;
    QString m_previous;
};

// Answers the release, except for one fault given once to the first request for its target
// ("list" or a path). A refused target finds the server gone: the answer before it closes the
// connection and the server stops listening.
struct FaultServer
{
    FaultServer()
    {
        port = server.port();
        server.setHandler([this](const Request &r) {
            const QString target = requestTarget(r);
            if (!faultGiven && target == faultTarget) {
                faultGiven = true;
                return fault;
            }
            Response normal = Response::ok(target == ListStage ? list : releaseAnswer(target));
            if (refuse && !faultGiven && target == targetBefore(faultTarget)) {
                server.close();
                normal = Response::closeDelimited(normal.body);
            }
            return normal;
        });
    }

    static QString targetBefore(const QString &target)
    {
        QStringList order{ListStage};
        for (const ReleaseFile &f : release())
            order.append(f.path);
        return order.value(int(order.indexOf(target)) - 1);
    }

    void refuseAt(const QString &target)
    {
        refuse = true;
        faultTarget = target;
        if (target == ListStage)
            server.close();
    }

    // From now on everything is answered as it should be.
    void recover()
    {
        faultGiven = true;
        if (!server.isListening())
            server.listen(QHostAddress::LocalHost, port);
    }

    QString hostAndPort() const { return QStringLiteral("127.0.0.1:%1").arg(port); }

    QStringList targets() const
    {
        QStringList list;
        for (const Request &r : server.requests())
            list.append(requestTarget(r));
        return list;
    }

    FakeHttpServer server;
    quint16 port = 0;
    QByteArray list = releaseList();
    QString faultTarget;
    Response fault;
    bool faultGiven = false;
    bool refuse = false;
};

QByteArray pattern(int seed, int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * (seed + 3)) ^ (i >> 8) ^ seed);
    return bytes;
}

UpdaterSettings faultSettings(const QString &host)
{
    UpdaterSettings s = testSettings(host);
    s.transferTimeoutSeconds = 1; // stalls must end soon; nothing here is slower than that
    return s;
}

QString debugText(const BootLoaderDialogImpl &dialog)
{
    return dialog.debugEdit->toPlainText();
}

// Makes and removes mounts; everything it mounted is unmounted, last first, when it goes.
class Mounts
{
public:
    ~Mounts()
    {
        for (auto it = m_points.crbegin(); it != m_points.crend(); ++it)
            QProcess::execute(QStringLiteral("umount"), {*it});
    }

    bool mount(const QStringList &arguments, const QString &point)
    {
        QProcess process;
        process.start(QStringLiteral("mount"), arguments + QStringList{point});
        if (!process.waitForFinished() || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            m_error = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
            if (m_error.isEmpty())
                m_error = process.errorString();
            return false;
        }
        m_points.append(point);
        return true;
    }

    bool remount(const QString &options, const QString &point)
    {
        return QProcess::execute(QStringLiteral("mount"),
                                 {QStringLiteral("-o"), options, point}) == 0;
    }

    QString error() const { return m_error; }

private:
    QStringList m_points;
    QString m_error;
};

bool fill(const QString &path, qint64 leaveFree)
{
    QStorageInfo storage(QFileInfo(path).absolutePath());
    storage.refresh();
    const qint64 size = storage.bytesAvailable() - leaveFree;
    QFile file(path);
    if (size <= 0 || !file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray block(64 * 1024, 'f');
    for (qint64 written = 0; written < size;) {
        const qint64 n = file.write(block.constData(), qMin<qint64>(block.size(), size - written));
        if (n <= 0)
            return false;
        written += n;
    }
    return file.flush();
}

} // namespace

// What the updater does when the server or the connection lets it down, and when the disk
// refuses the files; each case with the state the installation and the dialog end in.
class tst_Faults : public QObject
{
    Q_OBJECT

private slots:
    void serverFaults_data();
    void serverFaults();
    void refusedPaths_data();
    void refusedPaths();
    void writeRefused_data();
    void writeRefused();
    void retriesAndResume_data();
    void retriesAndResume();
    void stuckInstallation_data();
    void stuckInstallation();
    void damagedPartialIsFetchedWhole_data();
    void damagedPartialIsFetchedWhole();
};

void tst_Faults::serverFaults_data()
{
    QTest::addColumn<QString>("target"); // "list", or the path whose answer fails
    QTest::addColumn<bool>("refused"); // nothing listens when the target is requested
    QTest::addColumn<Response>("answer");
    QTest::addColumn<QString>("status"); // a pattern for the whole status line
    QTest::addColumn<int>("error"); // the fallback's number, -1 for none
    QTest::addColumn<int>("state");
    QTest::addColumn<QStringList>("installed"); // files in their new state; the rest unchanged
    QTest::addColumn<bool>("listRemains");
    QTest::addColumn<bool>("clientStarted");

    const QByteArray list = releaseList();
    const QByteArray packedB = releaseAnswer(QStringLiteral("b.dat"));
    const QByteArray html = "<html><head><title>Welcome</title></head><body>Sign in to "
                            "continue</body></html>";
    auto exact = [](const char *text) { return QRegularExpression::escape(QLatin1String(text)); };
    const QString listHeader = exact("Downloaded [Patch Description] [0] Files Remaining");
    const QString bHeader = exact("Downloaded [b.dat] [2] Files Remaining");
    const QString s300 = exact("Error communicating with update server.  Please retry. [300]");
    const QString s400 = exact("Update server error... [400]");
    const QString s500 = exact("Error contacting update server...  [500]");
    // Out of tries, the window says what failed and why, and that "Update" tries again.
    const QString listFailed = exact("Could not get the list of files from the update server (")
                               + QStringLiteral(".+") + exact("). Press Update to try again.");
    const QString bFailed = exact("Could not download b.dat (") + QStringLiteral(".+")
                            + exact("). Press Update to try again.");
    const QStringList none;
    const QStringList onlyA{"a.txt"};
    const QStringList all{"a.txt", "b.dat", "c.txt"};
    const Response unused;

    struct Stage
    {
        QString target;
        QByteArray body;
        QString header; // the status once the answer's header is in
        QString failed; // the status once a transfer has failed
        QStringList installedBefore; // what is in place when the target is asked for
        int markerError; // the fallback for the internal and remote markers
        int unreadable; // the fallback for an answer that does not unpack
    };
    const QList<Stage> stages{
        {ListStage, list, listHeader, listFailed, none, 11, 20},
        {QStringLiteral("b.dat"), packedB, bHeader, bFailed, onlyA, 13, 13},
    };

    for (const Stage &s : stages) {
        const QByteArray stage = s.target.toLatin1();
        const QByteArray half = s.body.left(s.body.size() / 2);
        auto row = [&](const char *name) -> QTestData & { return QTest::addRow("%s: %s", stage.constData(), name); };

        // Transport failures: back to Idle, no fallback, the stored list kept for the next start.
        row("connection refused") << s.target << true << unused << s.failed << -1 << int(Idle)
                                  << s.installedBefore << true << false;
        row("reset mid-body") << s.target << false << Response::resetMidBody(s.body, half.size())
                              << s.failed << -1 << int(Idle) << s.installedBefore << true << false;
        row("body shorter than its length")
            << s.target << false << Response::truncated(half, s.body.size()) << s.failed << -1
            << int(Idle) << s.installedBefore << true << false;
        row("stall after the headers")
            << s.target << false << Response::stallAfterHeaders(s.body.size()) << s.failed << -1
            << int(Idle) << s.installedBefore << true << false;
        row("stall mid-body") << s.target << false
                              << Response::stallAfterHeaders(s.body.size(), half) << s.failed
                              << -1 << int(Idle) << s.installedBefore << true << false;

        // Answers that are not what was asked for: the fallback, which removes the list.
        row("HTML page") << s.target << false << Response::ok(html) << s.header << s.unreadable
                         << int(Failed) << s.installedBefore << false << false;
        row("WQI_INTERNAL_ERROR") << s.target << false << Response::ok("WQI_INTERNAL_ERROR")
                                  << s.header << s.markerError << int(Failed)
                                  << s.installedBefore << false << false;
        row("WQI_REMOTEBZ_ERROR") << s.target << false << Response::ok("WQI_REMOTEBZ_ERROR")
                                  << s.header << s.markerError << int(Failed)
                                  << s.installedBefore << false << false;
        row("302") << s.target << false << Response::redirect(302, "http://elsewhere.test/")
                   << s300 << s.unreadable << int(Failed) << s.installedBefore << false << false;
        row("404") << s.target << false << Response::status(404, html) << s400 << 400
                   << int(Failed) << s.installedBefore << false << false;
        row("503") << s.target << false << Response::status(503, html) << s500 << 500
                   << int(Failed) << s.installedBefore << false << false;
    }
    // A redirect's body is a page about the move: it must not become a plain file either.
    QTest::newRow("a.txt: 302 with a body")
        << "a.txt" << false
        << Response::status(302, html).withHeader("Location", "http://elsewhere.test/") << s300 << 13
        << int(Failed) << none << false << false;
    // The list marker gives up; the file marker starts the update over, and it finishes.
    QTest::newRow("list: WQI_SYNCLIST_ERROR")
        << ListStage << false << Response::ok("WQI_SYNCLIST_ERROR") << listHeader << 12
        << int(Failed) << none << false << false;
    QTest::newRow("b.dat: WQI_SYNCLIST_ERROR")
        << "b.dat" << false << Response::ok("WQI_SYNCLIST_ERROR") << exact("Finished...") << -1
        << int(Idle) << all << false << true;
}

void tst_Faults::serverFaults()
{
    QFETCH(QString, target);
    QFETCH(bool, refused);
    QFETCH(Response, answer);
    QFETCH(QString, status);
    QFETCH(int, error);
    QFETCH(int, state);
    QFETCH(QStringList, installed);
    QFETCH(bool, listRemains);
    QFETCH(bool, clientStarted);

    FaultServer server;
    if (refused)
        server.refuseAt(target);
    server.faultTarget = target;
    server.fault = answer;
    QTemporaryDir parent;
    Installation install(parent.path());
    QVERIFY(install.populate());
    const QMap<QString, QByteArray> before = install.snapshot();
    SystemRecorder recorder;
    ModalCloser closer;
    auto dialog = std::make_unique<BootLoaderDialogImpl>(faultSettings(server.hostAndPort()),
                                                         QStringLiteral("autostart"));

    QTRY_VERIFY_WITH_TIMEOUT(recorder.exitRequests > 0
                                 || debugText(*dialog).contains(TransportFailure),
                             30000);

    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(status))
                 .match(dialog->statusDisplay->text())
                 .hasMatch(),
             qPrintable(dialog->statusDisplay->text()));
    QCOMPARE(tst_Updater::state(*dialog), state);
    const QString difference
        = treeDifference(install.snapshot(), Installation::withInstalled(before, installed));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QCOMPARE(QFile::exists(install.filePath(SyncListFileName)), listRemains);
    const QString client = install.filePath(QStringLiteral("wqclient.exe"));
    QCOMPARE(recorder.programs(), clientStarted ? QStringList{client} : QStringList());
    QCOMPARE(recorder.exitRequests, (clientStarted || error >= 0) ? 1 : 0);
    if (error >= 0) {
        QCOMPARE(closer.boxes.size(), 1);
        QCOMPARE(closer.boxes.first().title,
                 QStringLiteral("Error Updating [error: %1]").arg(error));
        QCOMPARE(recorder.urls.size(), 1);
        return;
    }
    QCOMPARE(closer.boxes.size(), 0);
    QVERIFY(recorder.urls.isEmpty());
    if (clientStarted)
        return;

    // A transport failure: one line in the debug output, then the user may try again.
    const QString debug = debugText(*dialog);
    const qsizetype at = debug.indexOf(TransportFailure);
    QVERIFY2(debug.mid(at + TransportFailure.size()).section(QLatin1Char('\n'), 0, 0).trimmed().size() > 0,
             "the transport failure's line names no error");
    QCOMPARE(debug.count(TransportFailure), 1);
    server.recover();
    const int asked = int(server.server.requests().size());
    QTest::mouseClick(dialog->syncButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.exitRequests == 1, 30000);
    QCOMPARE(server.targets().value(asked), ListStage);
    QCOMPARE(dialog->statusDisplay->text(), QStringLiteral("Finished..."));
    const QString afterRetry = treeDifference(
        install.snapshot(), Installation::withInstalled(before, {"a.txt", "b.dat", "c.txt"}));
    QVERIFY2(afterRetry.isEmpty(), qPrintable(afterRetry));
    QVERIFY(!QFile::exists(install.filePath(SyncListFileName)));
    QCOMPARE(recorder.programs(), QStringList{client});
}

// A list that names a path outside the installation folder: the path is skipped with a line in
// the debug output, nothing is written or created for it anywhere, and the update goes on.
void tst_Faults::refusedPaths_data()
{
    QTest::addColumn<QString>("path"); // {parent}: the installation's parent, {id}: unique

    QTest::newRow("parent folder") << "../escape-{id}.txt";
    QTest::newRow("parent of a subfolder") << "sub/../../escape-{id}.txt";
    QTest::newRow("backslash parent") << "..\\escape-{id}.txt";
    QTest::newRow("backslash parent of a subfolder") << "sub\\..\\..\\escape-{id}.txt";
    QTest::newRow("absolute") << "{parent}/escape-{id}.txt";
    QTest::newRow("backslash root") << "\\escape-{id}.txt";
    QTest::newRow("drive and slash") << "C:/escape-{id}.txt";
    QTest::newRow("drive and backslash") << "C:\\escape-{id}.txt";
    QTest::newRow("drive-relative") << "C:escape-{id}.txt";
    QTest::newRow("UNC with backslashes") << "\\\\server-{id}\\share\\escape.txt";
    QTest::newRow("UNC with slashes") << "//server-{id}/share/escape.txt";
}

void tst_Faults::refusedPaths()
{
    QFETCH(QString, path);

    QTemporaryDir parent;
    const QString id = QUuid::createUuid().toString(QUuid::Id128);
    path.replace(QStringLiteral("{parent}"), QDir(parent.path()).absolutePath())
        .replace(QStringLiteral("{id}"), id);
    FaultServer server;
    server.list = releaseList({{"m", path, md5Hex("payload")}});
    Installation install(parent.path());
    QVERIFY(install.populate());
    const QMap<QString, QByteArray> before = install.snapshot();
    SystemRecorder recorder;
    ModalCloser closer;
    auto dialog = std::make_unique<BootLoaderDialogImpl>(faultSettings(server.hostAndPort()),
                                                         QStringLiteral("autostart"));

    QTRY_VERIFY_WITH_TIMEOUT(recorder.exitRequests > 0
                                 || debugText(*dialog).contains(TransportFailure),
                             30000);
    QCOMPARE(dialog->statusDisplay->text(), QStringLiteral("Finished..."));
    QVERIFY2(debugText(*dialog).contains(path), "no debug line names the skipped path");
    const QString difference = treeDifference(
        install.snapshot(), Installation::withInstalled(before, {"a.txt", "b.dat", "c.txt"}));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/server-") + id));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/escape-") + id + QStringLiteral(".txt")));
    QVERIFY(!QFile::exists(install.filePath(SyncListFileName)));
    QVERIFY(closer.boxes.isEmpty());
    QCOMPARE(recorder.programs(), QStringList{install.filePath(QStringLiteral("wqclient.exe"))});
    dialog.reset();
}

// A disk that is full or will not take the file: the write error is shown, nothing partial is
// left, the old content stays, and the stored list stays so that the next start tries again.
void tst_Faults::writeRefused_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("failing"); // the file that cannot be written, empty for the list
    QTest::addColumn<QStringList>("installed");

    QTest::newRow("disk full, large file") << "full" << "big.dat" << QStringList();
    // Small enough to sit in a write buffer until the file is closed.
    QTest::newRow("disk full, small file") << "full, small file" << "sub/a.txt" << QStringList();
    QTest::newRow("disk full, list") << "full, list" << QString() << QStringList();
    QTest::newRow("read-only subfolder, file") << "read-only sub" << "sub/a.txt"
                                               << QStringList{"big.dat"};
    QTest::newRow("read-only installation, list") << "read-only" << QString() << QStringList();
}

void tst_Faults::writeRefused()
{
    QFETCH(QString, setup);
    QFETCH(QString, failing);
    QFETCH(QStringList, installed);

    const QByteArray bigOld(4096, 'o');
    QByteArray bigNew(512 * 1024, '\0');
    for (int i = 0; i < bigNew.size(); ++i)
        bigNew[i] = char(i * 7 + i / 251);
    const QMap<QString, QByteArray> fresh{{"big.dat", bigNew}, {"sub/a.txt", "new a"}};

    QTemporaryDir mountPoint;
    Mounts mounts;
    if (!mounts.mount({"-t", "tmpfs", "-o", "size=1m", "uu-faults"}, mountPoint.path()))
        QSKIP(qPrintable("a small tmpfs cannot be mounted here: " + mounts.error()));

    const bool smallFile = setup == QLatin1String("full, small file");
    QList<ListEntry> entries{{"u", "sub/a.txt", md5Hex("new a")}};
    if (!smallFile)
        entries.prepend({"u", "big.dat", md5Hex(bigNew)});
    FaultServer server;
    server.list = Package::pack(listFile(entries));
    server.server.setHandler([&](const Request &r) {
        const QString target = requestTarget(r);
        return Response::ok(target == ListStage ? server.list : fresh.value(target));
    });
    Installation install(mountPoint.path());
    QVERIFY(install.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    // With no earlier list the stored list takes the last free page and leaves none for a file.
    if (!smallFile)
        QVERIFY(install.write(SyncListFileName, EarlierList));
    QVERIFY(install.write(QStringLiteral("big.dat"), bigOld));
    QVERIFY(install.write(QStringLiteral("sub/a.txt"), "old a"));
    const QString filler = install.filePath(QStringLiteral(".filler"));
    if (setup == QLatin1String("full"))
        QVERIFY(fill(filler, 64 * 1024));
    if (smallFile)
        QVERIFY(fill(filler, 4096));
    if (setup == QLatin1String("full, list"))
        QVERIFY(fill(filler, 0));
    if (setup == QLatin1String("read-only sub")) {
        const QString sub = install.filePath(QStringLiteral("sub"));
        QVERIFY2(mounts.mount({"--bind", sub}, sub), qPrintable(mounts.error()));
        QVERIFY(mounts.remount(QStringLiteral("remount,bind,ro"), sub));
    }
    if (setup == QLatin1String("read-only"))
        QVERIFY(mounts.remount(QStringLiteral("remount,ro"), mountPoint.path()));
    QMap<QString, QByteArray> expected = install.snapshot();
    for (const QString &file : installed)
        expected.insert(QStringLiteral("install/") + file, fresh.value(file));

    SystemRecorder recorder;
    ModalCloser closer;
    auto dialog = std::make_unique<BootLoaderDialogImpl>(faultSettings(server.hostAndPort()),
                                                         QStringLiteral("autostart"));
    const QString message = failing.isEmpty()
                                ? QStringLiteral("Unable to save syncList to disk")
                                : QStringLiteral("***ERROR*** writing output file: >")
                                      + install.filePath(failing)
                                      + QStringLiteral("< Please Quit all your applications and try again");
    QTRY_VERIFY_WITH_TIMEOUT(dialog->statusDisplay->text() == message || recorder.exitRequests > 0,
                             30000);
    QCOMPARE(dialog->statusDisplay->text(), message);

    QCOMPARE(tst_Updater::state(*dialog), int(Idle));
    // Where the folder still takes a small file, the failure is noted for the next start.
    QMap<QString, QByteArray> now = install.snapshot();
    const QByteArray note = now.take(QStringLiteral("install/.update-utility.failed"));
    const QString noted = failing.isEmpty() ? SyncListFileName : failing;
    if (!note.isEmpty())
        QCOMPARE(note, "file " + noted.toUtf8() + "\nruns 1\n");
    const QString difference = treeDifference(now, expected);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QVERIFY(QFile::exists(install.filePath(SyncListFileName)));
    if (failing.isEmpty())
        QCOMPARE(install.read(SyncListFileName), EarlierList);
    QCOMPARE(recorder.exitRequests, 0);
    QVERIFY(recorder.starts.isEmpty());
    QVERIFY(closer.boxes.isEmpty());
    QVERIFY(!debugText(*dialog).contains(TransportFailure));
    QVERIFY2(debugText(*dialog).contains(QStringLiteral("Unable to write [%1]: ").arg(noted)),
             "no debug line names the file and the cause");

    // "Update" is not a dead end: it starts over with the list.
    const qsizetype asked = server.server.requests().size();
    QTest::mouseClick(dialog->syncButton, Qt::LeftButton);
    QTRY_VERIFY(server.server.requests().size() > asked);
    QCOMPARE(requestTarget(server.server.requests().at(asked)), ListStage);
    dialog.reset();
}

// Transport failures with automatic tries: a file cut off is continued where it broke off, a
// server that will not continue it sends it whole, and the update finishes without a click;
// when every try fails the update ends in idle as before and what arrived waits for the next.
void tst_Faults::retriesAndResume_data()
{
    QTest::addColumn<QString>("target");  // the file whose answers break
    QTest::addColumn<Response>("fault");  // how they break
    QTest::addColumn<QString>("server");  // later answers: "ranges", "whole" or "changed"
    QTest::addColumn<bool>("always");     // every answer for the target breaks
    QTest::addColumn<bool>("resumed");    // the next try gets only the rest (206)
    QTest::addColumn<int>("window");      // requests in flight

    const QByteArray etag = "\"v1\"";
    const QByteArray plain = pattern(7, 300 * 1024);
    const QByteArray packed = Package::pack(pattern(8, 300 * 1024));
    auto tagged = [&](Response r) { return r.withHeader("ETag", etag); };
    const QString big = QStringLiteral("big.dat");
    const QString pak = QStringLiteral("pak.dat");

    QTest::newRow("reset mid-file, plain")
        << big << tagged(Response::resetMidBody(plain, plain.size() / 2)) << "ranges" << false
        << true << 1;
    QTest::newRow("reset mid-file, package")
        << pak << tagged(Response::resetMidBody(packed, packed.size() / 2)) << "ranges" << false
        << true << 1;
    QTest::newRow("stall mid-file")
        << big << tagged(Response::stallAfterHeaders(plain.size(), plain.left(100000)))
        << "ranges" << false << true << 1;
    QTest::newRow("body shorter than its length")
        << big << tagged(Response::truncated(plain.left(120000), plain.size())) << "ranges"
        << false << true << 1;
    QTest::newRow("a drip") << big << tagged(Response::slow(plain.left(20), 20, 400)) << "ranges"
                            << false << false << 1;
    QTest::newRow("no answer at all") << big << Response::noAnswer() << "ranges" << false << false << 1;
    QTest::newRow("a server that ignores ranges")
        << big << tagged(Response::resetMidBody(plain, plain.size() / 2)) << "whole" << false
        << false << 1;
    QTest::newRow("the file's validator changed")
        << big << tagged(Response::resetMidBody(plain, plain.size() / 2)) << "changed" << false
        << false << 1;
    QTest::newRow("every try breaks")
        << big << tagged(Response::resetMidBody(plain, plain.size() / 2)) << "ranges" << true
        << true << 1;
    // A reset kills every answer still on its way, not only the one it was meant for: each is
    // continued or asked for again.
    QTest::newRow("reset with answers in flight")
        << pak << tagged(Response::resetMidBody(packed, packed.size() / 2)) << "ranges" << false
        << false << 16;
}

void tst_Faults::retriesAndResume()
{
    QFETCH(QString, target);
    QFETCH(Response, fault);
    QFETCH(QString, server);
    QFETCH(bool, always);
    QFETCH(bool, resumed);
    QFETCH(int, window);

    const QMap<QString, QByteArray> fresh{{"a.txt", "new a"},
                                          {"big.dat", pattern(7, 300 * 1024)},
                                          {"pak.dat", pattern(8, 300 * 1024)}};
    const QByteArray list = Package::pack(listFile({{"u", "a.txt", md5Hex(fresh["a.txt"])},
                                                    {"u", "big.dat", md5Hex(fresh["big.dat"])},
                                                    {"c", "pak.dat", md5Hex(fresh["pak.dat"])}}));
    FakeHttpServer http;
    int broken = 0;
    http.setHandler([&](const Request &r) {
        const QString path = requestTarget(r);
        if (path == ListStage)
            return Response::ok(list);
        if (path == target && (always || broken == 0)) {
            ++broken;
            return fault;
        }
        const QByteArray body = path == QLatin1String("pak.dat") ? Package::pack(fresh.value(path))
                                                                 : fresh.value(path);
        if (server == QLatin1String("whole"))
            return Response::ok(body).withHeader("ETag", "\"v1\"");
        return Response::ranged(r, body, server == QLatin1String("changed") ? "\"v2\"" : "\"v1\"");
    });
    QTemporaryDir parent;
    Installation install(parent.path());
    QVERIFY(install.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    QVERIFY(install.write(QStringLiteral("big.dat"), "old big"));
    QMap<QString, QByteArray> expected = install.snapshot();
    SystemRecorder recorder;
    ModalCloser closer;
    UpdaterSettings settings = faultSettings(QStringLiteral("127.0.0.1:%1").arg(http.port()));
    settings.retries = 3;
    settings.firstRetryDelayMs = 50;
    settings.maxRequestsInFlight = window;
    auto dialog = std::make_unique<BootLoaderDialogImpl>(settings, QStringLiteral("autostart"));

    QTRY_VERIFY_WITH_TIMEOUT(recorder.exitRequests > 0 || int(tst_Updater::state(*dialog)) == Idle,
                             60000);
    QList<Request> tries;
    for (const Request &r : http.requests()) {
        if (requestTarget(r) == target)
            tries.append(r);
    }
    QVERIFY2(debugText(*dialog).contains(QStringLiteral("Trying again in")), "no automatic try");
    QVERIFY(closer.boxes.isEmpty());
    // The try after the break asks for the rest when something arrived, with the validator.
    const QByteArray range = tries.value(1).header("Range");
    if (window == 1 && (resumed || server != QLatin1String("ranges"))) {
        QVERIFY2(range.startsWith("bytes=") && range.mid(6).chopped(1).toLongLong() > 0,
                 range.constData());
        QCOMPARE(tries.value(1).header("If-Range"), QByteArray("\"v1\""));
    }

    if (always) {
        QCOMPARE(tries.size(), 1 + settings.retries);
        QCOMPARE(tst_Updater::state(*dialog), int(Idle));
        QCOMPARE(recorder.exitRequests, 0);
        // The partial file waits, hidden, for the next try; the file itself is untouched.
        expected.insert(QStringLiteral("install/a.txt"), fresh["a.txt"]);
        const QMap<QString, QByteArray> now = install.snapshot();
        QCOMPARE(now.value(QStringLiteral("install/big.dat")), QByteArray("old big"));
        QVERIFY(now.contains(QStringLiteral("install/.big.dat.uu-part")));
        QVERIFY(now.contains(QStringLiteral("install/.big.dat.uu-info")));
        dialog.reset();
        return;
    }
    QCOMPARE(dialog->statusDisplay->text(), QStringLiteral("Finished..."));
    if (window == 1)
        QCOMPARE(tries.size(), 2);
    for (auto it = fresh.cbegin(); it != fresh.cend(); ++it)
        expected.insert(QStringLiteral("install/") + it.key(), it.value());
    const QString difference = treeDifference(install.snapshot(), expected);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QCOMPARE(recorder.programs(), QStringList{install.filePath(QStringLiteral("wqclient.exe"))});
    dialog.reset();
}

// A file that can never be written (a file where the list wants a folder, a folder where it
// wants a file, a file nobody may replace) must not stop every start for good: the first run
// shows the error and lets "Update" try again; the next start that fails on the same file
// offers the full installer (14), which ends the unfinished update, so the start after that
// starts the client at once.
void tst_Faults::stuckInstallation_data()
{
    QTest::addColumn<QString>("setup");

    QTest::newRow("a file where the list wants a folder") << "file for folder";
    QTest::newRow("a folder where the list wants a file") << "folder for file";
    QTest::newRow("a file that cannot be replaced") << "immutable";
}

void tst_Faults::stuckInstallation()
{
    QFETCH(QString, setup);

    const QString stuck = QStringLiteral("data/level.dat");
    FakeHttpServer http;
    const QByteArray list = Package::pack(
        listFile({{"u", "a.txt", md5Hex("new a")}, {"u", stuck, md5Hex("new level")}}));
    http.setHandler([&](const Request &r) {
        const QString target = requestTarget(r);
        if (target == ListStage)
            return Response::ok(list);
        return Response::ok(target == QLatin1String("a.txt") ? "new a" : "new level");
    });
    QTemporaryDir parent;
    Installation install(parent.path());
    QVERIFY(install.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    QVERIFY(install.write(QStringLiteral("a.txt"), "old a"));
    if (setup == QLatin1String("file for folder"))
        QVERIFY(install.write(QStringLiteral("data"), "a file named data"));
    if (setup == QLatin1String("folder for file"))
        QVERIFY(install.write(stuck + QStringLiteral("/inside.txt"), "in a folder"));
    auto chattr = [&](const char *flag) {
        return QProcess::execute(QStringLiteral("chattr"),
                                 {QLatin1String(flag), install.filePath(stuck)});
    };
    auto unlock = qScopeGuard([&] { chattr("-i"); });
    if (setup == QLatin1String("immutable")) {
        QVERIFY(install.write(stuck, "old level"));
        if (chattr("+i") != 0)
            QSKIP("chattr +i does not work here");
    }
    QMap<QString, QByteArray> expected = install.snapshot();
    expected.insert(QStringLiteral("install/a.txt"), "new a");
    SystemRecorder recorder;
    ModalCloser closer;
    const UpdaterSettings settings = faultSettings(QStringLiteral("127.0.0.1:%1").arg(http.port()));
    const QString note = QStringLiteral("install/.update-utility.failed");

    // The first run (asked to update): the error, and "Update" to try again.
    auto dialog = std::make_unique<BootLoaderDialogImpl>(settings, QStringLiteral("autostart"));
    const QString message = QStringLiteral("***ERROR*** writing output file: >")
        + install.filePath(stuck)
        + QStringLiteral("< Please Quit all your applications and try again");
    QTRY_COMPARE_WITH_TIMEOUT(dialog->statusDisplay->text(), message, 20000);
    QCOMPARE(tst_Updater::state(*dialog), int(Idle));
    QVERIFY(closer.boxes.isEmpty());
    QVERIFY(debugText(*dialog).contains(QStringLiteral("Unable to write [%1]: ").arg(stuck)));
    expected.insert(note, "file " + stuck.toUtf8() + "\nruns 1\n");
    QString difference = treeDifference(install.snapshot(), expected);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QVERIFY(QFile::exists(install.filePath(SyncListFileName)));
    dialog.reset();

    // The next start, as the client's shortcut makes it: the same failure, and the full
    // installer is offered.
    dialog = std::make_unique<BootLoaderDialogImpl>(settings, QString());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.exitRequests, 1, 20000);
    QCOMPARE(closer.boxes.size(), 1);
    QCOMPARE(closer.boxes.first().title, QStringLiteral("Error Updating [error: 14]"));
    QCOMPARE(dialog->statusDisplay->text(), message);
    QCOMPARE(recorder.urls.size(), 1);
    QVERIFY(recorder.starts.isEmpty());
    expected.insert(note, "file " + stuck.toUtf8() + "\nruns 2\n");
    difference = treeDifference(install.snapshot(), expected);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QVERIFY(!QFile::exists(install.filePath(SyncListFileName)));
    dialog.reset();

    // And the one after it starts the client.
    const qsizetype asked = http.requests().size();
    dialog = std::make_unique<BootLoaderDialogImpl>(settings, QString());
    QCOMPARE(recorder.programs(), QStringList{install.filePath(QStringLiteral("wqclient.exe"))});
    QTRY_COMPARE(recorder.exitRequests, 2);
    QCOMPARE(http.requests().size(), asked);
    dialog.reset();
}

// A file continued from a kept partial that was damaged on the disk (a power loss while it was
// written) does not match once complete: it is asked for whole once more, not blamed on the
// server with the full installer.
void tst_Faults::damagedPartialIsFetchedWhole_data()
{
    QTest::addColumn<QString>("type");
    QTest::newRow("plain") << "u";
    QTest::newRow("package") << "c";
}

void tst_Faults::damagedPartialIsFetchedWhole()
{
    QFETCH(QString, type);

    const QString name = QStringLiteral("big.dat");
    const QByteArray content = pattern(9, 300 * 1024);
    const QByteArray sent = type == QLatin1String("c") ? Package::pack(content) : content;
    const QByteArray list = Package::pack(listFile({{type, name, md5Hex(content)}}));
    FakeHttpServer http;
    bool broken = false;
    http.setHandler([&](const Request &r) {
        const QString path = requestTarget(r);
        if (path == ListStage)
            return Response::ok(list);
        if (!broken) {
            broken = true;
            return Response::resetMidBody(sent, sent.size() / 2).withHeader("ETag", "\"v1\"");
        }
        return Response::ranged(r, sent, "\"v1\"");
    });
    QTemporaryDir parent;
    Installation install(parent.path());
    QVERIFY(install.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    SystemRecorder recorder;
    ModalCloser closer;
    UpdaterSettings settings = faultSettings(QStringLiteral("127.0.0.1:%1").arg(http.port()));
    settings.retries = 0;

    // The first run breaks off and keeps half of the file.
    auto dialog = std::make_unique<BootLoaderDialogImpl>(settings, QStringLiteral("autostart"));
    QTRY_COMPARE_WITH_TIMEOUT(int(tst_Updater::state(*dialog)), int(Idle), 20000);
    dialog.reset();
    QFile part(install.filePath(QStringLiteral(".big.dat.uu-part")));
    QVERIFY(part.size() > 1000);
    QVERIFY(part.open(QIODevice::ReadWrite));
    QVERIFY(part.seek(part.size() / 2));
    QVERIFY(part.putChar('\x7f'));
    part.close();
    const qsizetype before = http.requests().size();

    // The next run continues it, finds the whole wrong, and asks for all of it.
    dialog = std::make_unique<BootLoaderDialogImpl>(settings, QStringLiteral("autostart"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.exitRequests, 1, 20000);
    QVERIFY(closer.boxes.isEmpty());
    QCOMPARE(dialog->statusDisplay->text(), QStringLiteral("Finished..."));
    QCOMPARE(install.read(name), content);
    QList<QByteArray> ranges;
    for (const Request &r : http.requests().mid(before)) {
        if (requestTarget(r) == name)
            ranges.append(r.header("Range"));
    }
    QCOMPARE(ranges.size(), 2);
    QVERIFY2(ranges.first().startsWith("bytes="), ranges.first().constData());
    QVERIFY(ranges.last().isEmpty());
    QVERIFY(debugText(*dialog).contains(QStringLiteral("asking for all of it again")));
    QVERIFY(!QFile::exists(part.fileName()));
}

QTEST_MAIN(tst_Faults)
#include "tst_faults.moc"
