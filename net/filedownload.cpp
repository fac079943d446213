#include "app/bootloaderdialogimpl.h"
#include "net/downloadsink.h"
#include "net/installpath.h"
#include "net/transferwindow.h"
#include "platform/platform.h"
#include "synclist/synclist.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

// The answer goes straight to a temporary file beside its target as it arrives, unpacked on the
// way when it travels as a package; nothing is created for a path outside the installation.
std::unique_ptr<DownloadSink> BootLoaderDialogImpl::makeDownloadSink(const QString &file)
{
    DownloadSink::Options options;
    if (isSafeInstallPath(file)) {
        options.target = workingDirectory() + QLatin1Char('/') + file;
        options.prepare = [this, file] { makeParentDirectory(file); };
    }
    options.compressed = masterList && masterList->isCompressed(file);
    options.keepText = masterList && masterList->isNotice(file);
    // A notice is small and shown from memory: it is fetched whole.
    options.resumable = !options.target.isEmpty() && !options.keepText;
    // Whatever arrives must be what the list promised before it may replace anything: a proxy's
    // stub, a cut transfer or a forged file never reaches the target.
    if (masterList)
        options.expectedDigest = masterList->entry(file).digest();
    return std::make_unique<DownloadSink>(std::move(options));
}

void BootLoaderDialogImpl::processFileDownloadComplete()
{
    DownloadSink *sink = downloadSink.get();
    const qint64 size = sink ? sink->received() : 0;
    const int n = int(diffList.size());
    if (n % 10 == 0) {
        debugOutput(QStringLiteral("Download %1 file %2 size %3")
                        .arg(QString::number(n), currentFile, QString::number(size)));
    }

    if (!sink || diffList.isEmpty() || diffList.first() != currentFile) {
        if (sink)
            sink->discard();
        downloadFullInstallationPackage(10);
        return;
    }

    // A redirect is answered, not followed; its body is a page about the move, never the file.
    if (m_responseStatus >= 300 && m_responseStatus < 400) {
        sink->discard();
        downloadFullInstallationPackage(13);
        return;
    }

    // The sink stopped the transfer: the package did not inflate or the file could not be written.
    if (sink->failure() != DownloadSink::NoFailure) {
        reportFailedFile();
        return;
    }

    if (size == DownloadSink::MarkerSize) {
        const QByteArray body = sink->head();
        if (body == "WQI_INTERNAL_ERROR" || body == "WQI_REMOTEBZ_ERROR") {
            sink->discard();
            downloadFullInstallationPackage(13);
            return;
        }
        if (body == "WQI_SYNCLIST_ERROR") {
            sink->discard();
            restartForNewRelease();
            return;
        }
    }

    if (!isSafeInstallPath(currentFile)) {
        debugOutput(QStringLiteral("Skipping file outside the installation folder: [%1]")
                        .arg(currentFile));
        diffList.removeFirst();
        processNextFile();
        return;
    }

    // Checked before the notice is shown or the file replaces anything.
    if (!sink->finish()) {
        reportFailedFile();
        return;
    }

    if (masterList->isNotice(currentFile)) {
        const QByteArray body = sink->text();
        const qsizetype end = body.indexOf('\0');
        const QString text = QString::fromLatin1(end < 0 ? body : body.left(end));
        debugOutput(text);
        messageBox.setText(text);
        messageBox.show();
    }

    if (!sink->commit()) {
        reportFailedFile();
        return;
    }
    const QString target = sink->target();
    writtenFiles.append(target);
    log(QStringLiteral("Installed %1 (%2 bytes received)").arg(currentFile).arg(size));

    if (masterList->isRunAfterDownload(currentFile)
        && SyncList::fileDigest(target) == masterList->entry(currentFile).digest()) {
        executeExternalProcess(target);
    }

    diffList.removeFirst();
    processNextFile();
}

// Nothing was replaced: the temporary file is gone and the target keeps its earlier content.
void BootLoaderDialogImpl::reportFailedFile()
{
    // The update stops at this file: nothing of the files after it is fetched or installed.
    m_window->clear();
    DownloadSink *sink = downloadSink.get();
    // A continued file is made of bytes kept from an earlier try and the rest from now: when
    // the whole does not unpack or match, the kept part may be what is wrong (a power loss
    // while it was written), and the sink has thrown it away. The file is asked for whole once
    // more before the server is blamed.
    const bool whole = sink->failure() == DownloadSink::BadPackage
        || sink->failure() == DownloadSink::DigestMismatch;
    if (whole && sink->isContinuation() && !m_fetchedWhole.contains(currentFile)) {
        debugOutput(QStringLiteral("The continued file [%1] does not match the list; asking for "
                                   "all of it again")
                        .arg(currentFile));
        m_fetchedWhole.insert(currentFile);
        downloadSink.reset();
        processNextFile();
        return;
    }
    if (sink->failure() == DownloadSink::BadPackage) {
        // Writing the empty result would destroy a working file.
        downloadFullInstallationPackage(13);
        return;
    }
    if (sink->failure() == DownloadSink::DigestMismatch) {
        debugOutput(QStringLiteral("The file [%1] does not match the list: its digest is %2, the "
                                   "list says %3")
                        .arg(currentFile, sink->digest(), masterList->entry(currentFile).digest()));
        downloadFullInstallationPackage(13);
        return;
    }
    debugOutput(QStringLiteral("Unable to write [%1]: %2").arg(currentFile, sink->errorString()));
    outputStatus(QStringLiteral("***ERROR*** writing output file: >") + sink->target()
                 + QStringLiteral("< Please Quit all your applications and try again"));
    // "Update" starts over, as the text asks the person to.
    updateState = Idle;
    diffList.clear();
    downloadSink.reset();
    giveUpAfterWriteFailure(currentFile);
}

// The same file failing run after run (a file where the list wants a folder, a folder where it
// wants a file, a file that cannot be replaced) would stop every start here, and the client
// would never start again: at the second run in a row the full installer is offered instead,
// which also ends the unfinished update, so the next start goes straight to the client.
bool BootLoaderDialogImpl::giveUpAfterWriteFailure(const QString &file)
{
    const int runs = m_writeFailures.record(file);
    if (runs < MaxWriteFailures)
        return false;
    debugOutput(
        QStringLiteral("[%1] could not be written on %2 runs in a row").arg(file).arg(runs));
    downloadFullInstallationPackage(14);
    return true;
}

// A run that was killed mid-transfer leaves its hidden temporary file beside the target, and
// a transfer that broke off its partial file. Once an update has brought the folder in step
// none of them is of use: the scan has noted every one in the tree, and the folders this update
// wrote into (hidden ones too, which the scan skips) are looked at again. Only names of our
// own pattern go.
void BootLoaderDialogImpl::removeStaleTemporaries()
{
    if (localList) {
        for (const QString &path : localList->leftovers())
            QFile::remove(path);
    }
    QSet<QString> folders;
    for (const QString &file : std::as_const(writtenFiles))
        folders.insert(QFileInfo(file).absolutePath());
    for (const QString &folder : std::as_const(folders)) {
        QDir dir(folder);
        const QStringList names = dir.entryList({QStringLiteral(".*.uu-*")},
                                                QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &name : names) {
            if (DownloadSink::isTemporaryName(name))
                dir.remove(name);
        }
    }
}

// One flush of the whole file system costs about what one fsync of a small file does; where
// the system has no such call, the files written are flushed one by one.
bool BootLoaderDialogImpl::syncInstallation()
{
    const QStringList files = std::exchange(writtenFiles, {});
    if (Platform::syncFileSystem(workingDirectory()))
        return true;
    bool ok = true;
    for (const QString &file : files)
        ok = Platform::syncFile(file) && ok;
    return ok;
}

// The updater's settings and executable change only with a signed list that names them, and its
// state never: otherwise whoever serves one list could keep every later run in their hands.
void BootLoaderDialogImpl::dropOwnFiles()
{
    const QString dir = workingDirectory();
    for (auto it = diffList.begin(); it != diffList.end();) {
        // A blank line of the list (one more line feed at its end) loads as an entry without a
        // path: it names no file, and nothing is asked for it.
        if (it->isEmpty()) {
            it = diffList.erase(it);
            continue;
        }
        const QString reason = isSafeInstallPath(*it)
                                   ? m_trust.refusal(dir + QLatin1Char('/') + *it, m_listSigned)
                                   : QString();
        if (reason.isEmpty()) {
            ++it;
            continue;
        }
        debugOutput(QStringLiteral("Skipping [%1]: %2").arg(*it, reason));
        it = diffList.erase(it);
    }
}

void BootLoaderDialogImpl::makeParentDirectory(const QString &file)
{
    const int n = int(file.count(QLatin1Char('/')));
    if (n == 0)
        return;
    const QString sub = file.section(QLatin1Char('/'), 0, n - 1);
    const QString dir = workingDirectory() + QLatin1Char('/') + sub;
    if (QFileInfo(dir).isDir())
        return;
    QDir qDir(dir);
    mkdir(qDir, dir);
}

bool BootLoaderDialogImpl::mkdir(QDir &qDir, QString path)
{
    if (path.isEmpty()) // the parent of an absolute path's first level
        return false;
    if (qDir.mkdir(path))
        return true;
    const int n = int(path.count(QLatin1Char('/')));
    if (n == 0)
        return false;
    const QString parent = path.section(QLatin1Char('/'), 0, n - 1);
    if (parent == path)
        return false;
    mkdir(qDir, parent);
    // Once the ancestors exist one more attempt is enough; recursing here again would never
    // end for a path that cannot be created.
    return qDir.mkdir(path);
}

void BootLoaderDialogImpl::executeExternalProcess(const QString &path)
{
    debugOutput(QStringLiteral("About to execute external process [%1]").arg(path));
    Platform::startDetached(path, workingDirectory());
}
