/*
 * Checks, through the update dialog and a scripted server, when a signed master list is accepted
 * or refused, and how the updater's own settings and state files are guarded. Each test sets up a
 * server that serves a list, its signature file and the listed files. It also sets up an install
 * folder holding a client program and, for some rows, a state file. It then starts the dialog
 * through startUpdate with a chosen key setting and waits until one exit request is recorded.
 * initTestCase makes the key pairs before any data function signs with them. Results are read from
 * the error box title, the debug text, the files requested and a before-and-after snapshot of the
 * folder.
 */
#include "app/bootloaderdialogimpl.h"
#include "inventory/package.h"
#include "scriptedserver.h"
#include "synclist/listsignature.h"
#include "synclist/synclist.h"
#include "updaterfixture.h"

#include <QTest>
#include <QTextEdit>

// Lets Response values sit in QTest data columns, as the signature column of signedLists_data
// needs.
Q_DECLARE_METATYPE(FakeHttpServer::Response)

namespace {

// The signature file's name as ListSignature defines it; the scripted server serves it under this
// name like any listed file.
const QString SignatureFile = QString::fromLatin1(ListSignature::ReleaseFileName);
// Content of the "m" entry in releaseList; successful rows expect it to be started before the
// client.
const QByteArray Script = "#!/bin/sh\necho installed\n";

// Builds the list text with a.txt ("u") and tools/run.sh ("m") at a "major.minor" version, e.g.
// "3.12" gives 3 and 12. A row can change a.txt's digest while still reusing the signature made
// over the default list.
QByteArray releaseList(const QByteArray &version = "3.12",
                       const QString &digestOfA = md5Hex("new a"))
{
    // A version without a dot, such as "7", splits into one part, so major and minor would both be
    // 7.
    const QList<int> numbers { version.split('.').first().toInt(),
                               version.split('.').last().toInt() };
    return listFile({ { "u", "a.txt", digestOfA }, { "m", "tools/run.sh", md5Hex(Script) } },
                    numbers.first(), numbers.last());
}

// The exact state file text for an accepted version; it is used both to seed a prior acceptance
// and to compare, byte for byte, what the updater writes back.
QString stateText(const QString &version)
{
    return QStringLiteral("[General]\nacceptedVersion=%1\n").arg(version);
}

} // namespace

// Signed releases through the dialog: with a key configured, a list is only used once its
// signature checks out, is current, and is not older than what was accepted before; and the
// updater's own files are out of an unsigned release's reach.
class tst_Trust : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void signedLists_data();
    void signedLists();
    void releaseChangedWhileVerifying();
    void ownFiles_data();
    void ownFiles();

private:
    // Points the settings at the scripted server and sets the public keys; an empty string means
    // no key is configured. The settings and state files are placed inside the install folder, so
    // the files under test are the updater's own. Constructing the dialog is enough for the update
    // to run; callers only wait afterwards.
    std::unique_ptr<BootLoaderDialogImpl>
    startUpdate(const ScriptedServer &server, const InstallDir &dir, const QString &keys) const
    {
        UpdaterSettings settings = testSettings(server.server.hostAndPort());
        settings.setPublicKeys(keys);
        settings.settingsFile = dir.filePath(QStringLiteral("update-utility.ini"));
        settings.stateFile = dir.filePath(QStringLiteral("update-utility.state"));
        return std::make_unique<BootLoaderDialogImpl>(settings, QStringLiteral("autostart"));
    }

    // Signs with a single key; a null expiry is what the rows without a date use. Data rows cannot
    // report a failure, so an empty result stops the whole run with qFatal.
    QByteArray sign(const QByteArray &list, const QByteArray &pem,
                    const QDateTime &expires = QDateTime()) const
    {
        QString error;
        const QByteArray file = ListSignature::sign(list, { pem }, expires, &error);
        if (file.isEmpty())
            qFatal("cannot sign: %s", qPrintable(error));
        return file;
    }

    // Two independent key pairs: each pem signs through sign(), and each key becomes a publicKey
    // setting through publicKeyText.
    QByteArray m_pem, m_key, m_otherPem, m_otherKey;
};

// Runs once before any data function, so every row signs with keys that already exist.
void tst_Trust::initTestCase()
{
    QString error;
    QVERIFY2(ListSignature::generateKey(&m_pem, &m_key, &error), qPrintable(error));
    QVERIFY2(ListSignature::generateKey(&m_otherPem, &m_otherKey, &error), qPrintable(error));
}

void tst_Trust::signedLists_data()
{
    QTest::addColumn<QByteArray>("served"); // the list text the server hands out
    QTest::addColumn<Response>("signature"); // the answer for the signature file
    QTest::addColumn<QString>("keys"); // the publicKey setting
    QTest::addColumn<QString>("accepted"); // the version on record before, if any
    // Codes 60 to 64 each stand for one kind of refusal; all of them happen before any listed file
    // is fetched.
    QTest::addColumn<int>("error"); // the fallback's number; 0: the update finishes

    // Most rows share this one list and one signature; the rows that need other input build it in
    // place.
    const QByteArray list = releaseList();
    const QByteArray signature = sign(list, m_pem);
    const QString key = ListSignature::publicKeyText(m_key);
    const QString none;
    // Taken in UTC for the expiry rows: one day ahead is still valid, 60 s ago has expired.
    const QDateTime now = QDateTime::currentDateTimeUtc();

    QTest::newRow("valid") << list << Response::ok(signature) << key << none << 0;
    // An equal version is accepted again, and the record stays at 3.12.
    QTest::newRow("valid, the same version as accepted")
        << list << Response::ok(signature) << key << "3.12" << 0;
    // Versions are compared by number, part by part: 12 is greater than 9, so 3.12 is newer than
    // 3.9, although as text "3.9" would sort after it.
    QTest::newRow("valid, a newer version than accepted")
        << list << Response::ok(signature) << key << "3.9" << 0;
    QTest::newRow("valid until tomorrow")
        << list << Response::ok(sign(list, m_pem, now.addDays(1))) << key << none << 0;
    // The file carries signatures from both keys while only m_key is trusted; one matching
    // signature is enough.
    QTest::newRow("valid, signed by the old and the new key")
        << list
        << Response::ok(ListSignature::sign(list, { m_otherPem, m_pem }, QDateTime(), nullptr))
        << key << none << 0;
    // The key setting is a comma-separated list, and a signature from any one listed key passes.
    QTest::newRow("trusting two keys, signed by one")
        << list << Response::ok(signature)
        << ListSignature::publicKeyText(m_otherKey) + QStringLiteral(",") + key << none << 0;

    QTest::newRow("no signature file") << list << Response::status(404) << key << none << 60;
    // Only a.txt's digest differs from the signed list, so the old signature no longer matches the
    // list text. This gets 61, the same code as a damaged signature file.
    QTest::newRow("a digest changed after signing")
        << releaseList("3.12", md5Hex("what the attacker sends")) << Response::ok(signature) << key
        << none << 61;
    // Cutting the last 20 bytes makes the file unreadable as a signature (61), not merely
    // untrusted (62).
    QTest::newRow("truncated signature")
        << list << Response::ok(signature.left(signature.size() - 20)) << key << none << 61;
    QTest::newRow("an error page for the signature")
        << list << Response::ok("<html>Sign in to continue</html>") << key << none << 61;
    // Appending 64 KiB of line feeds turns a good signature into a refused one (61).
    QTest::newRow("a signature file far too long")
        << list << Response::ok(signature + QByteArray(64 * 1024, '\n')) << key << none << 61;
    // A well-formed signature from a key outside the setting, and a setting with no usable key,
    // both give 62.
    QTest::newRow("signed by another key")
        << list << Response::ok(sign(list, m_otherPem)) << key << none << 62;
    QTest::newRow("a setting that holds no key")
        << list << Response::ok(signature) << "not a key" << none << 62;
    // Signed with an expiry 60 s in the past; checked against the current time, it gives 63.
    QTest::newRow("expired") << list << Response::ok(sign(list, m_pem, now.addSecs(-60))) << key
                             << none << 63;
    // Accepted 3.13 against a served 3.12 is a downgrade (64). Against 4.0, the major part is
    // compared first, so 3.12 is older even though 12 is greater than 0.
    QTest::newRow("older than the version accepted")
        << list << Response::ok(signature) << key << "3.13" << 64;
    QTest::newRow("an older major version than accepted")
        << list << Response::ok(signature) << key << "4.0" << 64;
}

void tst_Trust::signedLists()
{
    QFETCH(QByteArray, served);
    QFETCH(Response, signature);
    QFETCH(QString, keys);
    QFETCH(QString, accepted);
    QFETCH(int, error);

    ScriptedServer server;
    // The list is served as is; the signature answer comes from the row, and both listed files are
    // always available, so only the trust check decides the outcome.
    server.setMasterList(served);
    server.files = { { SignatureFile, signature },
                     { QStringLiteral("a.txt"), Response::ok("new a") },
                     { QStringLiteral("tools/run.sh"), Response::ok(Script) } };
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    // The client must exist, or the update would stop at the missing client instead of finishing
    // or failing here.
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    QVERIFY(dir.write(QStringLiteral("a.txt"), "old a"));
    // The state file is seeded only for rows with a prior acceptance, so the other rows start with
    // none.
    if (!accepted.isEmpty())
        QVERIFY(dir.write(QStringLiteral("update-utility.state"), stateText(accepted).toLatin1()));
    // Snapshot of the whole tree before the run; refused rows must leave it byte for byte
    // unchanged.
    const QMap<QString, QByteArray> before = tree(dir.path());
    const auto dialog = startUpdate(server, dir, keys);

    // Both outcomes end in one exit request: after the client starts, or after the error box
    // closes.
    QTRY_COMPARE(recorder.exitRequests, 1);
    const QString debug = dialog->debugEdit->toPlainText();
    // The signature is asked for like any file, with the version of the list in hand.
    QCOMPARE(server.fileRequests().value(0), SignatureFile);
    // Request 0 starts the sync and request 1 fetches the signature. It carries the list's version
    // as jv=3 and nv=12 (from 3.12), and c=f, as uncompressed files do.
    const QByteArray signatureRequest = server.server.requests().at(1).target;
    QVERIFY2(signatureRequest.contains("&jv=3&nv=12&") && signatureRequest.contains("&c=f&"),
             signatureRequest.constData());

    if (error == 0) {
        QVERIFY(closer.boxes.isEmpty());
        QCOMPARE(dialog->statusDisplay->text(), QStringLiteral("Finished..."));
        QCOMPARE(dir.read(QStringLiteral("a.txt")), QByteArray("new a"));
        QCOMPARE(recorder.programs(),
                 (QStringList { dir.filePath(QStringLiteral("tools/run.sh")),
                                dir.filePath(QStringLiteral("wqclient.exe")) }));
        // Every success row ends with 3.12 on record: written fresh when none was accepted, raised
        // from 3.9, or kept at 3.12.
        const QString expectedState = accepted.isEmpty() || accepted == QLatin1String("3.9")
            ? QStringLiteral("3.12")
            : accepted;
        QCOMPARE(dir.read(QStringLiteral("update-utility.state")),
                 stateText(expectedState).toLatin1());
        return;
    }
    // Refused before anything is stored, replaced or run.
    QCOMPARE(closer.boxes.size(), 1);
    // The box title carries the row's refusal code, e.g. "Error Updating [error: 62]" for the
    // wrong key.
    QCOMPARE(closer.boxes.first().title, QStringLiteral("Error Updating [error: %1]").arg(error));
    QVERIFY2(debug.contains(QStringLiteral("The master list is refused: ")), qPrintable(debug));
    // Only the signature was requested; none of the listed files was fetched.
    QCOMPARE(server.fileRequests(), QStringList { SignatureFile });
    const QString difference = treeDifference(tree(dir.path()), before);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    // Nothing was started, not even the client.
    QCOMPARE(recorder.programs(), QStringList());
}

// The publisher moved on to another release between the list and its signature: the server
// says so for the signature as for any file, and the update starts over on the new release.
void tst_Trust::releaseChangedWhileVerifying()
{
    const QByteArray list = releaseList();
    ScriptedServer server;
    server.setMasterList(list);
    int signatureRequests = 0;
    const QByteArray signature = sign(list, m_pem);
    // The first signature request gets the changed-release marker and the second gets the real
    // signature. The counter is what lets the second round pass.
    server.fileAnswer = [&](const QString &file) {
        if (file == SignatureFile)
            return Response::ok(++signatureRequests == 1 ? "WQI_SYNCLIST_ERROR" : signature);
        return Response::ok(file == QLatin1String("a.txt") ? "new a" : Script);
    };
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    const auto dialog = startUpdate(server, dir, ListSignature::publicKeyText(m_key));

    QTRY_COMPARE(recorder.exitRequests, 1);
    // Two sync starts: the marker on the signature led to a new start, not to a numbered error,
    // and no box appeared.
    QCOMPARE(server.syncStarts(), 2);
    QCOMPARE(dialog->statusDisplay->text(), QStringLiteral("Finished..."));
    QVERIFY(closer.boxes.isEmpty());
}

// The settings file may change only with a signed list that names it, the state file never;
// either is skipped, not fatal, so that a release that ships them still updates the rest.
void tst_Trust::ownFiles_data()
{
    QTest::addColumn<bool>("signedList");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("replaced");

    // An unsigned list may not touch either file.
    QTest::newRow("unsigned: settings") << false << "update-utility.ini" << false;
    // The listed path differs from the settings file only in case and is still skipped, so the
    // comparison ignores case.
    QTest::newRow("unsigned: settings, other case") << false << "Update-Utility.INI" << false;
    QTest::newRow("unsigned: state") << false << "update-utility.state" << false;
    QTest::newRow("signed: settings") << true << "update-utility.ini" << true;
    // Even a signed list that names the state file does not replace it.
    QTest::newRow("signed: state") << true << "update-utility.state" << false;
}

void tst_Trust::ownFiles()
{
    QFETCH(bool, signedList);
    QFETCH(QString, path);
    QFETCH(bool, replaced);

    // Replacement settings whose updateHost differs from the one already installed, so any
    // replacement shows in the file's content.
    const QByteArray forged = "[General]\nupdateHost=attacker.example\n";
    // Uses listFile's default version; in the signed state row, the state file is expected to
    // record it as 1.0.
    const QByteArray list
        = listFile({ { "u", "a.txt", md5Hex("new a") }, { "u", path, md5Hex(forged) } });
    ScriptedServer server;
    server.setMasterList(list);
    // The signature is served in every row. Whether the list counts as signed depends only on the
    // key passed to startUpdate.
    server.files = { { SignatureFile, Response::ok(sign(list, m_pem)) },
                     { QStringLiteral("a.txt"), Response::ok("new a") },
                     { path, Response::ok(forged) } };
    SystemRecorder recorder;
    ModalCloser closer;
    InstallDir dir;
    QVERIFY(dir.write(QStringLiteral("wqclient.exe"), "#!/bin/sh\n"));
    const QByteArray mine = "[General]\nupdateHost=updates.example\n";
    // The installed copy always has the lower-case name the settings point at, even when the list
    // names it in another case.
    const QString own = path.toLower();
    QVERIFY(dir.write(own, mine));
    // An empty key setting makes the run unsigned.
    const auto dialog
        = startUpdate(server, dir, signedList ? ListSignature::publicKeyText(m_key) : QString());

    QTRY_COMPARE(recorder.exitRequests, 1);
    QCOMPARE(dialog->statusDisplay->text(), QStringLiteral("Finished..."));
    QCOMPARE(dir.read(QStringLiteral("a.txt")), QByteArray("new a"));
    // A skipped file is not even requested, and a replaced one is.
    QCOMPARE(server.fileRequests().contains(path), replaced);
    // A signed list's version is put on record in the state file, whatever the list says of it.
    const bool recorded = signedList && own == QLatin1String("update-utility.state");
    // Three outcomes: replaced files hold the new text, the signed state row holds the updater's
    // own record, and every other row keeps the installed text. For example, "signed: state"
    // expects "[General]\nacceptedVersion=1.0\n".
    QCOMPARE(dir.read(own), replaced ? forged : recorded ? stateText("1.0").toLatin1() : mine);
    // The skip is logged with the path as the list spells it.
    if (!replaced)
        QVERIFY(
            dialog->debugEdit->toPlainText().contains(QStringLiteral("Skipping [%1]: ").arg(path)));
}

// The test class is a Q_OBJECT declared in this .cpp, so its moc output is included right after
// the main function.
QTEST_MAIN(tst_Trust)
#include "tst_trust.moc"
