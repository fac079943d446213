#pragma once

#include "httpresponseheader.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>

#include <deque>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

// One connection to the update server, with the contract of a classic queued HTTP client:
// setHost() and get() queue operations and return their ids; operations run one at a time, in
// order, and each ends with exactly one requestFinished(id, error). The error flag is set only
// for failures without a usable HTTP answer (refused, reset, truncated body, timeout, TLS,
// an answer whose length is given twice or whose body is encoded: identity is asked for);
// an HTTP status of 300 or more is reported through responseHeaderReceived and is no error.
// Redirects are reported, never followed.
class HttpConnection : public QObject
{
    Q_OBJECT

public:
    explicit HttpConnection(QObject *parent = nullptr);
    ~HttpConnection() override;

    // host: "name" (HTTP, port 80), "name:port", "http://name[:port]" or "https://name[:port]".
    int setHost(const QString &host);
    // Queues a GET of path (with its query, sent as built) into `to`, which is opened for
    // writing if it is not open yet. The body is written as it arrives.
    int get(const QString &path, QIODevice *to);

    QString errorString() const { return m_errorString; }

    // A request that receives nothing for this long fails as a transport failure. 0: never.
    void setTransferTimeout(int milliseconds) { m_transferTimeout = milliseconds; }
    // Extra certificate authorities trusted for HTTPS, besides the system's.
    void setCaCertificates(const QList<QSslCertificate> &certificates);

    int currentId() const { return m_currentId; }
    bool hasPendingRequests() const { return !m_queue.empty(); }

signals:
    void requestStarted(int id);
    void responseHeaderReceived(const HttpResponseHeader &resp);
    // Byte counts scaled down together when the total exceeds the int range; total 0: unknown.
    void dataReadProgress(int done, int total);
    void requestFinished(int id, bool error);

private:
    struct Operation
    {
        int id = 0;
        bool isSetHost = false;
        QString argument; // the host for setHost, the path for get
        QPointer<QIODevice> device;
        bool hasDevice = false; // false: get() was given no device and the body is dropped
    };

    int enqueue(Operation op);
    void scheduleNext();
    void startNext();
    void applyHost(const QString &host);
    void startGet();
    void onMetaDataChanged(QNetworkReply *reply);
    void onReadyRead(QNetworkReply *reply);
    void onFinished(QNetworkReply *reply);
    bool reportHeader(QNetworkReply *reply);
    bool consumeData(QNetworkReply *reply);
    void failCurrent(const QString &message);
    void releaseReply(bool abort);
    void finishCurrent(bool error);

    struct ReplyHandlerScope;

    QNetworkAccessManager *m_manager;
    std::deque<Operation> m_queue;
    Operation m_current;
    QNetworkReply *m_reply = nullptr;
    QList<QNetworkReply *> m_spentReplies;
    QString m_baseUrl;
    QString m_hostError;
    QString m_errorString;
    QList<QSslCertificate> m_caCertificates;
    qint64 m_contentLength = 0;
    qint64 m_received = 0;
    int m_transferTimeout = 30000;
    int m_lastId = 0;
    int m_currentId = 0;
    int m_replyHandlerDepth = 0;
    bool m_busy = false;
    bool m_startScheduled = false;
    bool m_headerReported = false;
    bool m_hasContentLength = false;
    bool m_caCertificatesChanged = false;
};
