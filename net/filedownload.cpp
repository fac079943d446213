#include "app/bootloaderdialogimpl.h"
#include "inventory/package.h"
#include "net/installpath.h"
#include "platform/platform.h"
#include "synclist/synclist.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

void BootLoaderDialogImpl::processFileDownloadComplete()
{
    const QByteArray body = downloadBuffer ? downloadBuffer->data() : QByteArray();
    const int n = int(diffList.size());
    if (n % 10 == 0) {
        debugOutput(QStringLiteral("Download %1 file %2 size %3")
                        .arg(QString::number(n), currentFile, QString::number(body.size())));
    }

    if (diffList.isEmpty() || diffList.first() != currentFile) {
        downloadFullInstallationPackage(10);
        return;
    }

    if (body.size() == 18) {
        if (body == "WQI_INTERNAL_ERROR" || body == "WQI_REMOTEBZ_ERROR") {
            downloadFullInstallationPackage(13);
            return;
        }
        if (body == "WQI_SYNCLIST_ERROR") {
            diffList.clear();
            updateState = Idle;
            syncButtonClicked();
            return;
        }
    }

    if (masterList->isNotice(currentFile)) {
        const qsizetype end = body.indexOf('\0');
        const QString text = QString::fromLatin1(end < 0 ? body : body.left(end));
        debugOutput(text);
        messageBox.setText(text);
        messageBox.show();
    }

    if (!isSafeInstallPath(currentFile)) {
        debugOutput(QStringLiteral("Skipping file outside the installation folder: [%1]")
                        .arg(currentFile));
        diffList.removeFirst();
        processNextFile();
        return;
    }

    QByteArray data = body;
    if (masterList->isCompressed(currentFile) && !Package::unpack(body, &data)) {
        // Writing the empty result would destroy a working file.
        downloadFullInstallationPackage(13);
        return;
    }

    makeParentDirectory(currentFile);

    const QString target = workingDirectory() + QLatin1Char('/') + currentFile;
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        outputStatus(QStringLiteral("***ERROR*** writing output file: >") + target
                     + QStringLiteral("< Please Quit all your applications and try again"));
        return;
    }

    if (masterList->isRunAfterDownload(currentFile)
        && SyncList::fileDigest(target) == masterList->entry(currentFile).digest()) {
        executeExternalProcess(target);
    }

    diffList.removeFirst();
    processNextFile();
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
