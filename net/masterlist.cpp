#include "app/bootloaderdialogimpl.h"
#include "inventory/package.h"
#include "net/downloadsink.h"
#include "synclist/synclist.h"

#include <QDir>
#include <QTimer>

namespace {

const QByteArray InternalErrorMarker = QByteArrayLiteral("WQI_INTERNAL_ERROR");
const QByteArray SyncListErrorMarker = QByteArrayLiteral("WQI_SYNCLIST_ERROR");
const QByteArray RemoteBzErrorMarker = QByteArrayLiteral("WQI_REMOTEBZ_ERROR");

} // namespace

QString BootLoaderDialogImpl::workingDirectory()
{
    QString text = scanDirEdit->text();
    if (text.isEmpty())
        return QDir::current().absolutePath();
    if (text.endsWith(QLatin1Char('\\')) || text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return QDir::toNativeSeparators(text);
}

void BootLoaderDialogImpl::processMasterList()
{
    const QByteArray body = downloadBuffer ? downloadBuffer->data() : QByteArray();
    const qsizetype size = body.size();

    if (size == InternalErrorMarker.size()) {
        if (body == InternalErrorMarker) {
            downloadFullInstallationPackage(11);
        } else if (body == SyncListErrorMarker) {
            downloadFullInstallationPackage(12);
        } else if (body == RemoteBzErrorMarker) {
            downloadFullInstallationPackage(11);
        }
        return;
    }

    // A redirect is answered, not followed: whatever its body holds is not the list.
    if (m_responseStatus >= 300 && m_responseStatus < 400) {
        downloadFullInstallationPackage(20);
        return;
    }

    const QString dir = workingDirectory();
    appendDebug(QStringLiteral("Download %1 MASTERFILE size %2")
                          .arg(QString::number(m_fileCounter), QString::number(size)));

    // An answer that is not a package (an error page from a proxy, say) must not replace the
    // stored list: it would load as an empty list and the update would claim success. Nor may
    // a package that claims more than we accept make us allocate its claim.
    QByteArray data;
    const quint64 limit = quint64(m_settings.maxListSizeMiB) * 1024 * 1024;
    if (!Package::unpack(body, &data, qMin(limit, Package::MaxLength))) {
        downloadFullInstallationPackage(20);
        return;
    }
    downloadBuffer.reset();

    if (!writeMasterList(dir, data)) {
        outputStatus(QStringLiteral("Unable to save syncList to disk"));
        return;
    }
    data = QByteArray();

    masterList = SyncList::load(dir, SyncListFileName);
    if (!masterList->isDone()) {
        downloadFullInstallationPackage(20);
        return;
    }

    progressBar->reset();
    progressBar->setTotalSteps(masterList->count());
    outputStatus(QStringLiteral("Scanning directory for files to update..."));

    pollTimer->start(100);
    if (localList)
        localList->wait();
    localList = std::make_unique<SyncList>(dir, 0, 0);
    localList->setMode(SyncList::ScanAndCompare);
    localList->start();
}

// The stored list is what lets the next start finish an update that a crash or power loss
// interrupted, so it reaches the disk, name included, before any installation file is replaced.
// That one sync lets every file after it go without a sync of its own.
bool BootLoaderDialogImpl::writeMasterList(const QString &dir, const QByteArray &data)
{
    DownloadSink::Options options;
    options.target = dir + QLatin1Char('/') + SyncListFileName;
    options.durable = true;
    DownloadSink sink(std::move(options));
    return sink.write(data) == data.size() && sink.commit();
}
