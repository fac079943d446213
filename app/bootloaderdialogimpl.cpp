/*
 * Sets up the updater's window and the process-wide hooks it reports through. The constructor
 * loads settings, wires the timers and the HTTP connection's signals to the dialog's slots, and
 * applies transfer limits, retries and CA certificates. It then either starts an update or starts
 * wqclient.exe and exits. The exit handler and the support log sit in function-local statics, so
 * every dialog in the process shares them and they can be set before any dialog is built. Status
 * text goes to the window and the support log, debug text to a hidden box, the "updater" category
 * and the log, and progress text to the window only.
 */
#include "bootloaderdialogimpl.h"

#include "app/supportlog.h"
#include "net/downloadsink.h"
#include "net/transferwindow.h"
#include "platform/platform.h"
#include "synclist/synclist.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QScreen>
#include <QSslCertificate>
#include <QTimer>
#include <QUuid>

#include <climits>

Q_LOGGING_CATEGORY(lcUpdater, "updater", QtWarningMsg)

namespace {

std::function<void()> &exitHandler()
{
    // Made on first use and empty until setExitHandler gives it a function; exitRequest tests it
    // before each call.
    static std::function<void()> handler;
    return handler;
}

SupportLog *&supportLog()
{
    // Null until setSupportLog; main sets it only around the dialog's lifetime, so log() writes
    // nowhere outside that span.
    static SupportLog *log = nullptr;
    return log;
}

bool syncListPending(const QString &dir)
{
    // The list file left in the folder by an update that stopped midway; while it exists, each
    // start updates again.
    return QFile::exists(dir + QLatin1Char('/') + SyncListFileName);
}

} // namespace

// value(1) gives an empty string when no argument follows the program, and an empty string matches
// none of the reasons to update.
BootLoaderDialogImpl::BootLoaderDialogImpl(QWidget *parent, bool modal, Qt::WindowFlags flags)
    : BootLoaderDialogImpl(UpdaterSettings::load(UpdaterSettings::defaultFile()),
                           QCoreApplication::arguments().value(1), parent, modal, flags)
{
}

BootLoaderDialogImpl::BootLoaderDialogImpl(const UpdaterSettings &settings,
                                           const QString &firstArgument, QWidget *parent,
                                           bool modal, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , m_settings(settings)
    , m_trust(settings.publicKeys, settings.signatureRequired, settings.keyProblem,
              settings.stateFile)
    , m_writeFailures(QDir::currentPath())
{
    m_trust.setOwnFiles({settings.settingsFile, QCoreApplication::applicationFilePath()},
                        settings.stateFile);
    setWindowModality(modal ? Qt::ApplicationModal : Qt::NonModal);
    setupUi(this);

    pollTimer = new QTimer(this);
    repaintTimer = new QTimer(this);
    retryTimer = new QTimer(this);
    // Single shot: each transport failure starts it once, with the pause that m_retry gives.
    retryTimer->setSingleShot(true);
    countdownTimer = new QTimer(this);
    // Ticks each second while a retry waits, so the status line counts down; retryTransfer stops
    // it.
    countdownTimer->setInterval(1000);
    connect(retryTimer, &QTimer::timeout, this, &BootLoaderDialogImpl::retryTransfer);
    restartTimer = new QTimer(this);
    restartTimer->setSingleShot(true);
    connect(restartTimer, &QTimer::timeout, this, [this] {
        // A run given up on in the meantime stays stopped; otherwise the state goes back to Idle
        // before syncButtonClicked starts over.
        if (updateState == Failed)
            return;
        updateState = Idle;
        syncButtonClicked();
    });
    connect(countdownTimer, &QTimer::timeout, this, &BootLoaderDialogImpl::showRetryCountdown);
    // 50 ms, which paces paceRepaints to at most 20 paints a second during downloads.
    repaintTimer->setInterval(50);
    // A message box makes itself modal; notices must not stop the update.
    messageBox.setWindowModality(Qt::NonModal);
    // Without a title of its own a window manager would show the executable's name.
    messageBox.setWindowTitle(QStringLiteral("Update Utility"));
    const QString platform = QGuiApplication::platformName();
    // Nothing is ever shown on the offscreen and minimal platforms, so there an open notice must
    // not hold the run; elsewhere finishRun waits for it to be closed.
    m_noticeKeepsRun
        = platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");

    connect(pollTimer, &QTimer::timeout, this, &BootLoaderDialogImpl::updateStatus);
    connect(repaintTimer, &QTimer::timeout, this, &BootLoaderDialogImpl::paceRepaints);
    connect(&serverConnection, &HttpConnection::requestFinished, this,
            &BootLoaderDialogImpl::finishedHttpDownload);
    // The two-argument overload also sets the bar's total, so each response's own size becomes the
    // file bar's range.
    connect(&serverConnection, &HttpConnection::dataReadProgress, progressBarFileDownload,
            qOverload<int, int>(&StepProgressBar::setProgress));
    connect(&serverConnection, &HttpConnection::responseHeaderReceived, this,
            &BootLoaderDialogImpl::responseHeaderReceived);
    connect(syncButton, &QPushButton::clicked, this, &BootLoaderDialogImpl::syncButtonClicked);
    connect(downloadFullInstallerButton, &QPushButton::clicked, this,
            &BootLoaderDialogImpl::downloadFullInstallerButtonClicked);

    installerOffered = false;

    debugEdit->hide();
    testButton->hide();
    spinBoxMajor->hide();
    spinBoxMinor->hide();
    majorLabel->hide();
    startScanButton->hide();
    scanDirEdit->hide();
    textLabel1->hide();
    textLabel2->hide();
    // Caps the window at 80 pixels high once the test, scan and debug controls are hidden.
    setMaximumHeight(80);

    instanceId = QUuid::createUuid().toString();
    updateState = Idle;

    setWindowTitle(windowTitle() + QStringLiteral(" - ") + m_settings.updateHost);
    log(QStringLiteral("Started in %1 with update host %2")
            .arg(QDir::current().absolutePath(), m_settings.updateHost));
    // Must come before syncButtonClicked below: it builds m_window, which processNextFile uses for
    // every file request.
    applyConnectionSettings();

    QString reason;
    // Only the first reason that holds is logged, in this order: an unfinished update, then
    // "autostart", then a missing client. With a pending list and "autostart", the log says the
    // earlier update is unfinished.
    if (syncListPending(QDir::current().absolutePath()))
        reason = QStringLiteral("an earlier update is unfinished");
    else if (firstArgument == QLatin1String("autostart"))
        reason = QStringLiteral("asked to (autostart)");
    else if (!clientExists())
        reason = QStringLiteral("wqclient.exe is missing");
    if (!reason.isEmpty()) {
        log(QStringLiteral("Updating: ") + reason);
        show();
        syncButtonClicked();
    } else {
        log(QStringLiteral("Nothing to update"));
        startClient();
        // Deferred to the event loop, because QCoreApplication::exit does nothing before exec()
        // runs, and main enters exec() only after this constructor returns.
        QTimer::singleShot(0, this, &BootLoaderDialogImpl::exitRequest);
    }
}

BootLoaderDialogImpl::~BootLoaderDialogImpl()
{
    // The scan may still be running when the user closes the window.
    if (localList)
        localList->wait();
}

void BootLoaderDialogImpl::setExitHandler(std::function<void()> handler)
{
    exitHandler() = std::move(handler);
}

void BootLoaderDialogImpl::setSupportLog(SupportLog *log)
{
    supportLog() = log;
}

void BootLoaderDialogImpl::log(const QString &text)
{
    if (SupportLog *log = supportLog())
        log->write(text);
}

void BootLoaderDialogImpl::logRequest(const QString &what, const QString &path)
{
    log(QStringLiteral("Request for %1: GET %2").arg(what, path));
}

void BootLoaderDialogImpl::applyConnectionSettings()
{
    // Seconds become milliseconds in 64 bits, then the value is clamped to INT_MAX. For example,
    // 3,000,000 s gives 3,000,000,000 ms, which is sent as 2,147,483,647.
    const qint64 timeoutMs = qint64(m_settings.transferTimeoutSeconds) * 1000;
    serverConnection.setTransferTimeout(int(qMin<qint64>(timeoutMs, INT_MAX)));
    serverConnection.setMinimumRate(m_settings.minimumRate);
    serverConnection.setMaxRequestsInFlight(m_settings.maxRequestsInFlight);
    // Rebuilt on every call. The window gets each file's sink and request path through these
    // callbacks, so each request is logged as it is made.
    m_window = std::make_unique<TransferWindow>(
        serverConnection, [this](const QString &file) { return makeDownloadSink(file); },
        [this](const QString &file) {
            const QString path = fileRequestPath(file);
            logRequest(file, path);
            return path;
        });
    // The window holds as many requests ahead as the connection may have in flight.
    m_window->setSize(m_settings.maxRequestsInFlight);
    m_retry.setTries(m_settings.retries);
    m_retry.setDelays(m_settings.firstRetryDelayMs, 30000);

    // Without a CA file, setCaCertificates is never called.
    if (m_settings.caCertificates.isEmpty())
        return;
    QFile pem(m_settings.caCertificates);
    // A PEM file that cannot be read, or that holds no certificate, is only reported; the
    // connection is left as it was.
    if (!pem.open(QIODevice::ReadOnly)) {
        debugOutput(QStringLiteral("Unable to read certificates from ") + pem.fileName()
                    + QStringLiteral(": ") + pem.errorString());
        return;
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromDevice(&pem, QSsl::Pem);
    if (certificates.isEmpty()) {
        debugOutput(QStringLiteral("No certificates found in ") + pem.fileName());
        return;
    }
    serverConnection.setCaCertificates(certificates);
}

void BootLoaderDialogImpl::outputStatus(QString str)
{
    statusDisplay->setText(str);
    statusDisplay->setToolTip(str);
    // A line edit shows the end of a long text; a failure must be read from its beginning.
    statusDisplay->setCursorPosition(0);
    // A message longer than the field widens the window, as far as the screen allows.
    const QFontMetrics metrics = statusDisplay->fontMetrics();
    // Counts the pixels the text lacks, with two average characters of slack. A 500 px text in a
    // 400 px field with 7 px characters lacks 114 px.
    const int missing = metrics.horizontalAdvance(str) + 2 * metrics.averageCharWidth()
        - statusDisplay->width();
    if (missing > 0 && isVisible()) {
        // The frame's width, so the screen bound includes the window decorations.
        const int border = frameGeometry().width() - width();
        int wanted = width() + missing;
        int left = x();
        if (const QScreen *where = screen()) {
            const QRect area = where->availableGeometry();
            wanted = qMin(wanted, area.width() - border);
            // Shifts the window left until its right edge, frame included, is on screen, but never
            // past the screen's left edge. On a 1920 px area at 0, with 1000 px wanted and a 10 px
            // border, a window at x 1200 moves to 910.
            left = qMax(area.left(), qMin(left, area.right() + 1 - wanted - border));
        }
        // The window never shrinks: it is moved and resized only when the result is wider.
        if (wanted > width()) {
            move(left, y());
            resize(wanted, height());
        }
    }
    log(QStringLiteral("Status: ") + str);
}

// What changes with every file or every second: shown, but kept out of the log.
void BootLoaderDialogImpl::showProgressStatus(const QString &text)
{
    // Unlike outputStatus, this sets no tooltip, resizes nothing and writes no log line.
    statusDisplay->setText(text);
}

void BootLoaderDialogImpl::debugOutput(QString str)
{
    appendDebug(str + QLatin1Char('\n'));
}

// The debug box is hidden; the same lines go to the log (category "updater", off by default:
// QT_LOGGING_RULES="updater.debug=true") so they can be read where the box cannot.
void BootLoaderDialogImpl::appendDebug(const QString &text)
{
    debugEdit->append(text);
    qCDebug(lcUpdater).noquote() << text.trimmed();
    log(text.trimmed());
}

void BootLoaderDialogImpl::exitRequest()
{
    log(QStringLiteral("Exit"));
    // An empty handler falls back to ending the event loop with code 0.
    if (exitHandler())
        exitHandler()();
    else
        QCoreApplication::exit(0);
}

void BootLoaderDialogImpl::startClient()
{
    qWarning("starting main app");
    log(QStringLiteral("Starting wqclient.exe"));
    const QDir current = QDir::current();
    // The client is started detached from the current folder, which is also its working directory.
    Platform::startDetached(current.absoluteFilePath(QStringLiteral("wqclient.exe")),
                            current.absolutePath());
}

bool BootLoaderDialogImpl::clientExists()
{
    // Resolved against the current folder, the same one startClient launches from.
    return QFile::exists(QStringLiteral("wqclient.exe"));
}

void BootLoaderDialogImpl::renewDownloadBuffer(qint64 limit)
{
    // Each master list download gets a fresh buffer bounded by limit; the previous one is freed.
    downloadBuffer = std::make_unique<BoundedBuffer>(limit);
}

// Small files arrive faster than the window can sensibly be painted: the status line, both
// progress bars and the debug box change several times per file, and painting them each time
// would cost more than the file. While files are downloaded the window is painted at most 20
// times a second; every other state paints as usual.
void BootLoaderDialogImpl::paceRepaints()
{
    // Painting is re-enabled first, so leaving the Downloading state always ends with a window
    // that paints normally.
    setUpdatesEnabled(true);
    if (updateState != Downloading) {
        repaintTimer->stop();
        return;
    }
    // Paints once now, then blocks painting until the next tick 50 ms later.
    repaint();
    setUpdatesEnabled(false);
}

void BootLoaderDialogImpl::startScanButtonClicked()
{
}

void BootLoaderDialogImpl::testButtonClicked()
{
}
