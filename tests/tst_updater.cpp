/*
 * Runs whole updates through BootLoaderDialogImpl against a scripted server. It checks the
 * requests sent, the status text, the error boxes, the files left in an install folder, and the
 * programs and URLs handed to the system. Each test scripts the answers for the master list and
 * the files, writes a client into an install folder, constructs the dialog (which starts the
 * update), then waits on the recorder or on dialog state. Failures are told apart by outcome: a
 * numbered error box followed by an exit, a return to Idle with a message for transport failures,
 * or a fresh sync start. LockedDirectory makes a folder unwritable for the write-failure test.
 */
#include "app/bootloaderdialogimpl.h"
#include "app/supportlog.h"
#include "inventory/package.h"
#include "scriptedserver.h"
#include "synclist/synclist.h"
#include "updaterfixture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QUuid>

#include <functional>

// Lets Response values sit in QTest data columns, as brokenTransfersLeaveNoTrace_data needs.
Q_DECLARE_METATYPE(FakeHttpServer::Response)

namespace {

// Keeps a directory from taking new files, also for root, for as long as it lives.
class LockedDirectory
{
public:
    // First removes the owner's write bit. If a probe file can still be created (as for root, who
    // ignores the bits), it also tries to set the immutable attribute and remembers whether that
    // worked.
    explicit LockedDirectory(const QString &path)
        : m_path(path)
    {
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
        if (!isWritable())
            return;
        // QProcess::execute returns the exit code, or a negative value when the program cannot be
        // started. Any non-zero result leaves m_immutable false, and isLocked then reports whether
        // the folder is locked at all.
        m_immutable = QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), path}) == 0;
    }
    // Clears the immutable attribute first, because an immutable folder's permissions cannot be
    // changed. It then restores the owner's read, write and execute bits so the folder can be
    // written and removed again.
    ~LockedDirectory()
    {
        if (m_immutable)
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), m_path});
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Judged by an actual write attempt, not by the permission bits, so it also holds for root.
    bool isLocked() const { return !isWritable(); }

private:
    // Creates a probe file and removes it again at once, so a successful probe leaves nothing
    // behind.
    bool isWritable() const
    {
        QFile probe(m_path + QStringLiteral("/.probe"));
        const bool writable = probe.open(QIODevice::WriteOnly);
        if (writable)
            probe.remove();
        return writable;
    }

    QString m_path;
    bool m_immutable = false;
};

} // namespace

// Whole updates against a scripted server: requests, answers, files on disk, and what is handed
// to the operating system.
class tst_Updater : public QObject
{
    Q_OBJECT

private slots:
    void responseStatus_data();
    void responseStatus();
    void completionAfterFallbackOnlyLogs();
    void transportFailureAllowsRetry();
    void transportFailureIsTriedAgain();
    void masterListAnswers_data();
    void masterListAnswers();
    void wholeUpdate();
    void noticeStaysUntilClosed();
    void inSync();
    void syncListErrorStartsOver();
    void everyTenthFileIsLogged();
    void fileAnswers_data();
    void fileAnswers();
    void nothingAfterARefusedFileIsInstalled();
    void refusedPathsAreSkipped();
    void failedWriteKeepsOldFile();
    void fullInstallerButton();
    void fallbackDuringScanStopsTheUpdate();
    void brokenTransfersLeaveNoTrace_data();
    void brokenTransfersLeaveNoTrace();
    void replacedFileKeepsPermissions_data();
    void replacedFileKeepsPermissions();
    void masterListLimit_data();
    void masterListLimit();
    void failureIsShown_data();
    void failureIsShown();
    void releaseChangingForEver();
    void leftoversAreSwept_data();
    void leftoversAreSwept();
    void blankListLine();
    void missingClient_data();
    void missingClient();
    void supportLog_data();
    void supportLog();

private:
    // The list size limit defaults to 64 MiB; masterListLimit passes 1 so that a test list can
    // exceed it.
    std::unique_ptr<BootLoaderDialogImpl> startUpdate(const ScriptedServer &server,
                                                      int maxListSizeMiB = 64)
    {
        UpdaterSettings settings = testSettings(server.server.hostAndPort());
        settings.maxListSizeMiB = maxListSizeMiB;
        return std::make_unique<BootLoaderDialogImpl>(settings, QStringLiteral("autostart"));
    }
};

// Each status is answered with its headers and then nothing, so what the header alone does can
// be seen before any completion.
void tst_Updater::responseStatus_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("boxTitle");

    // For 200, this text shows as soon as the header is in, with no body yet and zero files
    // remaining.
    const QString downloading = QStringLiteral("Downloaded [Patch Description] [0] Files Remaining");
    QTest::newRow("200") << 200 << downloading << QString();
    // For 3xx the retry message appears, but no box, no exit, and the state stays Syncing while
    // the body stalls.
    QTest::newRow("302") << 302
                         << "Error communicating with update server.  Please retry. [300]"
                         << QString();
    // 4xx and 5xx give up at once, with 400 and 500 as the error numbers in the box title.
    QTest::newRow("404") << 404 << "Update server error... [400]"
                         << "Error Updating [error: 400]";
    QTest::newRow("503") << 503 << "Error contacting update server...  [500]"
                         << "Error Updating [error: 500]";
    // 600 falls outside the known status classes and is handled like 200 on the header alone.
    QTest::newRow("600") << 600 << downloading << QString();
}

void tst_Updater::responseStatus()
{
    QFETCH(int, code);
    QFETCH(QString, status);
    QFETCH(QString, boxTitle);

    ScriptedServer server;
    // The headers declare 100 bytes, but only 2 follow and then nothing, so no completion can
    // arrive while the header's effect is checked.
    server.masterAnswer = [code](const Request &) {
        Response r = Response::status(code, "pa");
        r.kind = Response::Kind::StallAfterHeaders;
        r.declaredLength = 100;
        r.bytesBeforeBreak = 2;
        return r;
    };
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    const auto dialog = startUpdate(server);

    QTRY_COMPARE(dialog->statusDisplay->text(), status);
    // Rows without a box must still be in Syncing, with no exit.
    if (boxTitle.isEmpty()) {
        QCOMPARE(dialog->updateState, int(Syncing));
        QVERIFY(closer.boxes.isEmpty());
        QCOMPARE(recorder.exitRequests, 0);
    } else {
        QTRY_COMPARE(recorder.exitRequests, 1);
        QCOMPARE(closer.boxes.size(), 1);
        QCOMPARE(closer.boxes.first().title, boxTitle);
        QCOMPARE(closer.boxes.first().icon, QMessageBox::Warning);
        QCOMPARE(dialog->updateState, int(Failed));
        // The fallback opens exactly one URL, as the full-installer path does.
        QCOMPARE(recorder.urls.size(), 1);
    }
}

void tst_Updater::completionAfterFallbackOnlyLogs()
{
    ScriptedServer server;
    // A 404 that does complete: the header triggers the fallback first, and the completion arrives
    // afterwards.
    server.masterAnswer = [](const Request &) { return Response::status(404, "not here"); };
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    const auto dialog = startUpdate(server);

    // Waits for the completion's "Error Code: 0" line; the header's 400 line is already there. The
    // completion only logs.
    QTRY_VERIFY(dialog->debugEdit->toPlainText().contains(QStringLiteral("Error Code: 0\n")));
    QVERIFY(dialog->debugEdit->toPlainText().contains(QStringLiteral("Error Code: 400\n")));
    QTRY_COMPARE(recorder.exitRequests, 1);
    // One box in all: the later completion neither raises a second one nor starts the client.
    QCOMPARE(closer.boxes.size(), 1);
    QCOMPARE(dialog->updateState, int(Failed));
    QVERIFY(!recorder.programs().contains(dir.filePath(QStringLiteral("wqclient.exe"))));
}

void tst_Updater::transportFailureAllowsRetry()
{
    ScriptedServer server;
    // The connection resets after 3 of 10 bytes, a transport failure rather than an HTTP error.
    server.masterAnswer = [](const Request &) { return Response::resetMidBody("0123456789", 3); };
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    const auto dialog = startUpdate(server);

    // Without automatic tries, a transport failure returns to Idle with no box, so the user can
    // press Update.
    QTRY_COMPARE(dialog->updateState, int(Idle));
    QVERIFY(dialog->debugEdit->toPlainText().startsWith(QStringLiteral("ERROR DOWNLOADING FILE:")));
    // The prefix is followed by a reason, not left bare.
    QVERIFY(dialog->debugEdit->toPlainText().size() > int(strlen("ERROR DOWNLOADING FILE:")));
    QVERIFY(closer.boxes.isEmpty());

    // The user tries again; the same run keeps its id.
    server.setMasterList(listFile({}));
    QTest::mouseClick(dialog->syncButton, Qt::LeftButton);
    QTRY_COMPARE(recorder.exitRequests, 1);
    QCOMPARE(server.syncStarts(), 2);
    // Both start requests are identical, including the run id.
    QCOMPARE(server.server.requests().at(0).target, server.server.requests().at(1).target);
    // The run id's braces are percent-encoded in the query, e.g. "{abc}" becomes "%7Babc%7D".
    const QByteArray expected =
        "/wqsync/wqsyncstart.php?bv=1&id=" + dialog->instanceId.toLatin1().replace('{', "%7B").replace('}', "%7D")
        + "&c=t&os=win";
    QCOMPARE(server.server.requests().at(1).target, expected);
    QCOMPARE(server.server.requests().at(1).method, QByteArray("GET"));
    // Each request names the scripted server's host and port and asks to keep the connection open.
    QCOMPARE(server.server.requests().at(1).header("Host"), server.server.hostAndPort().toLatin1());
    QCOMPARE(server.server.requests().at(1).header("Connection").toLower(), QByteArray("keep-alive"));
}

// With tries left, a transport failure waits a moment, says so, and tries again by itself.
void tst_Updater::transportFailureIsTriedAgain()
{
    ScriptedServer server;
    int starts = 0;
    // The first start resets mid-body; the second gets a packed empty list.
    server.masterAnswer = [&](const Request &) {
        return ++starts == 1 ? Response::resetMidBody("0123456789", 3)
                             : Response::ok(Package::pack(listFile({})));
    };
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    UpdaterSettings settings = testSettings(server.server.hostAndPort());
    // Two automatic tries, the first after 1600 ms. The pattern accepts 2 s or 1 s, depending on
    // when during the countdown the status is read.
    settings.retries = 2;
    settings.firstRetryDelayMs = 1600;
    const auto dialog =
        std::make_unique<BootLoaderDialogImpl>(settings, QStringLiteral("autostart"));

    const QRegularExpression waiting(QStringLiteral("\\AConnection lost, trying again in [12] s\\z"));
    QTRY_VERIFY(waiting.match(dialog->statusDisplay->text()).hasMatch());
    QCOMPARE(dialog->updateState, int(Syncing)); // "Update" does nothing meanwhile
    // Ten seconds leave room for the retry delay before the client is started.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.exitRequests, 1, 10000);
    QCOMPARE(server.syncStarts(), 2);
    // The empty list leaves nothing to fetch, hence "in sync" rather than "Finished...".
    QCOMPARE(dialog->statusDisplay->text(), QStringLiteral("Files are in sync"));
    QVERIFY(closer.boxes.isEmpty());
}

void tst_Updater::masterListAnswers_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("error");

    // The internal and remote markers both give 11, and the changed-list marker gives 12, when
    // they come in answer to the list request.
    QTest::newRow("internal error") << QByteArray("WQI_INTERNAL_ERROR") << 11;
    QTest::newRow("sync list error") << QByteArray("WQI_SYNCLIST_ERROR") << 12;
    QTest::newRow("remote error") << QByteArray("WQI_REMOTEBZ_ERROR") << 11;
    // A marker followed by a line break is not a marker; like any other unreadable body, it gives
    // 20.
    QTest::newRow("marker and line break") << QByteArray("WQI_INTERNAL_ERROR\n") << 20;
    QTest::newRow("proxy page") << QByteArray("<html><body>Proxy error</body></html>") << 20;
    QTest::newRow("short") << QByteArray("abc") << 20;
    // Not a marker, and not a package either: not a dead end in Syncing.
    QTest::newRow("other 18 bytes") << QByteArray("XYZ_INTERNAL_ERROR") << 20;
}

void tst_Updater::masterListAnswers()
{
    QFETCH(QByteArray, body);
    QFETCH(int, error);

    ScriptedServer server;
    server.masterAnswer = [body](const Request &) { return Response::ok(body); };
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    const auto dialog = startUpdate(server);

    QTRY_COMPARE(recorder.exitRequests, 1);
    QCOMPARE(closer.boxes.size(), 1);
    QCOMPARE(closer.boxes.first().title, QStringLiteral("Error Updating [error: %1]").arg(error));
    // On any refused list, no list file is written, no listed file is requested, and the client is
    // not started.
    QVERIFY(!dir.exists(SyncListFileName));
    QCOMPARE(server.fileRequests(), QStringList());
    QVERIFY(!recorder.programs().contains(dir.filePath(QStringLiteral("wqclient.exe"))));
}

void tst_Updater::wholeUpdate()
{
    // 5000 bytes, served packed under the "c" type, so unpacking is tested with a non-trivial
    // size.
    const QByteArray engine(5000, 'E');
    const QByteArray news = "Version 3.12 is here.";
    const QByteArray setup = "#!/bin/sh\necho set up\n";
    const QByteArray spaced = "spaced";
    const QByteArray fresh = "new text";

    ScriptedServer server;
    // keep.txt already matches its digest and is not fetched. config/options.ini is type "k": an
    // existing copy that differs is left as the user edited it.
    server.setMasterList(listFile(
        {
            {"u", "keep.txt", md5Hex("kept")},
            {"u", "old.txt", md5Hex(fresh)},
            {"c", "bin/engine.dll", md5Hex(engine)},
            {"u", "data/my file+1.txt", md5Hex(spaced)},
            {"b", "notes/news.txt", md5Hex(news)},
            {"m", "tools/setup.sh", md5Hex(setup)},
            {"k", "config/options.ini", md5Hex("default options")},
        },
        3, 12));
    // Only the five files that must change are served. The file with a space and a plus is sent
    // chunked, so that transfer encoding is also covered.
    server.files = {
        {"old.txt", Response::ok(fresh)},
        {"bin/engine.dll", Response::ok(Package::pack(engine))},
        {"data/my file+1.txt", Response::chunked(spaced)},
        {"notes/news.txt", Response::ok(news)},
        {"tools/setup.sh", Response::ok(setup)},
    };

    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    QVERIFY(dir.write(QStringLiteral("keep.txt"), "kept"));
    QVERIFY(dir.write(QStringLiteral("old.txt"), "old text"));
    QVERIFY(dir.write(QStringLiteral("config/options.ini"), "edited by the user"));
    // Creates tools/ while bin/, data/ and notes/ do not exist yet; the updater has to make the
    // missing folders itself.
    QVERIFY(dir.write(QStringLiteral("tools/x"), "")); // tools/ exists, bin/ does not
    const auto dialog = startUpdate(server);

    QTRY_COMPARE(recorder.exitRequests, 1);
    QCOMPARE(dialog->statusDisplay->text(), QStringLiteral("Finished..."));
    QCOMPARE(dialog->updateState, int(Idle));

    // Requested one at a time, in the list's order, names without a folder first.
    const QStringList expected{"old.txt", "bin/engine.dll", "data/my file+1.txt",
                               "notes/news.txt", "tools/setup.sh"};
    QCOMPARE(server.fileRequests(), expected);
    // The same brace encoding as the start request, reused to build the exact expected targets.
    const QByteArray id = dialog->instanceId.toLatin1().replace('{', "%7B").replace('}', "%7D");
    // Request 0 starts the sync and request 1 fetches old.txt, so 2 and 3 are the next files. The
    // "c" entry carries c=t and the "u" entry c=f. The path's space is sent as %20 and its plus as
    // %2B, so the plus is not read as a space.
    QCOMPARE(server.server.requests().at(2).target,
             "/wqsync/wqsync.php?bv=1&jv=3&nv=12&id=" + id + "&c=t&os=win&dl=bin/engine.dll");
    QCOMPARE(server.server.requests().at(3).target,
             "/wqsync/wqsync.php?bv=1&jv=3&nv=12&id=" + id + "&c=f&os=win&dl=data/my%20file%2B1.txt");

    QCOMPARE(dir.read(QStringLiteral("old.txt")), fresh);
    QCOMPARE(dir.read(QStringLiteral("bin/engine.dll")), engine);
    QCOMPARE(dir.read(QStringLiteral("data/my file+1.txt")), spaced);
    QCOMPARE(dir.read(QStringLiteral("notes/news.txt")), news);
    // The "k" file keeps the user's edit, and the temporary list file is gone after success.
    QCOMPARE(dir.read(QStringLiteral("config/options.ini")), QByteArray("edited by the user"));
    QVERIFY(!dir.exists(SyncListFileName));

    // The notice is shown without stopping the update.
    QVERIFY(dialog->messageBox.isVisible());
    QCOMPARE(dialog->messageBox.text(), QString::fromLatin1(news));
    QVERIFY(dialog->debugEdit->toPlainText().contains(QString::fromLatin1(news)));
    QVERIFY(closer.boxes.isEmpty());

    // The program is started once written, then the client.
    const QString setupPath = dir.filePath(QStringLiteral("tools/setup.sh"));
    QCOMPARE(recorder.programs(),
             (QStringList{setupPath, dir.filePath(QStringLiteral("wqclient.exe"))}));
    QCOMPARE(recorder.starts.first().workingDirectory, dir.path());
    QCOMPARE(recorder.starts.last().workingDirectory, dir.path());
    QVERIFY(dialog->debugEdit->toPlainText().contains(
        QStringLiteral("About to execute external process [%1]").arg(setupPath)));

    // The progress bar counts only the five fetched files, not the entries that were already in
    // step or kept.
    QCOMPARE(dialog->progressBar->totalSteps(), expected.size());
    QCOMPARE(dialog->progressBar->progress(), expected.size());
}

// Where a person can see it, the notice outlives the run: the client starts, the window goes,
// and the updater ends only when the notice is closed.
void tst_Updater::noticeStaysUntilClosed()
{
    const QByteArray news = "Read me before you play.";
    ScriptedServer server;
    server.setMasterList(listFile({{"b", "notes/news.txt", md5Hex(news)}}));
    server.files = {{"notes/news.txt", Response::ok(news)}};
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    const auto dialog = startUpdate(server);
    // Left false, as in wholeUpdate, the visible notice does not delay the exit.
    dialog->m_noticeKeepsRun = true; // as on a real display

    const QStringList client{dir.filePath(QStringLiteral("wqclient.exe"))};
    // The client is started before the notice is closed.
    QTRY_COMPARE(recorder.programs(), client);
    QCOMPARE(dialog->statusDisplay->text(), QStringLiteral("Finished..."));
    QVERIFY(!dir.exists(SyncListFileName));
    // A short wait shows that no exit happens on its own while the notice is open, even though the
    // dialog is already hidden.
    QTest::qWait(200);
    QCOMPARE(recorder.exitRequests, 0);
    QVERIFY(dialog->messageBox.isVisible());
    QCOMPARE(dialog->messageBox.text(), QString::fromLatin1(news));
    QVERIFY(!dialog->isVisible());

    // Closing the notice ends the run, without starting the client a second time.
    dialog->messageBox.button(QMessageBox::Ok)->click();
    QTRY_COMPARE(recorder.exitRequests, 1);
    QCOMPARE(recorder.programs(), client);
    QVERIFY(closer.boxes.isEmpty());
}

void tst_Updater::inSync()
{
    ScriptedServer server;
    // The client matches its digest, and cache.bin is type "i": its differing local copy is not
    // fetched.
    server.setMasterList(listFile({{"u", "wqclient.exe", md5Hex("#!/bin/sh\n")},
                                   {"i", "cache.bin", md5Hex("anything")}}));
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    QVERIFY(dir.write(QStringLiteral("cache.bin"), "local cache"));
    const auto dialog = startUpdate(server);

    QTRY_COMPARE(recorder.exitRequests, 1);
    QCOMPARE(dialog->statusDisplay->text(), QStringLiteral("Files are in sync"));
    QCOMPARE(recorder.programs(), QStringList{dir.filePath(QStringLiteral("wqclient.exe"))});
    QVERIFY(!dir.exists(SyncListFileName));
    QCOMPARE(server.fileRequests(), QStringList());
    // No steps when nothing is fetched; the debug log still shows the scan's end and the list
    // download as number 0.
    QCOMPARE(dialog->progressBar->totalSteps(), 0);
    QVERIFY(dialog->debugEdit->toPlainText().contains(QStringLiteral("COMPLETE")));
    QVERIFY(dialog->debugEdit->toPlainText().contains(QStringLiteral("Download 0 MASTERFILE size ")));
}

void tst_Updater::syncListErrorStartsOver()
{
    ScriptedServer server;
    server.setMasterList(listFile({{"u", "a.txt", md5Hex("A")},
                                   {"u", "b.txt", md5Hex("B")},
                                   {"u", "c.txt", md5Hex("C")}}));
    int cRequests = 0;
    // c.txt gets the changed-release marker only the first time. Every other answer is the name's
    // first letter in upper case, e.g. "b.txt" gives "B", which matches the listed digest.
    server.fileAnswer = [&cRequests](const QString &file) {
        if (file == QLatin1String("c.txt") && ++cRequests == 1)
            return Response::ok("WQI_SYNCLIST_ERROR");
        return Response::ok(file.left(1).toUpper().toLatin1());
    };
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    const auto dialog = startUpdate(server);

    QTRY_COMPARE(recorder.exitRequests, 1);
    QCOMPARE(server.syncStarts(), 2);
    // The files written before the marker stay; the second round fetches only the rest.
    QCOMPARE(server.fileRequests(), (QStringList{"a.txt", "b.txt", "c.txt", "c.txt"}));
    // Requests 0 to 3 are the start, a, b and c; request 4 is the new sync start triggered by the
    // marker.
    QVERIFY(isSyncStart(server.server.requests().at(4)));
    QCOMPARE(dir.read(QStringLiteral("c.txt")), QByteArray("C"));
    QCOMPARE(dialog->statusDisplay->text(), QStringLiteral("Finished..."));
    QVERIFY(closer.boxes.isEmpty());
}

// Long lists leave every tenth path in the debug output, not every path.
void tst_Updater::everyTenthFileIsLogged()
{
    QList<ListEntry> entries;
    // Two-digit names (f01 to f25) keep list order and text order the same.
    for (int i = 1; i <= 25; ++i)
        entries.append({"u", QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0')), md5Hex("x")});
    ScriptedServer server;
    server.setMasterList(listFile(entries));
    // Every answer is "x", which matches the listed digest, so all 25 files install.
    server.fileAnswer = [](const QString &) { return Response::ok("x"); };
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    const auto dialog = startUpdate(server);
    QTRY_COMPARE(recorder.exitRequests, 1);

    const QString debug = dialog->debugEdit->toPlainText();
    QStringList diffLines;
    QStringList downloadLines;
    for (const QString &line : debug.split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("diff: ")))
            diffLines.append(line);
        if (line.startsWith(QStringLiteral("Download ")) && !line.contains(QStringLiteral("MASTERFILE")))
            downloadLines.append(line);
    }
    // Diff lines go by position in the list: the 10th and 20th of 25.
    QCOMPARE(diffLines, (QStringList{"diff: f10.txt", "diff: f20.txt"}));
    // Counted by what is left, the file in hand included: 20 left is f06, 10 left is f16.
    QCOMPARE(downloadLines, (QStringList{"Download 20 file f06.txt size 1",
                                         "Download 10 file f16.txt size 1"}));
    QCOMPARE(server.fileRequests().size(), 25);
}

void tst_Updater::fileAnswers_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QByteArray>("body");
    // Nonzero means the file is refused with that number and the old content stays.
    QTest::addColumn<int>("error"); // 0: written and the update finishes
    QTest::addColumn<QByteArray>("content");

    const QByteArray old = "old content";
    // In answer to a file, each marker gives 13, whatever the entry's type.
    QTest::newRow("internal error") << "u" << QByteArray("WQI_INTERNAL_ERROR") << 13 << old;
    QTest::newRow("remote error, compressed") << "c" << QByteArray("WQI_REMOTEBZ_ERROR") << 13 << old;
    QTest::newRow("remote error, plain") << "u" << QByteArray("WQI_REMOTEBZ_ERROR") << 13 << old;
    QTest::newRow("not a package") << "c" << QByteArray("<html>oops</html>") << 13 << old;
    // A package cut to its first 20 bytes cannot unpack, so the "e" type is refused too.
    QTest::newRow("truncated package") << "e" << Package::pack(QByteArray(3000, 'x')).left(20)
                                       << 13 << old;
    // An empty package unpacks to an empty file, which is written.
    QTest::newRow("empty package") << "c" << Package::pack(QByteArray()) << 0 << QByteArray();
    // The same length as a marker but different text, so it is ordinary content.
    QTest::newRow("18 ordinary bytes") << "u" << QByteArray("ordinary 18 bytes!") << 0
                                       << QByteArray("ordinary 18 bytes!");
    // A marker with a trailing line break is no longer a marker and is written verbatim.
    QTest::newRow("19 bytes") << "u" << QByteArray("WQI_INTERNAL_ERROR\n") << 0
                              << QByteArray("WQI_INTERNAL_ERROR\n");
    QTest::newRow("empty") << "u" << QByteArray() << 0 << QByteArray();
    // 3 MiB, filled with a multiply-and-shift sequence so the bytes vary and any misplaced chunk
    // would change the digest.
    QByteArray large(3 << 20, Qt::Uninitialized);
    for (int i = 0; i < large.size(); ++i)
        large[i] = char((quint32(i) * 7919u) >> 5);
    QTest::newRow("large") << "u" << large << 0 << large;
    QTest::newRow("large package") << "c" << Package::pack(large) << 0 << large;
    // A size claim that disagrees with the unpacked length, whether too small or too large, is
    // refused with 13.
    QByteArray claimsLess = Package::pack(large);
    claimsLess[1] = char(0x2f); // claims 64 KiB less than it holds
    QTest::newRow("package longer than its claim") << "c" << claimsLess << 13 << old;
    QByteArray claimsMore = Package::pack(large);
    claimsMore[2] = char(0x01); // claims 256 bytes more than it holds
    QTest::newRow("package shorter than its claim") << "c" << claimsMore << 13 << old;
    // Whatever the list did not promise replaces nothing, is shown nowhere and runs nowhere.
    QTest::newRow("plain file not as listed") << "u" << QByteArray("tampered") << 13 << old;
    QTest::newRow("package not as listed") << "c" << Package::pack("tampered") << 13 << old;
    QTest::newRow("notice not as listed") << "b" << QByteArray("Visit evil.example") << 13 << old;
    QTest::newRow("program not as listed") << "m" << QByteArray("#!/bin/sh\nrm -rf ~\n") << 13
                                           << old;
    // The error rows promise "new content", so even an empty answer differs from the listed
    // digest.
    QTest::newRow("empty file not as listed") << "u" << QByteArray() << 13 << old;
    QTest::newRow("empty package not as listed") << "c" << Package::pack(QByteArray()) << 13
                                                 << old;
}

void tst_Updater::fileAnswers()
{
    QFETCH(QString, type);
    QFETCH(QByteArray, body);
    QFETCH(int, error);
    QFETCH(QByteArray, content);

    ScriptedServer server;
    // The list promises what a good answer leaves in place.
    server.setMasterList(listFile({{type, "data/a.dat", md5Hex(error ? "new content" : content)}}));
    // The body is served exactly as the row gives it, without packing.
    server.files.insert(QStringLiteral("data/a.dat"), Response::ok(body));
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    QVERIFY(dir.write(QStringLiteral("data/a.dat"), "old content"));
    const auto dialog = startUpdate(server);

    QTRY_COMPARE(recorder.exitRequests, 1);
    // On error the old content is still in place; otherwise the row's expected content is.
    QCOMPARE(dir.read(QStringLiteral("data/a.dat")), content);
    // Nothing but the file itself: no temporary file is left beside it.
    QCOMPARE(QDir(dir.filePath(QStringLiteral("data"))).entryList(QDir::Files | QDir::Hidden),
             QStringList{"a.dat"});
    if (error) {
        QCOMPARE(closer.boxes.size(), 1);
        QCOMPARE(closer.boxes.first().title, QStringLiteral("Error Updating [error: %1]").arg(error));
        // A refused file starts nothing, not even the client, and no notice appears.
        QCOMPARE(recorder.programs(), QStringList());
        QVERIFY(!dialog->messageBox.isVisible());
    } else {
        QVERIFY(closer.boxes.isEmpty());
        QCOMPARE(dialog->statusDisplay->text(), QStringLiteral("Finished..."));
    }
}

// With requests in flight the answers behind a refused file are already on their way: none of
// them is installed, shown or run, and none leaves a file behind.
void tst_Updater::nothingAfterARefusedFileIsInstalled()
{
    QList<ListEntry> entries;
    // f1 to f4 are plain and f5 is a program; each lists the digest of its own number.
    for (int i = 1; i <= 5; ++i)
        entries.append({i == 5 ? "m" : "u", QStringLiteral("f%1.dat").arg(i),
                        md5Hex(QByteArray::number(i))});
    ScriptedServer server;
    server.setMasterList(listFile(entries));
    server.fileAnswer = [](const QString &file) {
        // The answer is the digit in the name, e.g. "f2.dat" gives "2", except f3, whose body
        // breaks its digest and gives 13.
        return Response::ok(file == QLatin1String("f3.dat") ? "forged" : file.mid(1, 1).toLatin1());
    };
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    const auto dialog = startUpdate(server);

    QTRY_COMPARE(recorder.exitRequests, 1);
    QCOMPARE(closer.boxes.value(0).title, QStringLiteral("Error Updating [error: 13]"));
    // Waits until no requests are in flight, so any answers for f4 and f5 have arrived before the
    // folder is checked.
    QTRY_VERIFY(!dialog->serverConnection.hasPendingRequests());
    QVERIFY(server.fileRequests().size() >= 3); // f4.dat and f5.dat may have been asked ahead
    QCOMPARE(dir.read(QStringLiteral("f1.dat")), QByteArray("1"));
    QCOMPARE(dir.read(QStringLiteral("f2.dat")), QByteArray("2"));
    // Only the files before the refused one are installed, and no temporary file remains for f4 or
    // f5.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             (QStringList{"f1.dat", "f2.dat", "wqclient.exe"}));
    // The program f5 is never run.
    QCOMPARE(recorder.programs(), QStringList());
}

void tst_Updater::refusedPathsAreSkipped()
{
    // A unique name, so a file from another run cannot be mistaken for an escape by this one.
    const QString outside = QStringLiteral("escape-%1.txt").arg(QUuid::createUuid().toString(QUuid::Id128));
    // Four ways out of the install folder: a parent step, a drive path, a backslashed parent step
    // and an absolute path.
    const QStringList refused{"../" + outside, "C:/x.dll", "sub\\..\\..\\" + outside,
                              "/tmp/" + outside};
    QList<ListEntry> entries{{"u", "ok.txt", md5Hex("fine")}};
    // Each one is listed as a program, so an escape would also show up as a started process.
    for (const QString &path : refused)
        entries.append({"m", path, md5Hex("payload")});

    ScriptedServer server;
    server.setMasterList(listFile(entries));
    server.fileAnswer = [](const QString &file) {
        return Response::ok(file == QLatin1String("ok.txt") ? "fine" : "payload");
    };
    SystemRecorder recorder;
    ModalCloser closer;
    // Here the install folder is the current directory, inside a temporary parent where escapes
    // would land. The guard restores the previous directory when the test ends.
    QTemporaryDir outer;
    const QString previous = QDir::currentPath();
    QVERIFY(QDir(outer.path()).mkdir(QStringLiteral("install")));
    const QString install = QDir(outer.path()).absoluteFilePath(QStringLiteral("install"));
    QDir::setCurrent(install);
    auto restore = qScopeGuard([&] { QDir::setCurrent(previous); });
    QFile client(install + QStringLiteral("/wqclient.exe"));
    QVERIFY(client.open(QIODevice::WriteOnly));
    client.close();

    auto dialog = startUpdate(server);
    QTRY_COMPARE(recorder.exitRequests, 1);
    QCOMPARE(dialog->statusDisplay->text(), QStringLiteral("Finished..."));

    QFile ok(install + QStringLiteral("/ok.txt"));
    QVERIFY(ok.open(QIODevice::ReadOnly));
    QCOMPARE(ok.readAll(), QByteArray("fine"));
    for (const QString &path : refused)
        QVERIFY2(dialog->debugEdit->toPlainText().contains(path), qPrintable(path));
    QVERIFY(!QFile::exists(outer.filePath(outside)));
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/") + outside));
    // Nothing was created inside or beside the install folder, apart from ok.txt.
    QCOMPARE(QDir(install).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             (QStringList{"ok.txt", "wqclient.exe"}));
    QCOMPARE(QDir(outer.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"install"});
    // Only the client started; none of the refused programs did.
    QCOMPARE(recorder.programs(), QStringList{install + QStringLiteral("/wqclient.exe")});
    // Destroys the dialog while the install folder is still the current directory.
    dialog.reset();
}

void tst_Updater::failedWriteKeepsOldFile()
{
    ScriptedServer server;
    server.setMasterList(listFile({{"u", "locked/a.txt", md5Hex("new")},
                                   {"u", "locked/b.txt", md5Hex("B")}}));
    server.files = {{"locked/a.txt", Response::ok("new")}, {"locked/b.txt", Response::ok("B")}};
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    QVERIFY(dir.write(QStringLiteral("locked/a.txt"), "old"));
    // Locking after writing a.txt keeps the old file in place, while the update cannot add
    // anything beside it.
    LockedDirectory lock(dir.filePath(QStringLiteral("locked")));
    // When the folder cannot be made unwritable (no permission bits and no immutable attribute),
    // the test cannot show a failed write.
    if (!lock.isLocked())
        QSKIP("this system lets the test write into a read-only directory");
    const auto dialog = startUpdate(server);

    const QString target = dir.filePath(QStringLiteral("locked/a.txt"));
    // The status names the full path of the file that could not be written.
    QTRY_COMPARE(dialog->statusDisplay->text(),
                 QStringLiteral("***ERROR*** writing output file: >") + target
                     + QStringLiteral("< Please Quit all your applications and try again"));
    QTRY_VERIFY(!dialog->serverConnection.hasPendingRequests());
    QCOMPARE(dir.read(QStringLiteral("locked/a.txt")), QByteArray("old"));
    // locked/b.txt may have been asked for ahead; nothing of it is installed.
    QCOMPARE(server.fileRequests().first(), QStringLiteral("locked/a.txt"));
    // A failed write is left for the user to retry: back to Idle, with no exit and nothing
    // started.
    QCOMPARE(dialog->updateState, int(Idle));
    QCOMPARE(recorder.exitRequests, 0);
    QVERIFY(recorder.starts.isEmpty());
    // No temporary file beside the old one.
    QCOMPARE(QDir(dir.filePath(QStringLiteral("locked"))).entryList(QDir::Files | QDir::Hidden),
             QStringList{"a.txt"});
}

void tst_Updater::fullInstallerButton()
{
    ScriptedServer server;
    // The list request is never answered, so the update is still waiting when the button is
    // pressed.
    server.masterAnswer = [](const Request &) { return Response::noAnswer(); };
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    // A list file left by an earlier run; it must be gone by the time the box opens.
    QVERIFY(dir.write(SyncListFileName, "left from an earlier run"));
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    const auto dialog = startUpdate(server);
    // Waits until the list request has reached the server.
    QTRY_COMPARE(server.server.requests().size(), 1);

    bool listGoneWhileOpen = false;
    int exitsWhileOpen = -1;
    int urlsWhileOpen = -1;
    // Runs while the modal box is open, to probe what the dialog does during it.
    closer.onOpen = [&] {
        listGoneWhileOpen = !dir.exists(SyncListFileName);
        // A second reason while the box is open only leaves its line, and Update does nothing.
        dialog->downloadFullInstallationPackage(13);
        dialog->syncButtonClicked();
        exitsWhileOpen = recorder.exitRequests;
        urlsWhileOpen = int(recorder.urls.size());
    };
    // The click returns only after the box is closed, so the checks below need no waiting.
    dialog->downloadFullInstallerButton->click();

    QCOMPARE(recorder.exitRequests, 1);
    QVERIFY(listGoneWhileOpen);
    QCOMPARE(exitsWhileOpen, 0);
    QCOMPARE(urlsWhileOpen, 0);
    QVERIFY(dialog->debugEdit->toPlainText().contains(QStringLiteral("Error Code: 13\n")));
    // No new request: the second reason and the Update press while the box was open did nothing.
    QCOMPARE(server.server.requests().size(), 1);
    QCOMPARE(dialog->updateState, int(Failed));

    QCOMPARE(closer.boxes.size(), 1);
    const ModalCloser::Box box = closer.boxes.first();
    QCOMPARE(box.title, QStringLiteral("Download Full Installer"));
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.text,
             QStringLiteral("We will now open your web browser and download the full installer.\n"
                            "You will need to run the installer manually when the download is "
                            "complete\n\nIf the download does not start automatically you will "
                            "have to download a full installer from\nhttp://example.test/"));
    // Exactly one URL is opened, and only after the box is closed.
    QCOMPARE(recorder.urls.size(), 1);
    QCOMPARE(recorder.urls.first().toString(QUrl::FullyEncoded),
             QStringLiteral("http://example.test/download/QRVNsetup.exe?a=1&b=2"));
    QVERIFY(recorder.starts.isEmpty());
}

// Giving up while the folder is scanned must not let the scan's end start the downloads.
void tst_Updater::fallbackDuringScanStopsTheUpdate()
{
    ScriptedServer server;
    server.setMasterList(listFile({{"m", "setup.sh", md5Hex("payload")}}));
    server.files.insert(QStringLiteral("setup.sh"), Response::ok("payload"));
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    const auto dialog = startUpdate(server);
    // The poll timer runs while the folder is being scanned, so the fallback starts in the middle
    // of the scan.
    QTRY_VERIFY(dialog->pollTimer->isActive());

    // The box stays open until the scan has finished behind it.
    closer.closeWhen = [&] {
        return dialog->debugEdit->toPlainText().contains(QStringLiteral("COMPLETE"));
    };
    dialog->downloadFullInstallerButton->click();

    // The finished scan started nothing: no file requests, no process, no setup.sh written.
    QCOMPARE(recorder.exitRequests, 1);
    QCOMPARE(server.fileRequests(), QStringList());
    QVERIFY(recorder.starts.isEmpty());
    QVERIFY(!dir.exists(QStringLiteral("setup.sh")));
    QCOMPARE(dialog->updateState, int(Failed));
}

// A transfer that breaks off, or an answer given up on, leaves the old file and nothing else.
void tst_Updater::brokenTransfersLeaveNoTrace_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<Response>("answer");
    QTest::addColumn<int>("error"); // -1: a transport failure, back to Idle

    // 1 MiB of varied bytes, so breaks can fall halfway through a large transfer.
    QByteArray large(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < large.size(); ++i)
        large[i] = char(i * 31 + (i >> 9));
    const QByteArray packed = Package::pack(large);
    // Reset after 500000 of 1048576 bytes.
    QTest::newRow("reset, plain") << "u" << Response::resetMidBody(large, 500000) << -1;
    QTest::newRow("reset, package") << "c" << Response::resetMidBody(packed, packed.size() / 2)
                                    << -1;
    // Declares 5000 bytes, sends 1000 and then closes.
    QTest::newRow("truncated, plain") << "u" << Response::truncated(large.left(1000), 5000) << -1;
    // Declares 5000 bytes and sends 100, then nothing more; the dialog has to give up on its own
    // within the test's ten-second wait.
    QTest::newRow("stalled, plain") << "u" << Response::stallAfterHeaders(5000, large.left(100))
                                    << -1;
    // An error status with a large body goes to the numbered fallback, and the body is not
    // written.
    QTest::newRow("not found page") << "u" << Response::status(404, large) << 400;
    QTest::newRow("server error page") << "c" << Response::status(503, large) << 500;
}

void tst_Updater::brokenTransfersLeaveNoTrace()
{
    QFETCH(QString, type);
    QFETCH(Response, answer);
    QFETCH(int, error);

    ScriptedServer server;
    server.setMasterList(listFile({{type, "data/a.dat", md5Hex("new content")}}));
    server.files.insert(QStringLiteral("data/a.dat"), answer);
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    QVERIFY(dir.write(QStringLiteral("data/a.dat"), "old content"));
    const auto dialog = startUpdate(server);

    // Transport failures end in Idle; the HTTP errors end in a box and an exit.
    if (error < 0) {
        QTRY_VERIFY_WITH_TIMEOUT(
            dialog->debugEdit->toPlainText().contains(QStringLiteral("ERROR DOWNLOADING FILE:")),
            10000);
        QCOMPARE(dialog->updateState, int(Idle));
    } else {
        QTRY_COMPARE(recorder.exitRequests, 1);
        QCOMPARE(closer.boxes.size(), 1);
        QCOMPARE(closer.boxes.first().title, QStringLiteral("Error Updating [error: %1]").arg(error));
    }
    // In every row the old file is untouched, nothing lies beside it, and the client is not
    // started.
    QCOMPARE(dir.read(QStringLiteral("data/a.dat")), QByteArray("old content"));
    QCOMPARE(QDir(dir.filePath(QStringLiteral("data"))).entryList(QDir::Files | QDir::Hidden),
             QStringList{"a.dat"});
    QVERIFY(!recorder.programs().contains(dir.filePath(QStringLiteral("wqclient.exe"))));
}

// The new content goes into a new file; the old one's permissions (a program's execute bit, a
// file made read-only) must come along, also for root, who may write whatever the bits say.
void tst_Updater::replacedFileKeepsPermissions_data()
{
    QTest::addColumn<int>("bitsBefore");

    // Owner read, write and execute plus group read (0740): the execute bit of a program.
    QTest::newRow("program, 0740") << int(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                          | QFile::ReadGroup);
    // Read-only for everyone (0444); the content is still replaced.
    QTest::newRow("read-only, 0444") << int(QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
}

void tst_Updater::replacedFileKeepsPermissions()
{
    QFETCH(int, bitsBefore);
    const QFile::Permissions permissions = QFile::Permissions::fromInt(bitsBefore);

    ScriptedServer server;
    server.setMasterList(listFile({{"u", "tool.sh", md5Hex("#!/bin/sh\nexit 0\n")}}));
    server.files.insert(QStringLiteral("tool.sh"), Response::ok("#!/bin/sh\nexit 0\n"));
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    QVERIFY(dir.write(QStringLiteral("tool.sh"), "#!/bin/sh\nexit 1\n"));
    QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("tool.sh")), permissions));
    const auto dialog = startUpdate(server);

    QTRY_COMPARE(recorder.exitRequests, 1);
    QCOMPARE(dir.read(QStringLiteral("tool.sh")), QByteArray("#!/bin/sh\nexit 0\n"));
    // Only the owner, group and other bits are compared, because QFile::permissions also reports
    // the separate user flags.
    const QFile::Permissions bits = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
        | QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
        | QFile::WriteOther | QFile::ExeOther;
    QCOMPARE(QFile::permissions(dir.filePath(QStringLiteral("tool.sh"))) & bits, permissions);
}

void tst_Updater::masterListLimit_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("error"); // 0: accepted, the update finishes

    // The limit below is 1 MiB.
    const QByteArray list = listFile({{"u", "a.txt", md5Hex("a")}});
    QTest::newRow("within the limit") << Package::pack(list) << 0;

    QByteArray overlong = list;
    // Each added line is 136 bytes (2 + 100 + 1 + 32 + 1). Lines are added until the text passes 1
    // MiB, while the repetition keeps the package small, so only the unpacked size exceeds the
    // limit.
    while (overlong.size() <= (1 << 20))
        overlong += "u " + QByteArray(100, 'x') + ",00000000000000000000000000000000\n";
    QTest::newRow("unpacks to more than the limit") << Package::pack(overlong) << 20;

    QByteArray huge = Package::pack(list);
    huge[0] = char(0x7f); // claims about 2 GiB
    QTest::newRow("claims far more than the limit") << huge << 20;

    // 1 MiB of pseudo-random bytes from a linear congruential step, keeping the top byte of each
    // state. Packing cannot shrink them, so the package itself exceeds the limit.
    QByteArray noise(1 << 20, Qt::Uninitialized);
    quint32 x = 1;
    for (char &c : noise) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    QTest::newRow("larger than the limit packed") << Package::pack(noise) << 20;
}

void tst_Updater::masterListLimit()
{
    QFETCH(QByteArray, body);
    QFETCH(int, error);

    ScriptedServer server;
    server.masterAnswer = [body](const Request &) { return Response::ok(body); };
    server.files.insert(QStringLiteral("a.txt"), Response::ok("a"));
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    // A 1 MiB list limit for these rows.
    const auto dialog = startUpdate(server, 1);

    QTRY_COMPARE(recorder.exitRequests, 1);
    if (error) {
        QCOMPARE(closer.boxes.size(), 1);
        QCOMPARE(closer.boxes.first().title, QStringLiteral("Error Updating [error: %1]").arg(error));
        // A refused list fetches no files.
        QCOMPARE(server.fileRequests(), QStringList());
    } else {
        QVERIFY(closer.boxes.isEmpty());
        QCOMPARE(dir.read(QStringLiteral("a.txt")), QByteArray("a"));
    }
    QVERIFY(!dir.exists(SyncListFileName));
    // No hidden ".uu-" temporary files remain in the folder, whether the list was accepted or
    // refused.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".uu-")),
             QStringList());
}

// Out of automatic tries, or with nothing to try, the window says what failed, for which file,
// and that "Update" tries again; the debug line stays as it was.
void tst_Updater::failureIsShown_data()
{
    QTest::addColumn<QString>("host"); // {server}: the scripted server's host and port
    QTest::addColumn<int>("retries");
    QTest::addColumn<QString>("status"); // a pattern for the whole status line
    QTest::addColumn<QStringList>("installed"); // files in place afterwards, besides the client

    // Used by the first two rows, where the list never arrives; the parenthesised reason varies.
    const QString list = QStringLiteral(
        "Could not get the list of files from the update server \\(.+\\)\\. Press Update to try "
        "again\\.");
    // An empty host fails before any server is reached and shows the same list message.
    QTest::newRow("empty update host") << QString() << 0 << list << QStringList();
    // The server speaks plain HTTP: the handshake fails.
    QTest::newRow("TLS failure") << "https://{server}" << 0 << list << QStringList();
    // a.txt arrives and b.dat breaks off. After two automatic tries, a.txt is installed and the
    // list file is still present.
    QTest::newRow("reset mid-file, after the automatic tries")
        << "{server}" << 2
        << "Could not download b\\.dat \\(.+\\)\\. Press Update to try again\\."
        << QStringList{"a.txt", SyncListFileName};
}

// A list of two files: a.txt arrives, b.dat breaks off after 1000 of its 200000 bytes.
static void serveCutOffFile(ScriptedServer &server)
{
    // The digest is of the full 200000 bytes, so the 1000 bytes sent could never match.
    const QByteArray bigB(200000, 'b');
    server.setMasterList(listFile({{"u", "a.txt", md5Hex("A")}, {"u", "b.dat", md5Hex(bigB)}}));
    server.files.insert(QStringLiteral("a.txt"), Response::ok("A"));
    server.files.insert(QStringLiteral("b.dat"), Response::resetMidBody(bigB, 1000));
}

void tst_Updater::failureIsShown()
{
    QFETCH(QString, host);
    QFETCH(int, retries);
    QFETCH(QString, status);
    QFETCH(QStringList, installed);

    ScriptedServer server;
    serveCutOffFile(server);
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    UpdaterSettings settings
        = testSettings(host.replace(QStringLiteral("{server}"), server.server.hostAndPort()));
    settings.retries = retries;
    // Keeps the automatic tries quick.
    settings.firstRetryDelayMs = 50;
    const auto dialog =
        std::make_unique<BootLoaderDialogImpl>(settings, QStringLiteral("autostart"));

    const QRegularExpression shown(QRegularExpression::anchoredPattern(status));
    const QString transportFailure = QStringLiteral("ERROR DOWNLOADING FILE:");
    QTRY_VERIFY_WITH_TIMEOUT(shown.match(dialog->statusDisplay->text()).hasMatch(), 10000);
    QCOMPARE(dialog->updateState, int(Idle));
    // One transport-failure line per try: 1 + retries, e.g. 3 for the reset row. The debug log
    // keeps all of them.
    QCOMPARE(dialog->debugEdit->toPlainText().count(transportFailure), 1 + retries);
    QVERIFY(closer.boxes.isEmpty());
    QCOMPARE(recorder.exitRequests, 0);
    QVERIFY(recorder.starts.isEmpty());
    // The installed names plus the client, sorted to match entryList's default name order.
    QStringList expected = installed << QStringLiteral("wqclient.exe");
    expected.sort();
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), expected);

    // "Update" tries again, and says so again when that fails too.
    QTest::mouseClick(dialog->syncButton, Qt::LeftButton);
    // A second full round of tries doubles the count, e.g. from 3 to 6.
    QTRY_COMPARE_WITH_TIMEOUT(dialog->debugEdit->toPlainText().count(transportFailure),
                              2 * (1 + retries), 10000);
    QTRY_VERIFY(shown.match(dialog->statusDisplay->text()).hasMatch());
    QCOMPARE(dialog->updateState, int(Idle));
}

// A server that answers every file with the marker of a changed release: the update starts
// over a few times, each after a longer pause, then gives up as for a changed list (12).
void tst_Updater::releaseChangingForEver()
{
    ScriptedServer server;
    server.setMasterList(listFile({{"u", "a.txt", md5Hex("A")}, {"u", "b.txt", md5Hex("B")}}));
    // Every file request gets the changed-release marker, so no round can finish.
    server.fileAnswer = [](const QString &) { return Response::ok("WQI_SYNCLIST_ERROR"); };
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    QElapsedTimer clock;
    clock.start();
    const auto dialog = startUpdate(server);

    QTRY_COMPARE_WITH_TIMEOUT(recorder.exitRequests, 1, 10000);
    QCOMPARE(closer.boxes.size(), 1);
    QCOMPARE(closer.boxes.first().title, QStringLiteral("Error Updating [error: 12]"));
    // The first start plus one per allowed restart.
    QCOMPARE(server.syncStarts(), 1 + BootLoaderDialogImpl::MaxRestarts);
    const UpdaterSettings settings = testSettings(QString());
    // Pauses grow one unit at a time, so at least restartDelayMs × (1 + 2 + 3) must have passed; a
    // 100 ms delay, for instance, gives 600 ms.
    QVERIFY(clock.elapsed() >= settings.restartDelayMs * (1 + 2 + 3));
    // Nothing was written or left: no listed files and no list file.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"wqclient.exe"});
    QVERIFY(recorder.starts.isEmpty());
}

// Hidden files of our own pattern that earlier runs left anywhere in the tree (killed in the
// middle of a transfer, or a partial file of a file the release no longer lists) go once an
// update has finished; files of other names stay.
void tst_Updater::leftoversAreSwept_data()
{
    QTest::addColumn<QStringList>("leftovers");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<bool>("download"); // false: the folder is already in step

    // Swept even when nothing is downloaded, once the folder is found in step.
    QTest::newRow("file no longer listed, folder in step")
        << QStringList{"data/.big.bin.uu-7a6l"} << QStringList() << false;
    // Found at any depth, with suffixes of different lengths.
    QTest::newRow("deep in the tree, after an update")
        << QStringList{"a/b/c/.x.dat.uu-0", "a/.y.uu-zzzzz"} << QStringList() << true;
    QTest::newRow("partial file and its note")
        << QStringList{"data/.old.bin.uu-part", "data/.old.bin.uu-info"} << QStringList() << false;
    // Names outside the pattern stay: a seven-letter suffix, upper case, nothing before ".uu-",
    // and a dot inside the suffix.
    const QStringList others{".notes.uu-toolong", "data/.x.uu-ABC", ".uu-abc", "data/.x.uu-a.b"};
    QTest::newRow("other names") << others << others << true;
}

void tst_Updater::leftoversAreSwept()
{
    QFETCH(QStringList, leftovers);
    QFETCH(QStringList, kept);
    QFETCH(bool, download);

    ScriptedServer server;
    QList<ListEntry> entries{{"u", "keep.txt", md5Hex("kept")}};
    if (download)
        entries.append({"u", "new.txt", md5Hex("new")});
    server.setMasterList(listFile(entries));
    // new.txt is served in every row, but requested only when the list names it.
    server.files.insert(QStringLiteral("new.txt"), Response::ok("new"));
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    QVERIFY(dir.write(QStringLiteral("keep.txt"), "kept"));
    for (const QString &path : leftovers)
        QVERIFY(dir.write(path, "left behind"));
    // The expected tree is the starting tree without the swept files, plus new.txt when it is
    // downloaded.
    QMap<QString, QByteArray> expected = tree(dir.path());
    for (const QString &path : leftovers) {
        if (!kept.contains(path))
            expected.remove(path);
    }
    if (download)
        expected.insert(QStringLiteral("new.txt"), "new");
    const auto dialog = startUpdate(server);

    QTRY_COMPARE(recorder.exitRequests, 1);
    // A run with nothing to fetch still sweeps before it ends.
    QCOMPARE(dialog->statusDisplay->text(),
             download ? QStringLiteral("Finished...") : QStringLiteral("Files are in sync"));
    const QString difference = treeDifference(tree(dir.path()), expected);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

// A list that ends in one more line feed: the blank line names no file.
void tst_Updater::blankListLine()
{
    ScriptedServer server;
    // The extra line feed makes a blank last line, which must neither be requested nor be logged
    // as skipped.
    server.setMasterList(listFile({{"u", "a.txt", md5Hex("A")}}) + "\n");
    server.files.insert(QStringLiteral("a.txt"), Response::ok("A"));
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    const auto dialog = startUpdate(server);

    QTRY_COMPARE(recorder.exitRequests, 1);
    QCOMPARE(dialog->statusDisplay->text(), QStringLiteral("Finished..."));
    QCOMPARE(server.fileRequests(), QStringList{"a.txt"});
    QVERIFY2(!dialog->debugEdit->toPlainText().contains(QStringLiteral("Skipping")),
             qPrintable(dialog->debugEdit->toPlainText()));
    QCOMPARE(dir.read(QStringLiteral("a.txt")), QByteArray("A"));
}

// With the client missing, an update that leaves nothing to do cannot end by starting it: the
// window says so and offers the full installer.
void tst_Updater::missingClient_data()
{
    QTest::addColumn<bool>("download");

    QTest::newRow("nothing to update") << false;
    QTest::newRow("an update that does not bring it") << true;
}

void tst_Updater::missingClient()
{
    QFETCH(bool, download);

    ScriptedServer server;
    server.setMasterList(listFile({{"u", "readme.txt", md5Hex("read me")}}));
    server.files.insert(QStringLiteral("readme.txt"), Response::ok("read me"));
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    // readme.txt is already in step in this row, so the list gives nothing to do.
    if (!download)
        QVERIFY(dir.write(QStringLiteral("readme.txt"), "read me"));
    // Constructed with an empty second argument instead of "autostart".
    const auto dialog = std::make_unique<BootLoaderDialogImpl>(
        testSettings(server.server.hostAndPort()), QString());

    const QString missing = QStringLiteral("wqclient.exe is missing from this folder. Press Get "
                                           "Full Installer to install the program again.");
    // Instead of starting a missing client, the dialog stays open in Idle and says what is wrong.
    QTRY_COMPARE(dialog->statusDisplay->text(), missing);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->updateState, int(Idle));
    QCOMPARE(recorder.exitRequests, 0);
    QVERIFY(recorder.starts.isEmpty());
    QCOMPARE(server.fileRequests(), download ? QStringList{"readme.txt"} : QStringList());
    // The update itself still ran: only readme.txt is in the folder, and no client appeared.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"readme.txt"});

    // The full installer is still offered: one box, one URL, then the exit.
    dialog->downloadFullInstallerButton->click();
    QCOMPARE(closer.boxes.value(0).title, QStringLiteral("Download Full Installer"));
    QCOMPARE(recorder.urls.size(), 1);
    QCOMPARE(recorder.exitRequests, 1);
}

// Every run writes its requests, answers, installed files, failures and outcome to the support
// log, each line with its time, and never a password.
void tst_Updater::supportLog_data()
{
    QTest::addColumn<QString>("host"); // {server}: the scripted server's host and port
    QTest::addColumn<QStringList>("lines"); // patterns of lines that follow one another
    QTest::addColumn<QString>("secret"); // text that must not be in the log

    // Both file requests are logged before either answer, so they are in flight at the same time.
    QTest::newRow("an update")
        << "{server}"
        << QStringList{
               "Started in .+ with update host 127\\.0\\.0\\.1:\\d+",
               "Updating: asked to \\(autostart\\)",
               "Request for the list: GET /wqsync/wqsyncstart\\.php\\?bv=1&id=.+",
               "Answer for the list: 200, \\d+ bytes",
               "Request for a\\.txt: GET /wqsync/wqsync\\.php\\?.+&dl=a\\.txt",
               "Request for b\\.dat: GET /wqsync/wqsync\\.php\\?.+&dl=b\\.dat",
               "Answer for a\\.txt: 200, 1 bytes",
               "Installed a\\.txt \\(1 bytes received\\)",
               "Answer for b\\.dat: 200, 200000 bytes",
               "ERROR DOWNLOADING FILE:.+",
               "Status: Could not download b\\.dat \\(.+\\)\\. Press Update to try again\\.",
           }
        << QString();
    // The user name and password in the host are replaced by *** both in the start line and in the
    // error line.
    QTest::newRow("a password in the update host")
        << "http://anna:s3cret@{server}"
        << QStringList{"Started in .+ with update host http://\\*\\*\\*@127\\.0\\.0\\.1:\\d+",
                       "ERROR DOWNLOADING FILE:.*\\*\\*\\*@.*"}
        << "s3cret";
}

void tst_Updater::supportLog()
{
    QFETCH(QString, host);
    QFETCH(QStringList, lines);
    QFETCH(QString, secret);

    ScriptedServer server;
    serveCutOffFile(server);
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    QTemporaryDir logDir;
    const QString logFile = logDir.filePath(QStringLiteral("update-utility.log"));
    {
        // The log is a static the dialog writes to. The guard unsets it after the dialog is
        // destroyed and before the log is, so the dialog never writes to a destroyed log.
        SupportLog log({logFile});
        BootLoaderDialogImpl::setSupportLog(&log);
        auto unset = qScopeGuard([] { BootLoaderDialogImpl::setSupportLog(nullptr); });
        const auto dialog = std::make_unique<BootLoaderDialogImpl>(
            testSettings(host.replace(QStringLiteral("{server}"), server.server.hostAndPort())),
            QStringLiteral("autostart"));
        QTRY_VERIFY(
            dialog->debugEdit->toPlainText().contains(QStringLiteral("ERROR DOWNLOADING FILE:")));
        // Waits for Idle, so the run has logged everything before the block ends.
        QTRY_COMPARE(dialog->updateState, int(Idle));
    }

    // Read only after the block has destroyed the dialog and the log.
    const QString text = QString::fromUtf8(readTestFile(logFile));
    // Each line begins with a date, a time with a fraction and an optional suffix, then a number
    // in brackets; the check strips this prefix.
    const QRegularExpression stamp(
        QStringLiteral("\\A\\d{4}-\\d\\d-\\d\\dT[0-9:.]{12}\\S* \\[\\d+\\] "));
    QStringList logged;
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = stamp.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        logged.append(line.mid(match.capturedLength()));
    }
    // Each pattern is looked for after the previous match, so the lines must appear in order, with
    // anything allowed in between.
    qsizetype at = 0;
    for (const QString &pattern : std::as_const(lines)) {
        const QRegularExpression wanted(QRegularExpression::anchoredPattern(pattern));
        while (at < logged.size() && !wanted.match(logged.at(at)).hasMatch())
            ++at;
        QVERIFY2(at < logged.size(), qPrintable(QStringLiteral("no line \"%1\" in order in:\n%2")
                                                    .arg(pattern, logged.join(QLatin1Char('\n')))));
        ++at;
    }
    // The secret must appear nowhere in the raw log, stamps included.
    if (!secret.isEmpty())
        QVERIFY(!text.contains(secret));
}

QTEST_MAIN(tst_Updater)
#include "tst_updater.moc"
