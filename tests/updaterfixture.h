#pragma once

// Shared by the updater's GUI tests: observes what the dialog hands to the operating system
// (program starts, the browser, the exit) and answers its modal boxes.

#include "app/bootloaderdialogimpl.h"
#include "inventory/package.h"
#include "platform/platform.h"
#include "testfiles.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

// Records process starts, browser hand-offs and exit requests instead of performing them.
class SystemRecorder : public QObject
{
    Q_OBJECT

public:
    struct Start
    {
        QString program;
        QString workingDirectory;
    };

    SystemRecorder()
    {
        Platform::setProcessStarter([this](const QString &program, const QString &dir) {
            starts.append({program, dir});
            return true;
        });
        BootLoaderDialogImpl::setExitHandler([this] { ++exitRequests; });
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "openUrl");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openUrl");
    }

    ~SystemRecorder() override
    {
        Platform::setProcessStarter({});
        BootLoaderDialogImpl::setExitHandler({});
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    QStringList programs() const
    {
        QStringList list;
        for (const Start &s : starts)
            list.append(s.program);
        return list;
    }

    QList<Start> starts;
    QList<QUrl> urls;
    int exitRequests = 0;

public slots:
    void openUrl(const QUrl &url) { urls.append(url); }
};

// Closes every modal box as soon as it shows, remembering its title and text. onOpen runs
// inside the box's own event loop, while it is open; closeWhen, when set, keeps it open until
// it returns true.
class ModalCloser : public QObject
{
public:
    struct Box
    {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
    };

    ModalCloser()
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            if (modal != m_seen) {
                m_seen = modal;
                Box box{modal->windowTitle(), QString(), QMessageBox::NoIcon};
                if (auto *messageBox = qobject_cast<QMessageBox *>(modal)) {
                    box.text = messageBox->text();
                    box.icon = messageBox->icon();
                }
                boxes.append(box);
                if (onOpen)
                    onOpen();
            }
            if (closeWhen && !closeWhen())
                return;
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->done(0);
            else
                modal->close();
        });
        m_timer.start(10);
    }

    QList<Box> boxes;
    std::function<void()> onOpen;
    std::function<bool()> closeWhen;

private:
    QTimer m_timer;
    QPointer<QWidget> m_seen;
};

// A temporary installation folder that is the current directory while the object lives.
class InstallDir
{
public:
    InstallDir()
        : m_previous(QDir::currentPath())
    {
        QDir::setCurrent(m_dir.path());
    }
    ~InstallDir() { QDir::setCurrent(m_previous); }

    QString path() const { return QDir(m_dir.path()).absolutePath(); }
    QString filePath(const QString &name) const { return path() + QLatin1Char('/') + name; }

    bool write(const QString &name, const QByteArray &content) const
    {
        return writeTestFile(filePath(name), content);
    }
    QByteArray read(const QString &name) const { return readTestFile(filePath(name)); }

    bool exists(const QString &name) const { return QFile::exists(filePath(name)); }

private:
    QTemporaryDir m_dir;
    QString m_previous;
};

inline QString md5Hex(const QByteArray &content)
{
    if (content.isEmpty())
        return QStringLiteral("00000000000000000000000000000000");
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
}

// The text of a list file: "type path,digest" lines after the title and version lines.
struct ListEntry
{
    QString type;
    QString path;
    QString digest;
};

inline QByteArray listFile(const QList<ListEntry> &entries, int major = 1, int minor = 0)
{
    QByteArray text = "update list\nVersion " + QByteArray::number(major) + '.'
                      + QByteArray::number(minor) + '\n';
    for (const ListEntry &e : entries)
        text += e.type.toLatin1() + ' ' + e.path.toLatin1() + ',' + e.digest.toLatin1() + '\n';
    return text;
}

inline UpdaterSettings testSettings(const QString &host)
{
    UpdaterSettings s = UpdaterSettings::defaults();
    s.updateHost = host;
    s.fullInstallerUrl = QStringLiteral("http://example.test/download/QRVNsetup.exe?a=1&b=2");
    s.productSiteUrl = QStringLiteral("http://example.test/");
    s.transferTimeoutSeconds = 5;
    // A transport failure ends in idle at once, as the tests of it expect; the retry tests set
    // their own.
    s.retries = 0;
    // Starting over for a changed release waits, as it should, but not for long.
    s.restartDelayMs = 50;
    return s;
}
