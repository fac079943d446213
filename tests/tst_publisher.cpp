#include "inventory/package.h"
#include "synclist/listsignature.h"
#include "synclist/synclist.h"
#include "tools/publisher/publisher.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include "testfiles.h"

namespace {

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the real update-publisher, whose exit code, standard output and file modes matter.
// `prefix` runs it through another program (setpriv), `environment` in another environment.
Run runPublisher(const QStringList &arguments, const QStringList &prefix = {},
                 const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    const QString program = QStringLiteral(UPDATE_PUBLISHER_PATH);
    if (prefix.isEmpty())
        process.start(program, arguments);
    else
        process.start(prefix.first(), prefix.mid(1) + QStringList { program } + arguments);
    Run run;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Every file below `dir` with its content, hidden ones, links and pipes included, to tell
// whether a command wrote anything.
QMap<QString, QByteArray> folderContents(const QString &dir)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        QByteArray content;
        if (info.isSymLink())
            content = "link to " + QFile::encodeName(info.symLinkTarget());
        else if (!info.isFile())
            content = "<not a file>";
        else if (info.size() > (1 << 20)) // a sparse file of gigabytes
            content = "<" + QByteArray::number(info.size()) + " bytes, modified "
                + info.lastModified().toString(Qt::ISODateWithMs).toLatin1() + ">";
        else
            content = readTestFile(path);
        files.insert(QDir(dir).relativeFilePath(path), content);
    }
    return files;
}

int fileMode(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

QStringList listedPaths(const QString &root)
{
    const auto list = SyncList::load(root, Publisher::ReleaseListName);
    return list->isDone() ? list->paths() : QStringList { "<no list>" };
}

QString md5(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// Runs the publisher as an ordinary user even when the tests run as root, for whom every file
// is readable.
QStringList asOrdinaryUser()
{
    if (::geteuid() != 0)
        return {};
    return { "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" };
}

} // namespace

class tst_Publisher : public QObject
{
    Q_OBJECT

private slots:
    void typeRules_data();
    void typeRules();
    void badRules_data();
    void badRules();
    void commandLine_data();
    void commandLine();
    void releaseTrees_data();
    void releaseTrees();
    void unreadableFolderAndFile();
    void packChecksEveryListedFile_data();
    void packChecksEveryListedFile();
    void summary();
    void digestsWithoutMD5InTheCryptoPolicy();
    void verify_data();
    void verify();
    void nginxConfig_data();
    void nginxConfig();
    void keygen();
    void publishSigned_data();
    void publishSigned();
    void badSigningLeavesReleaseUntouched_data();
    void badSigningLeavesReleaseUntouched();
    void republishOverSignedRelease_data();
    void republishOverSignedRelease();
    void signPublishedRelease_data();
    void signPublishedRelease();

private:
    static void write(const QString &path, const QByteArray &content)
    {
        QVERIFY(writeTestFile(path, content));
    }
    static Publisher::TypeRules rules(const QStringList &ruleTexts, bool ignoreCase = false)
    {
        Publisher::TypeRules r;
        r.setIgnoreCase(ignoreCase);
        QString error;
        for (const QString &text : ruleTexts)
            r.add(text, &error);
        return r;
    }
    // Two signing keys, their public halves, and a release signed with the first.
    void prepareSignedRelease();
    QStringList expanded(QStringList arguments) const;

    QTemporaryDir m_dir;
    QString m_release;
    QString m_keys[2];
    QByteArray m_public[2];
};

void tst_Publisher::typeRules_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("ignoreCase");
    QTest::addColumn<QString>("type");
    QTest::newRow("name glob anywhere") << "bin/sub/engine.dll" << false << "c";
    QTest::newRow("name glob at top") << "engine.dll" << false << "c";
    QTest::newRow("path glob") << "tools/setup.exe" << false << "m";
    QTest::newRow("path glob does not cross /") << "tools/x/setup.exe" << false << "u";
    QTest::newRow("first match wins") << "notes/readme.dll" << false << "c";
    QTest::newRow("notes") << "notes/news.txt" << false << "b";
    QTest::newRow("default") << "data/level.map" << false << "u";
    QTest::newRow("case matters") << "ENGINE.DLL" << false << "u";
    QTest::newRow("case ignored") << "Big.DLL" << true << "c";
    QTest::newRow("case ignored in paths") << "Tools/Setup.EXE" << true << "m";
}

void tst_Publisher::typeRules()
{
    QFETCH(QString, path);
    QFETCH(bool, ignoreCase);
    QFETCH(QString, type);
    const auto r = rules({ "c=*.dll", "m=tools/*.exe", "b=notes/*" }, ignoreCase);
    QCOMPARE(r.typeFor(path), type);
}

void tst_Publisher::badRules_data()
{
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QString>("message");
    QTest::newRow("no equals") << "c*.dll"
                               << "is not LETTER=GLOB";
    QTest::newRow("two letters") << "cc=*.dll"
                                 << "is not LETTER=GLOB";
    QTest::newRow("no glob") << "c="
                             << "is not LETTER=GLOB";
    QTest::newRow("blank type") << " =*.dll"
                                << "is not LETTER=GLOB";
    QTest::newRow("comma type") << ",=*.dll"
                                << "is not LETTER=GLOB";
    QTest::newRow("set not closed") << "c=*.["
                                    << "is not closed";
    QTest::newRow("empty set") << "c=x[]y"
                               << "is not closed or is empty";
}

void tst_Publisher::badRules()
{
    QFETCH(QString, rule);
    QFETCH(QString, message);
    Publisher::TypeRules r;
    QString error;
    QVERIFY(!r.add(rule, &error));
    QVERIFY2(error.contains(rule) && error.contains(message), qPrintable(error));
    // Plain words, not the internals of the regular expression the glob became.
    QVERIFY2(!error.contains("escape sequence"), qPrintable(error));
}

// @REL@ stands for a release folder holding a.txt and lib/b.dll, made for each row.
void tst_Publisher::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // stdout must hold it; empty: stdout must be empty
    QTest::addColumn<QString>("err"); // stderr must hold it; empty: stderr must be empty

    QTest::newRow("the tool's own version")
        << QStringList { "--version" } << 0 << "update-publisher 1."
        << "";
    QTest::newRow("no arguments: usage on stderr") << QStringList() << 2 << ""
                                                   << "Usage: update-publisher COMMAND";
    QTest::newRow("help") << QStringList { "--help" } << 0 << "nginx-config"
                          << "";
    QTest::newRow("unknown command") << QStringList { "frobnicate", "@REL@" } << 2 << ""
                                     << "unknown command \"frobnicate\"";
    QTest::newRow("unknown option")
        << QStringList { "publish", "@REL@", "--release-version", "1.0", "--nope" } << 2 << ""
        << "Unknown option 'nope'. (see update-publisher publish --help)";
    QTest::newRow("version missing")
        << QStringList { "publish", "@REL@" } << 2 << ""
        << "--release-version MAJOR.MINOR is required (see update-publisher publish --help)";
    QTest::newRow("version malformed")
        << QStringList { "list", "@REL@", "--release-version", "3" } << 2 << ""
        << "version \"3\" is not MAJOR.MINOR";
    QTest::newRow("version given twice")
        << QStringList { "list", "@REL@", "--release-version", "1.0", "--version", "1.0" } << 2
        << ""
        << "give the version once";
    QTest::newRow("the old --version spelling")
        << QStringList { "publish", "@REL@", "--version", "1.2" } << 0 << "version 1.2"
        << "";
    QTest::newRow("no release folder")
        << QStringList { "publish", "--release-version", "1.0" } << 2 << ""
        << "expected exactly one RELEASE_DIR";
    QTest::newRow("two release folders") << QStringList { "pack", "@REL@", "@REL@" } << 2 << ""
                                         << "expected exactly one";
    QTest::newRow("a glob that is not one, in plain words")
        << QStringList { "publish", "@REL@", "--release-version", "1.0", "--type", "c=*.[" } << 2
        << ""
        << "type rule \"c=*.[\": a [...] set in \"*.[\" is not closed";
    QTest::newRow("a title outside Latin-1")
        << QStringList { "publish", "@REL@",   "--release-version",
                         "1.0",     "--title", QString::fromUtf8("Release ✓") }
        << 2 << ""
        << "--title";
    QTest::newRow("a release folder that is not one")
        << QStringList { "publish", "@REL@/a.txt", "--release-version", "1.0" } << 1 << ""
        << "a.txt: not a folder";
    QTest::newRow("letters without a meaning of their own are accepted, with a warning")
        << QStringList { "publish", "@REL@",  "--release-version", "1.0", "--type", "C=*.dll",
                         "--type",  "#=*.txt" }
        << 0 << "Published"
        << "warning: type \"C\" has no meaning of its own: updaters treat its files as ordinary "
           "files (u); type letters are lower-case: did you mean \"c\"?";
    QTest::newRow("command help names the command")
        << QStringList { "publish", "--help" } << 0
        << "Usage: update-publisher publish [options] RELEASE_DIR\n"
        << "";
    QTest::newRow("help COMMAND") << QStringList { "help", "list" } << 0
                                  << "Usage: update-publisher list [options] RELEASE_DIR\n"
                                  << "";
    QTest::newRow("the type letters and case are explained")
        << QStringList { "publish", "--help" } << 0
        << "  m  a program: started after download once its digest matches\nAny other letter "
           "is an ordinary file to updaters; it is accepted with a warning.\nGlobs match "
           "case-sensitively (*.dll does not match Big.DLL) unless --ignore-case is given."
        << "";
    QTest::newRow("the old spelling stays out of the help")
        << QStringList { "list", "--help" } << 0 << "--release-version <version>"
        << "";
}

void tst_Publisher::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QTemporaryDir dir;
    QVERIFY(makeTestTree(dir.path(), { "a.txt", "lib/b.dll" }));
    for (QString &argument : arguments)
        argument.replace("@REL@", dir.path());

    const Run run = runPublisher(arguments);
    QCOMPARE(run.exitCode, exitCode);
    if (out.isEmpty())
        QVERIFY2(run.out.isEmpty(), run.out.constData());
    else
        QVERIFY2(run.out.contains(out.toUtf8()), run.out.constData());
    if (err.isEmpty())
        QVERIFY2(run.err.isEmpty(), run.err.constData());
    else
        QVERIFY2(run.err.contains(err.toUtf8()), run.err.constData());
    if (arguments.size() == 2 && arguments.last() == "--help")
        QVERIFY2(!run.out.contains("--version"), run.out.constData());
}

// Each row lays out `earlier` (makeTestTree lines) and publishes it as version 1.0 with
// `earlierOptions`, when there is anything to lay out; then adds `tree` and publishes version
// 2.0 with `options`. "sparse:PATH" makes a sparse file of 4 GiB. A run that fails must name
// every problem (`named`) and leave the folder exactly as it was; one that succeeds must list
// exactly `listed`, leave none of `absent`, and pass verify.
void tst_Publisher::releaseTrees_data()
{
    QTest::addColumn<QStringList>("earlier");
    QTest::addColumn<QStringList>("earlierOptions");
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("named");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QStringList>("absent");
    const QStringList none;
    const QStringList packDll { "--type", "c=*.dll" };

    QTest::newRow("links of every kind, each named")
        << none << none
        << QStringList { "g.txt",
                         "glink.txt -> g.txt",
                         "real/f.txt",
                         "alias -> real",
                         "dangling -> nowhere",
                         "link-out.txt -> /etc/hostname",
                         "sub/up -> ..",
                         "deep/inner/back -> ../../g.txt" }
        << none << 1
        << QStringList { "\n  alias: a symbolic link to real/\n",
                         "\n  dangling: a symbolic link to nothing (",
                         "\n  deep/inner/back: a symbolic link to g.txt\n",
                         "\n  glink.txt: a symbolic link to g.txt\n",
                         "\n  link-out.txt: a symbolic link out of the release, to /etc/hostname\n",
                         "\n  sub/up: a symbolic link to ",
                         "\nSymbolic links are never published, since the server does not "
                         "follow them" }
        << none << none;
    QTest::newRow("hidden files and folders, with the reason")
        << none << none << QStringList { "a.txt", ".hidden.dll", ".config/default.ini" } << none
        << 1
        << QStringList { "\n  .config/: a hidden folder\n", "\n  .hidden.dll: a hidden file\n",
                         "the updater never sees them in an installation" }
        << none << none;
    QTest::newRow("names a list cannot carry, all of them")
        << none << none
        << QStringList { "ok.txt",
                         " lead.txt",
                         "trail.txt ",
                         "sub/end ",
                         "bad\\xff.txt",
                         "a,b.txt",
                         QString::fromUtf8("日本.txt"),
                         "back\\slash.txt" }
        << none << 1
        << QStringList { "\n  \" lead.txt\": the path begins or ends with white space",
                         "\n  \"trail.txt \": the path begins or ends with white space",
                         "\n  \"sub/end \": the path begins or ends with white space",
                         "\n  bad\\xff.txt: the name is not valid UTF-8\n",
                         "\n  a,b.txt: the path contains a comma",
                         QString::fromUtf8("\n  日本.txt: the path contains a character a list "
                                           "file cannot carry"),
                         "\n  back\\slash.txt: the path contains a backslash" }
        << none << none;
    QTest::newRow("a pipe") << none << none << QStringList { "a.txt", "pipe |" } << none << 1
                            << QStringList { "\n  pipe: not a regular file" } << none << none;
    QTest::newRow("a file too large for a package, refused before anything is read")
        << none << none << QStringList { "a.txt", "sparse:big.dll" } << packDll << 1
        << QStringList { "\n  big.dll: 4.0 GiB, too large for a package" } << none << none;
    QTest::newRow("where a package goes, a folder")
        << none << none << QStringList { "engine.dll", "engine.dll.wqz/x.txt" } << packDll << 1
        << QStringList { "\n  engine.dll.wqz: the package of engine.dll goes here, but this is a "
                         "folder\n" }
        << none << none;
    QTest::newRow("a failed publication over a release leaves it as it was")
        << QStringList { "a.txt", "lib/b.dll" } << packDll
        << QStringList { "lib/b.dll=new content", "c.txt", "glink.txt -> a.txt" } << packDll << 1
        << QStringList { "\n  glink.txt: a symbolic link to a.txt\n" } << none << none;
    QTest::newRow("a failed publication over a signed release leaves it as it was")
        << QStringList { "a.txt", "lib/b.dll" }
        << QStringList { "--type", "c=*.dll", "--sign", "@KEY@" }
        << QStringList { "lib/b.dll=new content", ".hidden" }
        << QStringList { "--type", "c=*.dll", "--sign", "@KEY@" } << 1
        << QStringList { "\n  .hidden: a hidden file\n" } << none << none;
    QTest::newRow("a .wqz file is a file of the release unless it is a package")
        << QStringList { "old.dll" } << packDll
        << QStringList { "maps/world.wqz", "x.wqz", "lib/b.dll", "lib/b.dll.wqz=stale" } << packDll
        << 0 << none << QStringList { "old.dll", "x.wqz", "lib/b.dll", "maps/world.wqz" } << none;
    QTest::newRow("packages the new list no longer needs are removed")
        << QStringList { "a.dll", "b.dll" } << packDll << QStringList()
        << QStringList { "--type", "c=a.dll" } << 0 << none << QStringList { "a.dll", "b.dll" }
        << QStringList { "b.dll.wqz" };
    QTest::newRow("folder links beside their folders, replaced by copies")
        << none << none << QStringList { "real/f.txt", "copy/f.txt" } << none << 0 << none
        << QStringList { "copy/f.txt", "real/f.txt" } << none;
    QTest::newRow("awkward names a list can carry")
        << none << none << QStringList { "my file+1.txt", "lit%2e.txt",
                                         "odd ?#&.txt",   QString::fromUtf8("café.txt"),
                                         "dir /x.txt",    "empty.dat=" }
        << QStringList { "--type", "c=*.dat" } << 0 << none
        << QStringList { QString::fromUtf8("café.txt"),
                         "empty.dat",
                         "lit%2e.txt",
                         "my file+1.txt",
                         "odd ?#&.txt",
                         "dir /x.txt" }
        << none;
    QTest::newRow("an empty release") << none << none << QStringList { "nothing/here/" } << none
                                      << 0 << none << QStringList() << none;
}

void tst_Publisher::releaseTrees()
{
    QFETCH(QStringList, earlier);
    QFETCH(QStringList, earlierOptions);
    QFETCH(QStringList, tree);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QStringList, named);
    QFETCH(QStringList, listed);
    QFETCH(QStringList, absent);
    QTemporaryDir dir;
    const auto cleanup = qScopeGuard([&] { removeTestTree(dir.path()); });
    const QString release = dir.filePath("release");
    if (options.contains("@KEY@") || earlierOptions.contains("@KEY@")) {
        QByteArray pem;
        QByteArray publicKey;
        QString error;
        QVERIFY(ListSignature::generateKey(&pem, &publicKey, &error));
        write(dir.filePath("key.pem"), pem);
        QVERIFY(QFile::setPermissions(dir.filePath("key.pem"), QFileDevice::ReadOwner));
        options.replaceInStrings("@KEY@", dir.filePath("key.pem"));
        earlierOptions.replaceInStrings("@KEY@", dir.filePath("key.pem"));
    }

    const auto layOut = [&](const QStringList &lines) {
        QStringList plain;
        for (const QString &line : lines) {
            if (!line.startsWith("sparse:")) {
                plain.append(line);
                continue;
            }
            QFile file(release + "/" + line.mid(7));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(qint64(4) << 30));
        }
        QVERIFY(makeTestTree(release, plain));
    };
    QDir().mkpath(release);
    if (!earlier.isEmpty()) {
        layOut(earlier);
        const Run first = runPublisher(
            QStringList { "publish", release, "--release-version", "1.0" } + earlierOptions);
        QVERIFY2(first.exitCode == 0, first.err.constData());
    }
    layOut(tree);
    if (QTest::currentTestFailed())
        return;
    const auto before = folderContents(release);

    const Run run
        = runPublisher(QStringList { "publish", release, "--release-version", "2.0" } + options);
    const QString err = QString::fromUtf8(run.err);
    QVERIFY2(run.exitCode == exitCode, qPrintable(err));
    for (const QString &text : named)
        QVERIFY2(err.contains(text), qPrintable(QString("no \"%1\" in:\n%2").arg(text, err)));
    if (exitCode != 0) {
        // Nothing was digested: every problem was seen before the long work.
        QVERIFY2(!run.out.contains("Digested"), run.out.constData());
        const QString difference = treeDifference(folderContents(release), before);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        return;
    }
    QCOMPARE(listedPaths(release), listed);
    for (const QString &path : absent)
        QVERIFY2(!QFileInfo::exists(release + "/" + path), qPrintable(path));
    const Run verified = runPublisher({ "verify", release });
    QVERIFY2(verified.exitCode == 0, verified.err.constData());
}

void tst_Publisher::unreadableFolderAndFile()
{
    QTemporaryDir dir;
    const QString release = dir.filePath("release");
    QVERIFY(makeTestTree(release, { "a.txt", "sub/c.txt", "locked.bin", "open/d.txt" }));
    // The ordinary user must be able to reach and write the release folder.
    for (const QString &path : { dir.path(), release, release + "/open" })
        QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions(0x7777)));
    QVERIFY(QFile::setPermissions(release + "/sub", QFileDevice::Permissions()));
    QVERIFY(QFile::setPermissions(release + "/locked.bin", QFileDevice::Permissions()));
    const auto restore = qScopeGuard(
        [&] { QFile::setPermissions(release + "/sub", QFileDevice::Permissions(0x7777)); });
    const auto before = folderContents(release);

    const Run run
        = runPublisher({ "publish", release, "--release-version", "1.0" }, asOrdinaryUser());
    QVERIFY2(run.exitCode == 1, run.err.constData());
    QVERIFY2(run.err.contains("\n  sub/: a folder that cannot be read, so its files cannot be "
                              "listed\n"),
             run.err.constData());
    QVERIFY2(run.err.contains("\n  locked.bin: cannot be opened for reading\n"),
             run.err.constData());
    QCOMPARE(folderContents(release), before);
}

// A release listed with `list`, changed as the row says, then packed: the pack must fail
// naming each problem once with its cause, and replace nothing.
void tst_Publisher::packChecksEveryListedFile_data()
{
    QTest::addColumn<QStringList>("changes");
    QTest::addColumn<QStringList>("named");
    QTest::newRow("an ordinary file changed")
        << QStringList { "a.txt=edited" }
        << QStringList { "a.txt: changed since it was listed; list the release again" };
    QTest::newRow("a packed file changed")
        << QStringList { "lib/b.dll=edited" }
        << QStringList { "lib/b.dll: changed since it was listed; list the release again" };
    QTest::newRow("a packed file grown")
        << QStringList { "lib/b.dll=lib/b.dll and more" }
        << QStringList { "lib/b.dll: changed since it was listed" };
    QTest::newRow("two files changed, each named once")
        << QStringList { "a.txt=edited", "lib/b.dll=edited" }
        << QStringList { "a.txt: changed since it was listed",
                         "lib/b.dll: changed since it was listed" };
    QTest::newRow("a file missing is named before any file is read")
        << QStringList { "-a.txt", "lib/b.dll=edited" }
        << QStringList { "a.txt: listed, but missing from the release" };
    QTest::newRow("a file turned into a link")
        << QStringList { "-a.txt", "a.txt -> c.txt" }
        << QStringList { "a.txt: listed, but now a symbolic link" };
}

void tst_Publisher::packChecksEveryListedFile()
{
    QFETCH(QStringList, changes);
    QFETCH(QStringList, named);
    QTemporaryDir dir;
    const QString r = dir.path();
    QVERIFY(makeTestTree(r, { "a.txt", "lib/b.dll", "c.txt" }));
    const QStringList types { "--type", "c=*.dll" };
    Run run = runPublisher(QStringList { "publish", r, "--release-version", "1.0" } + types);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    run = runPublisher(QStringList { "list", r, "--release-version", "1.1" } + types);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    for (const QString &change : changes) {
        if (change.startsWith('-'))
            QVERIFY(QFile::remove(r + "/" + change.mid(1)));
        else
            QVERIFY(makeTestTree(r, { change }));
    }
    const auto before = folderContents(r);

    run = runPublisher({ "pack", r });
    QCOMPARE(run.exitCode, 1);
    const QString err = QString::fromUtf8(run.err);
    for (const QString &text : named)
        QVERIFY2(err.count(text) == 1, qPrintable(err));
    QCOMPARE(err.count("\n  "), named.size());
    const QString difference = treeDifference(folderContents(r), before);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void tst_Publisher::summary()
{
    QTemporaryDir dir;
    const QString older = dir.filePath("3.11");
    const QString r = dir.filePath("3.12");
    const QByteArray engine(40000, 'e');
    QVERIFY(makeTestTree(older,
                         { "wqclient.exe=client 3.11", "readme.txt", "config/k.ini=old",
                           "lib/engine.dll=old engine" }));
    QVERIFY(makeTestTree(
        r,
        { "wqclient.exe=client 3.12", "readme.txt", "config/k.ini=new", "notes/news.txt=news" }));
    write(r + "/lib/engine.dll", engine);
    const QStringList types { "--type", "c=*.dll", "--type", "k=config/*" };
    Run run = runPublisher(QStringList { "publish", older, "--release-version", "3.11" } + types);
    QVERIFY2(run.exitCode == 0, run.err.constData());

    run = runPublisher(
        QStringList { "publish", r, "--release-version", "3.12", "--previous", older } + types);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const qint64 listPackage = QFileInfo(r + "/synclist.syn.win.wqz").size();
    const qint64 enginePackage = QFileInfo(r + "/lib/engine.dll.wqz").size();
    QVERIFY(listPackage > 0 && enginePackage > 0 && enginePackage < engine.size());
    // A new installation: every file, the engine as its package. One of 3.11: the changed
    // client, the new engine and notice; not readme.txt (same), not k.ini (kept when present).
    const qint64 fresh = listPackage + 11 + 10 + 3 + 4 + enginePackage;
    const qint64 fromOlder = listPackage + 11 + 4 + enginePackage;
    const QString expected
        = QString("Published %1, version 3.12:\n"
                  "  5 files listed in synclist.syn.win\n"
                  "  1 package written, and the list's package synclist.syn.win.wqz\n"
                  "  a new installation downloads 5 files, %2\n"
                  "  an installation of %3 (version 3.11) downloads 3 files, %4\n")
              .arg(r,
                   fresh < 1024 ? QString("%1 bytes").arg(fresh)
                                : QString("%1 KiB").arg(double(fresh) / 1024, 0, 'f', 1))
              .arg(older,
                   fromOlder < 1024 ? QString("%1 bytes").arg(fromOlder)
                                    : QString("%1 KiB").arg(double(fromOlder) / 1024, 0, 'f', 1));
    QVERIFY2(run.out.endsWith(expected.toUtf8()), run.out.constData());
    // Not a terminal: plain lines, no bar.
    QVERIFY(run.out.contains("  compressing file [lib/engine.dll]\n"));
    QVERIFY(!run.out.contains('\r') && !run.out.contains('\x1b'));
}

// Digests are part of the list format, not a cipher choice: a crypto policy that offers no MD5
// (OpenSSL with only its base provider, as on FIPS machines) must not change them.
void tst_Publisher::digestsWithoutMD5InTheCryptoPolicy()
{
    QTemporaryDir dir;
    const QString r = dir.filePath("release");
    QVERIFY(makeTestTree(r, { "a.txt=alpha", "lib/b.dll=beta", "empty.txt=" }));
    write(dir.filePath("openssl.cnf"),
          "openssl_conf = init\n"
          "[init]\nproviders = providers\n"
          "[providers]\nbase = base\n"
          "[base]\nactivate = 1\n");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("OPENSSL_CONF", dir.filePath("openssl.cnf"));

    const Run run = runPublisher({ "publish", r, "--release-version", "1.0", "--type", "c=*.dll" },
                                 {}, environment);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const auto list = SyncList::load(r, Publisher::ReleaseListName);
    QCOMPARE(list->entry("a.txt").digest(), md5("alpha"));
    QCOMPARE(list->entry("lib/b.dll").digest(), md5("beta"));
    QCOMPARE(list->entry("empty.txt").digest(), QString(32, QLatin1Char('0')));
    const Run verified = runPublisher({ "verify", r }, {}, environment);
    QVERIFY2(verified.exitCode == 0, verified.err.constData());
}

// A release published as 1.0 (signed with one key), then damaged as the row says.
void tst_Publisher::verify_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("intact") << "" << QStringList() << 0
                            << "3 files and 1 package match the list, and so does its signature";
    QTest::newRow("intact, signature checked with the key")
        << "" << QStringList { "--public-key", "@PUB0@" } << 0 << "match the list";
    QTest::newRow("a file changed")
        << "a.txt=edited" << QStringList() << 1
        << "a.txt: does not match its digest in the list (changed since it was published)";
    QTest::newRow("a file removed")
        << "-c.txt" << QStringList() << 1 << "c.txt: listed, but missing";
    QTest::newRow("a file turned into a link")
        << "-a.txt|a.txt -> c.txt" << QStringList() << 1
        << "a.txt: listed, but a symbolic link, which the server never follows";
    QTest::newRow("a package of other content")
        << "lib/b.dll.wqz=@PACKAGE@" << QStringList() << 1
        << "lib/b.dll.wqz: does not unpack to what the list says of lib/b.dll";
    QTest::newRow("a package that is none")
        << "lib/b.dll.wqz=garbage" << QStringList() << 1 << "lib/b.dll.wqz: not a valid package";
    QTest::newRow("listed again, not packed")
        << "@LIST@" << QStringList() << 1
        << "synclist.syn.win.wqz: does not unpack to synclist.syn.win";
    QTest::newRow("signed by another key than the one given")
        << "" << QStringList { "--public-key", "@PUB1@" } << 1
        << "synclist.syn.win.sig: signed only by keys";
    QTest::newRow("a signature of another list")
        << "@SIGNATURE@" << QStringList() << 1 << "synclist.syn.win.sig: does not sign this list";
}

void tst_Publisher::verify()
{
    QFETCH(QString, damage);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    prepareSignedRelease();
    if (QTest::currentTestFailed())
        return;
    // The signed release of prepareSignedRelease() made over into a.txt, c.txt and lib/b.dll.
    QVERIFY(QFile::remove(m_release + "/wqclient.exe"));
    QVERIFY(QFile::remove(m_release + "/bin/engine.dll"));
    QVERIFY(makeTestTree(m_release, { "a.txt", "c.txt", "lib/b.dll" }));
    const QStringList types { "--type", "c=*.dll" };
    Run run = runPublisher(expanded(QStringList { "publish", "@REL@", "--release-version", "1.1",
                                                  "--sign", "@K0@", "--valid-for", "5" }
                                    + types));
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY(!QFileInfo::exists(m_release + "/bin/engine.dll.wqz"));

    for (const QString &change : damage.split('|', Qt::SkipEmptyParts)) {
        if (change == "@LIST@") {
            run = runPublisher(QStringList { "list", m_release, "--release-version", "1.3" }
                               + types);
            QVERIFY2(run.exitCode == 0, run.err.constData());
        } else if (change == "@SIGNATURE@") {
            QString error;
            QByteArray pem = readTestFile(m_keys[0]);
            write(m_release + "/" + Publisher::SignatureName,
                  ListSignature::sign("another list\n", { pem }, QDateTime(), &error));
        } else if (change.endsWith("=@PACKAGE@")) {
            write(m_release + "/" + change.section('=', 0, 0), Package::pack("other content"));
        } else if (change.startsWith('-')) {
            QVERIFY(QFile::remove(m_release + "/" + change.mid(1)));
        } else {
            QVERIFY(makeTestTree(m_release, { change }));
        }
    }

    run = runPublisher(expanded(QStringList { "verify", "@REL@" } + options));
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2((exitCode == 0 ? run.out : run.err).contains(message.toUtf8()),
             (run.out + run.err).constData());
}

// @REL@ is a release folder whose path holds a blank.
void tst_Publisher::nginxConfig_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("expected"); // in stdout when it succeeds, else in stderr

    QTest::newRow("published, the path quoted")
        << "published" << QStringList() << 0
        << QStringList { "\n    root \"@REL@\";\n",
                         "# Serves the update release in @RAW@ (version 1.0) to updaters.\n",
                         "        if ($arg_jv != \"1\") {", "        if ($arg_nv != \"0\") {" };
    QTest::newRow("standalone, without the template's own notes")
        << "published" << QStringList { "--standalone", "@DIR@/my prefix" } << 0
        << QStringList { "\npid \"@DIR@/my prefix/nginx.pid\";\n", "\nhttp {\n",
                         "\n    server {\n        listen 80;\n", "\n        root \"@REL@\";\n",
                         "#   nginx -p '@DIR@/my prefix' -c" };
    QTest::newRow("listed but not packed")
        << "listed" << QStringList() << 1
        << QStringList { "is not published completely: 2 problems:\n",
                         "\n  lib/b.dll.wqz: the package of lib/b.dll is missing\n",
                         "\n  synclist.syn.win.wqz: missing: the list was made but not packed" };
    QTest::newRow("a listed file gone")
        << "file gone" << QStringList() << 1
        << QStringList { "\n  lib/b.dll: listed, but missing\n",
                         "\n  lib/b.dll.wqz: the package of lib/b.dll is missing\n" };
    QTest::newRow("a path nginx cannot take")
        << "published" << QStringList { "--standalone", "@DIR@/$prefix" } << 1
        << QStringList { "holds a \"$\" or a control character" };
    QTest::newRow("a listen value that is not one")
        << "published" << QStringList { "--listen", "80; evil" } << 1
        << QStringList { "listen address \"80; evil\"" };
}

void tst_Publisher::nginxConfig()
{
    QFETCH(QString, state);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    const QString r = dir.filePath("my \"release\" 1.0");
    QVERIFY(makeTestTree(r, { "a.txt", "lib/b.dll" }));
    const QStringList command {
        state == "listed" ? "list" : "publish", r, "--release-version", "1.0", "--type", "c=*.dll"
    };
    Run run = runPublisher(command);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    if (state == "file gone") {
        QVERIFY(QFile::remove(r + "/lib/b.dll"));
        QVERIFY(QFile::remove(r + "/lib/b.dll.wqz"));
    }
    const QString quotedRelease = QString(r).replace("\"", "\\\"");

    run = runPublisher(QStringList { "nginx-config", r }
                       + options.replaceInStrings("@DIR@", dir.path()));
    QCOMPARE(run.exitCode, exitCode);
    const QString text = QString::fromUtf8(exitCode == 0 ? run.out : run.err);
    for (QString fragment : expected) {
        fragment.replace("@REL@", quotedRelease).replace("@RAW@", r).replace("@DIR@", dir.path());
        QVERIFY2(text.contains(fragment), qPrintable(fragment + "\n--- not in ---\n" + text));
    }
    if (exitCode != 0)
        return;
    QVERIFY2(!text.contains('@'), "a placeholder left unfilled");
    // The template's notes for whoever fills it stay out; the comments inside the block stay.
    QVERIFY(!text.contains("placeholder") && !text.contains("nginx.sh"));
    QVERIFY(text.contains("# Decode the path exactly once"));
}

void tst_Publisher::prepareSignedRelease()
{
    QVERIFY(m_dir.isValid());
    for (int i = 0; i < 2; ++i) {
        QByteArray pem;
        QString error;
        QVERIFY2(ListSignature::generateKey(&pem, &m_public[i], &error), qPrintable(error));
        m_keys[i] = m_dir.filePath(QStringLiteral("key%1.pem").arg(i));
        write(m_keys[i], pem);
        QVERIFY(QFile::setPermissions(m_keys[i], QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    write(m_dir.filePath("not-a-key.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n");
    write(m_dir.filePath("key0-copy.pem"), readTestFile(m_keys[0]));

    m_release = m_dir.filePath(QStringLiteral("release"));
    QDir(m_release).removeRecursively();
    write(m_release + "/wqclient.exe", "client");
    write(m_release + "/bin/engine.dll", QByteArray(3000, 'e'));
    const Run run = runPublisher(
        { "publish", m_release, "--version", "1.0", "--type", "c=*.dll", "--sign", m_keys[0] });
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY(QFile::exists(m_release + "/" + Publisher::SignatureName));
}

// @REL@, @K0@, @K1@, @PUB0@, @PUB1@ and @DIR@ in test rows stand for what the test made.
QStringList tst_Publisher::expanded(QStringList arguments) const
{
    for (QString &argument : arguments) {
        argument.replace("@REL@", m_release)
            .replace("@K0@", m_keys[0])
            .replace("@K1@", m_keys[1])
            .replace("@PUB0@", ListSignature::publicKeyText(m_public[0]))
            .replace("@PUB1@", ListSignature::publicKeyText(m_public[1]))
            .replace("@DIR@", m_dir.path());
    }
    return arguments;
}

void tst_Publisher::keygen()
{
    QTemporaryDir dir;
    const QString keyFile = dir.filePath("signing.key");
    // The usual umask would leave a file made the ordinary way readable by everyone.
    const mode_t savedMask = ::umask(022);
    const Run made = runPublisher({ "keygen", keyFile });
    ::umask(savedMask);
    QVERIFY2(made.exitCode == 0, made.err.constData());
    QCOMPARE(fileMode(keyFile), 0600);
    const QByteArray pem = readTestFile(keyFile);
    QString error;
    const QByteArray publicKey = ListSignature::publicKeyOf(pem, &error);
    QVERIFY2(!publicKey.isEmpty(), qPrintable(error));
    QCOMPARE(made.out, ListSignature::publicKeyText(publicKey).toLatin1() + '\n');
    QVERIFY(made.err.contains("publicKey="));

    const Run again = runPublisher({ "keygen", keyFile });
    QCOMPARE(again.exitCode, 1);
    QVERIFY(again.out.isEmpty());
    QVERIFY(again.err.contains("exists"));
    QCOMPARE(readTestFile(keyFile), pem);
    QCOMPARE(fileMode(keyFile), 0600);
}

void tst_Publisher::publishSigned_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QList<int>>("signers");
    QTest::addColumn<int>("validDays"); // 0: no expiry
    QTest::addColumn<bool>("warned");

    QTest::newRow("one key, no expiry")
        << QStringList { "--sign", "@K0@" } << QList<int> { 0 } << 0 << false;
    QTest::newRow("two keys, 30 days, checked against a public key")
        << QStringList { "--sign",      "@K0@", "--sign",       "@K1@",
                         "--valid-for", "30",   "--public-key", "@PUB1@" }
        << QList<int> { 0, 1 } << 30 << false;
    QTest::newRow("a key file others may read is used, with a warning")
        << QStringList { "--sign", "@K1@" } << QList<int> { 1 } << 0 << true;
}

void tst_Publisher::publishSigned()
{
    QFETCH(QStringList, options);
    QFETCH(QList<int>, signers);
    QFETCH(int, validDays);
    QFETCH(bool, warned);
    prepareSignedRelease();
    if (QTest::currentTestFailed())
        return;
    if (warned)
        QVERIFY(QFile::setPermissions(m_keys[1],
                                      QFile::permissions(m_keys[1]) | QFileDevice::ReadGroup
                                          | QFileDevice::ReadOther));
    write(m_release + "/notes.txt", "a file the earlier signature does not cover");

    const QDateTime before = QDateTime::currentDateTimeUtc();
    const Run run
        = runPublisher(expanded(QStringList { "publish", "@REL@", "--version", "1.1" } + options));
    const QDateTime after = QDateTime::currentDateTimeUtc();
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(run.err.contains("chmod 600"), warned);

    const QByteArray list = readTestFile(m_release + "/" + Publisher::ReleaseListName);
    QVERIFY(list.contains("notes.txt"));
    const QByteArray signature = readTestFile(m_release + "/" + Publisher::SignatureName);
    for (int key = 0; key < 2; ++key) {
        const auto verdict = ListSignature::verify(signature, list, { m_public[key] }, after);
        if (!signers.contains(key)) {
            QCOMPARE(int(verdict.status), int(ListSignature::Status::UnknownKey));
            continue;
        }
        QVERIFY2(verdict.status == ListSignature::Status::Valid, qPrintable(verdict.reason));
        if (validDays == 0) {
            QVERIFY(!verdict.expires.isValid());
        } else {
            QVERIFY(verdict.expires >= before.addDays(validDays).addSecs(-1));
            QVERIFY(verdict.expires <= after.addDays(validDays));
        }
    }
}

void tst_Publisher::badSigningLeavesReleaseUntouched_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("exitCode"); // 2: wrong usage
    const QStringList publish { "publish", "@REL@", "--version", "1.1", "--type", "c=*.dll" };
    const QStringList signedBy0 = publish + QStringList { "--sign", "@K0@" };

    QTest::newRow("public key of no signing key")
        << signedBy0 + QStringList { "--public-key", "@PUB1@" } << "is not the public half" << 1;
    QTest::newRow("one of two public keys matches no signing key")
        << signedBy0 + QStringList { "--public-key", "@PUB0@", "--public-key", "@PUB1@" }
        << "is not the public half" << 1;
    QTest::newRow("public key that is no key")
        << signedBy0 + QStringList { "--public-key", "abc" } << "is not a public key" << 1;
    QTest::newRow("missing key file")
        << publish + QStringList { "--sign", "@DIR@/none.pem" } << "none.pem" << 1;
    QTest::newRow("second key file is not a key")
        << signedBy0 + QStringList { "--sign", "@DIR@/not-a-key.pem" }
        << "not-a-key.pem: not a private key" << 1;
    QTest::newRow("same key twice")
        << signedBy0 + QStringList { "--sign", "@DIR@/key0-copy.pem" } << "the same key" << 1;
    QTest::newRow("valid-for without sign")
        << publish + QStringList { "--valid-for", "5" } << "need --sign" << 2;
    QTest::newRow("valid-for zero")
        << signedBy0 + QStringList { "--valid-for", "0" } << "--valid-for \"0\"" << 2;
    QTest::newRow("valid-for not a number")
        << signedBy0 + QStringList { "--valid-for", "1.5" } << "--valid-for" << 2;
    QTest::newRow("sign: public key of no signing key")
        << QStringList { "sign", "@REL@", "--sign", "@K0@", "--public-key", "@PUB1@" }
        << "is not the public half" << 1;
    QTest::newRow("sign: no key") << QStringList { "sign", "@REL@" } << "--sign KEYFILE" << 2;
}

void tst_Publisher::badSigningLeavesReleaseUntouched()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QFETCH(int, exitCode);
    prepareSignedRelease();
    if (QTest::currentTestFailed())
        return;
    // A release that changed since it was published: any listing would show.
    write(m_release + "/notes.txt", "new");
    write(m_release + "/bin/engine.dll", QByteArray(3000, 'f'));
    const auto before = folderContents(m_release);

    const Run run = runPublisher(expanded(arguments));
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
    QCOMPARE(folderContents(m_release), before);
}

void tst_Publisher::republishOverSignedRelease_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("blockPackage");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("unsigned") << QStringList() << false << 0 << "removed synclist.syn.win.sig";
    QTest::newRow("signed, but a package cannot be written")
        << QStringList { "--sign", "@K0@" } << true << 1
        << "bin/engine.dll.wqz: the package of bin/engine.dll goes here, but this is a folder";
}

void tst_Publisher::republishOverSignedRelease()
{
    QFETCH(QStringList, options);
    QFETCH(bool, blockPackage);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    prepareSignedRelease();
    if (QTest::currentTestFailed())
        return;
    if (blockPackage) {
        QVERIFY(QFile::remove(m_release + "/bin/engine.dll.wqz"));
        QVERIFY(QDir().mkpath(m_release + "/bin/engine.dll.wqz"));
    }

    const auto before = folderContents(m_release);

    const Run run = runPublisher(expanded(
        QStringList { "publish", "@REL@", "--version", "1.1", "--type", "c=*.dll" } + options));
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
    if (exitCode != 0) {
        // The signed release stays as it was, signature included.
        QCOMPARE(folderContents(m_release), before);
        return;
    }
    QVERIFY(!QFile::exists(m_release + "/" + Publisher::SignatureName));
    QVERIFY(readTestFile(m_release + "/" + Publisher::ReleaseListName)
                .startsWith("update list\nVersion 1.1\n"));
}

void tst_Publisher::signPublishedRelease_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("extend the expiry") << "" << 0 << "valid until";
    QTest::newRow("list changed after packing") << "list" << 1 << "is not the package of";
    QTest::newRow("package of another list") << "package" << 1 << "is not the package of";
    QTest::newRow("package missing") << "no package" << 1 << "synclist.syn.win.wqz";
}

void tst_Publisher::signPublishedRelease()
{
    QFETCH(QString, damage);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    prepareSignedRelease();
    if (QTest::currentTestFailed())
        return;
    const QString listPath = m_release + "/" + Publisher::ReleaseListName;
    const QString packagePath = listPath + Package::Extension;
    if (damage == "list")
        write(listPath, readTestFile(listPath) + "u extra.txt,0123456789abcdef0123456789abcdef\n");
    else if (damage == "package")
        write(packagePath, Package::pack("update list\nVersion 1.0\n"));
    else if (damage == "no package")
        QVERIFY(QFile::remove(packagePath));
    const auto before = folderContents(m_release);

    const Run run = runPublisher(
        expanded({ "sign", "@REL@", "--sign", "@K0@", "--sign", "@K1@", "--valid-for", "10" }));
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2((exitCode == 0 ? run.out : run.err).contains(message.toUtf8()), run.err.constData());
    if (exitCode != 0) {
        QCOMPARE(folderContents(m_release), before);
        return;
    }
    const QByteArray signature = readTestFile(m_release + "/" + Publisher::SignatureName);
    for (const QByteArray &key : m_public) {
        const auto verdict = ListSignature::verify(signature, readTestFile(listPath), { key },
                                                   QDateTime::currentDateTimeUtc());
        QVERIFY2(verdict.status == ListSignature::Status::Valid, qPrintable(verdict.reason));
        QVERIFY(verdict.expires > QDateTime::currentDateTimeUtc().addDays(9));
    }
}

QTEST_GUILESS_MAIN(tst_Publisher)
#include "tst_publisher.moc"
