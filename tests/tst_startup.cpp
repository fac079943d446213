#include "app/bootloaderdialogimpl.h"
#include "fakehttpserver.h"
#include "inventory/package.h"
#include "synclist/synclist.h"
#include "updaterfixture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

using Response = FakeHttpServer::Response;

// The start-up decision: start the client and quit, or show the dialog and update.
class tst_Startup : public QObject
{
    Q_OBJECT

private slots:
    void decision_data();
    void decision();
    void executable_data();
    void executable();
    void informationArguments_data();
    void informationArguments();
    void instanceLock_data();
    void instanceLock();
};

void tst_Startup::decision_data()
{
    QTest::addColumn<bool>("client");
    QTest::addColumn<bool>("pendingList");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<bool>("updates");

    QTest::newRow("client, no argument") << true << false << QString() << false;
    QTest::newRow("no client") << false << false << QString() << true;
    QTest::newRow("autostart") << true << false << "autostart" << true;
    QTest::newRow("other letter case") << true << false << "Autostart" << false;
    QTest::newRow("longer word") << true << false << "autostart2" << false;
    QTest::newRow("unfinished update") << true << true << QString() << true;
}

void tst_Startup::decision()
{
    QFETCH(bool, client);
    QFETCH(bool, pendingList);
    QFETCH(QString, argument);
    QFETCH(bool, updates);

    FakeHttpServer server;
    server.setHandler([](const FakeHttpServer::Request &) { return Response::noAnswer(); });
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    if (client)
        QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    if (pendingList)
        QVERIFY(dir.write(SyncListFileName, "update list\nVersion 1.0\n"));

    BootLoaderDialogImpl dialog(testSettings(server.hostAndPort()), argument);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Update Utility - ") + server.hostAndPort());
    QCOMPARE(dialog.instanceId.size(), 38);
    QVERIFY(QUuid::fromString(dialog.instanceId) != QUuid());
    QCOMPARE(dialog.instanceId, dialog.instanceId.toLower());

    if (updates) {
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.updateState, int(Syncing));
        QCOMPARE(dialog.statusDisplay->text(), QStringLiteral("Retrieving sync file from host"));
        QTRY_COMPARE(server.requests().size(), 1);
        QVERIFY(server.requests().first().target.startsWith("/wqsync/wqsyncstart.php?bv=1&id="));
        QVERIFY(recorder.starts.isEmpty());
        QCOMPARE(recorder.exitRequests, 0);
    } else {
        QVERIFY(!dialog.isVisible());
        QCOMPARE(recorder.programs(), QStringList{dir.filePath(QStringLiteral("wqclient.exe"))});
        QCOMPARE(recorder.starts.first().workingDirectory, dir.path());
        QCOMPARE(recorder.exitRequests, 0); // only once the event loop runs
        QTRY_COMPARE(recorder.exitRequests, 1);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(server.connectionCount(), 0);
    }
}

// The real program, copied into a folder of its own with its settings beside it, and started
// from an installation folder elsewhere whose client leaves a mark when it runs.
void tst_Startup::executable_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("updates");

    QTest::newRow("no argument") << QStringList() << false;
    QTest::newRow("other letter case") << QStringList{"AUTOSTART"} << false;
    QTest::newRow("autostart second") << QStringList{"now", "autostart"} << false;
    QTest::newRow("autostart") << QStringList{"autostart"} << true;
    QTest::newRow("help in other letter case") << QStringList{"-H"} << false;
    QTest::newRow("help second") << QStringList{"autostart", "--help"} << true;
}

void tst_Startup::executable()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, updates);

    FakeHttpServer server;
    server.setHandler([](const FakeHttpServer::Request &) {
        return Response::ok(Package::pack(QByteArray()));
    });

    QTemporaryDir root;
    QVERIFY(deployUpdater(root.path(), QStringLiteral(UPDATE_UTILITY_PATH),
                          "[General]\nupdateHost=" + server.hostAndPort().toLatin1() + "\n"));
    const QString program = root.filePath(QStringLiteral("bin/update-utility"));
    const QString install = root.filePath(QStringLiteral("install"));
    {
        QFile client(install + QStringLiteral("/wqclient.exe"));
        QVERIFY(client.open(QIODevice::WriteOnly));
        client.write("#!/bin/sh\necho \"$@\" > client-started\n");
    }

    QProcess process;
    process.setWorkingDirectory(install);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 30000);
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);

    const QString marker = install + QStringLiteral("/client-started");
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
    QFile started(marker);
    QVERIFY(started.open(QIODevice::ReadOnly));
    QCOMPARE(started.readAll(), QByteArray("\n")); // no arguments

    QCOMPARE(server.requests().size(), updates ? 1 : 0);
    QVERIFY(!QFile::exists(install + QLatin1Char('/') + SyncListFileName));
    QVERIFY(process.readAllStandardError().contains("starting main app"));
    // The run is in the log, in the per-user data location.
    const QString log = QString::fromUtf8(
        readTestFile(root.filePath(QStringLiteral("data/update-utility/update-utility.log"))));
    QVERIFY2(log.contains(QStringLiteral("update-utility 1.0.0, arguments [%1]")
                              .arg(arguments.join(QLatin1Char(' ')))),
             qPrintable(log));
    QVERIFY(log.contains(updates ? QStringLiteral("Updating: asked to (autostart)")
                                 : QStringLiteral("Nothing to update")));
    QVERIFY(log.contains(QStringLiteral("Starting wqclient.exe")));
}

namespace {

// The real updater deployed in ROOT (bin/ and its settings) with an installation folder
// ROOT/install holding a client; processes started from here get a data folder of their own for
// the log.
struct Deployed
{
    explicit Deployed(const QString &host)
    {
        ok = deployUpdater(root.path(), QStringLiteral(UPDATE_UTILITY_PATH),
                           "[General]\nupdateHost=" + host.toLatin1() + "\nretries=0\n")
            && writeTestFile(install() + QStringLiteral("/wqclient.exe"),
                             "#!/bin/sh\necho \"$@\" > client-started\n");
    }

    QString program() const { return root.filePath(QStringLiteral("bin/update-utility")); }
    QString install() const { return root.filePath(QStringLiteral("install")); }
    QString dataHome() const { return root.filePath(QStringLiteral("data")); }

    void start(QProcess &process, const QString &folder, const QStringList &arguments = {}) const
    {
        process.setWorkingDirectory(folder);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome());
        process.setProcessEnvironment(env);
        process.start(program(), arguments);
    }

    QTemporaryDir root;
    bool ok = false;
};

} // namespace

// --help, -h, --version and -v answer on standard output and end, without a display, without
// starting the client or asking the server, and without leaving anything in the folder.
void tst_Startup::informationArguments_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("output"); // a pattern for the whole standard output

    const QString usage
        = QStringLiteral("Usage: update-utility \\[autostart\\]\\n(.*\\n)*Log: .+\\n(.*\\n)*");
    const QString version = QStringLiteral("update-utility \\d+\\.\\d+\\.\\d+\\n");
    QTest::newRow("--help") << "--help" << usage;
    QTest::newRow("-h") << "-h" << usage;
    QTest::newRow("--version") << "--version" << version;
    QTest::newRow("-v") << "-v" << version;
}

void tst_Startup::informationArguments()
{
    QFETCH(QString, argument);
    QFETCH(QString, output);

    FakeHttpServer server;
    server.setHandler([](const FakeHttpServer::Request &) { return Response::noAnswer(); });
    Deployed deployed(server.hostAndPort());
    QVERIFY(deployed.ok);
    const QMap<QString, QByteArray> before = tree(deployed.root.path());

    QProcess process;
    process.setWorkingDirectory(deployed.install());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), deployed.dataHome());
    process.setProcessEnvironment(env);
    process.start(deployed.program(), {argument});
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(output)).match(out).hasMatch(),
             qPrintable(out));
    QVERIFY(!process.readAllStandardError().contains("starting main app"));
    QCOMPARE(server.connectionCount(), 0);
    const QString difference = treeDifference(tree(deployed.root.path()), before);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

// One updater per installation folder: a second one started while the first works there waits
// a moment, says so and changes nothing; a lock left by a killed updater, or held in another
// folder, does not stop it.
void tst_Startup::instanceLock_data()
{
    QTest::addColumn<bool>("firstKilled");
    QTest::addColumn<bool>("sameFolder");
    QTest::addColumn<bool>("runs"); // the second updater does its job at once

    QTest::newRow("the first is still working") << false << true << false;
    QTest::newRow("the first was killed") << true << true << true;
    QTest::newRow("the first works in another folder") << false << false << true;
}

void tst_Startup::instanceLock()
{
    QFETCH(bool, firstKilled);
    QFETCH(bool, sameFolder);
    QFETCH(bool, runs);

    FakeHttpServer server;
    server.setHandler([](const FakeHttpServer::Request &) { return Response::noAnswer(); });
    Deployed deployed(server.hostAndPort());
    QVERIFY(deployed.ok);
    const QString other = deployed.root.filePath(QStringLiteral("other"));
    QVERIFY(writeTestFile(other + QStringLiteral("/wqclient.exe"),
                          "#!/bin/sh\necho \"$@\" > client-started\n"));

    // The first one asks for the list and waits for an answer that does not come.
    QProcess first;
    auto stopFirst = qScopeGuard([&] {
        first.kill();
        first.waitForFinished();
    });
    deployed.start(first, deployed.install(), {QStringLiteral("autostart")});
    const QString lockFile = deployed.install() + QStringLiteral("/.update-utility.lock");
    QTRY_VERIFY_WITH_TIMEOUT(server.requests().size() == 1, 10000);
    QVERIFY(QFile::exists(lockFile));
    if (firstKilled) {
        first.kill(); // SIGKILL: nothing of its own is cleaned up
        QVERIFY(first.waitForFinished());
        QVERIFY(QFile::exists(lockFile));
    }

    const QString folder = sameFolder ? deployed.install() : other;
    const QMap<QString, QByteArray> before = tree(folder);
    QProcess second;
    auto stopSecond = qScopeGuard([&] {
        second.kill();
        second.waitForFinished();
    });
    QElapsedTimer clock;
    clock.start();
    deployed.start(second, folder);

    if (runs) {
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(clock.elapsed() < 4000); // it did not wait for a lock
        QVERIFY(second.readAllStandardError().contains("starting main app"));
        QTRY_VERIFY(QFile::exists(folder + QStringLiteral("/client-started")));
        QVERIFY(!QFile::exists(folder + QStringLiteral("/.update-utility.lock")));
        return;
    }
    // Its message is a box that waits for the person (offscreen it waits for ever): what shows
    // here is its line on standard error, after the wait, and a folder it has not touched.
    QByteArray errors;
    QTRY_VERIFY_WITH_TIMEOUT(
        (errors += second.readAllStandardError()).contains("Another updater is already working"),
        15000);
    QVERIFY(clock.elapsed() >= 4500);
    QCOMPARE(second.state(), QProcess::Running);
    QCOMPARE(server.requests().size(), 1);
    const QString difference = treeDifference(tree(folder), before);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QCOMPARE(first.state(), QProcess::Running);
}

QTEST_MAIN(tst_Startup)
#include "tst_startup.moc"
