#pragma once

#include "httpresponseheader.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

#include <deque>

class QIODevice;
class QTcpSocket;
class QTimer;

// One connection to the update server, with the contract of a classic queued HTTP client:
// setHost() and get() queue operations and return their ids; each ends with exactly one
// requestFinished(id, error), in the order they were queued, and all signals of one request
// come before those of the next. Up to maxRequestsInFlight requests go out ahead on the same
// connection (HTTP/1.1 pipelining), so a round trip is paid once per window instead of once
// per request; the answers come back in order.
//
// The error flag is set only for failures without a usable HTTP answer: refused, reset, a body
// shorter than its length, no data for transferTimeout, less than minimumRate on average over
// that time, TLS failures, headers over 64 KiB, and an answer that cannot be framed safely (a
// length given twice or beside a transfer coding, a content encoding: identity is asked for).
// An HTTP status of 300 or more is reported through responseHeaderReceived and is no error.
// Redirects are reported, never followed. A failed transfer closes its connection at once.
class HttpConnection : public QObject
{
    Q_OBJECT

public:
    using Fields = HttpResponseHeader::Fields;

    static constexpr qint64 MaxHeaderSize = 64 * 1024;

    explicit HttpConnection(QObject *parent = nullptr);
    ~HttpConnection() override;

    // host: "name" (HTTP, port 80), "name:port", "http://name[:port]" or "https://name[:port]".
    int setHost(const QString &host);
    // Queues a GET of path (with its query, sent as built) into `to`, which is opened for
    // writing if it is not open yet. The body is written as it arrives. `fields` are added to
    // the request (Range, If-Range).
    int get(const QString &path, QIODevice *to, const Fields &fields = {});
    // Drops every operation that has not started yet, without completions; requests of them
    // already on the wire are abandoned with their connection.
    void cancelPending();

    QString errorString() const { return m_errorString; }

    // A request that receives nothing for this long fails as a transport failure; so does one
    // that receives less than minimumRate bytes a second on average over that time. 0: never.
    void setTransferTimeout(int milliseconds);
    void setMinimumRate(qint64 bytesPerSecond) { m_minimumRate = qMax<qint64>(0, bytesPerSecond); }
    // 1 sends each request once the one before has been answered.
    void setMaxRequestsInFlight(int count) { m_maxInFlight = qMax(1, count); }
    // Extra certificate authorities trusted for HTTPS, besides the system's.
    void setCaCertificates(const QList<QSslCertificate> &certificates);

    int currentId() const;
    bool hasPendingRequests() const { return !m_queue.empty(); }
    // How many connections this object has opened so far.
    int connectionsOpened() const { return m_connectionsOpened; }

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
        Fields fields;
        QPointer<QIODevice> device;
        bool hasDevice = false; // false: get() was given no device and the body is dropped
        bool started = false; // requestStarted has been emitted
        bool sent = false; // on the wire of the current connection
        int resends = 0; // sent again after a connection closed before answering it
    };

    struct Target
    {
        bool valid = false;
        bool tls = false;
        QString host;
        quint16 port = 0;
        QByteArray hostField; // the Host header's value
        QByteArray origin; // scheme://host[:port], for requests through an HTTP proxy
        QByteArray basePath; // a path the address carries, put before every request's
        QString error;
    };

    enum class Parse { StatusLine, Fields, Body, ChunkSize, ChunkData, ChunkEnd, Trailers };
    enum class BodyKind { None, Length, Chunked, UntilClose };

    struct Answer
    {
        bool begun = false; // a byte of it has arrived
        int status = 0;
        QByteArray reason;
        bool http10 = false;
        Fields fields;
        BodyKind body = BodyKind::None;
        qint64 length = -1; // Content-Length, or -1
        qint64 remaining = 0; // of the body or of the current chunk
        qint64 received = 0; // body bytes so far
        qint64 headerBytes = 0;
        bool closeAfter = false;
    };

    int enqueue(Operation op);
    void schedulePump();
    void pump();
    void sendAhead();
    Operation *head() { return m_queue.empty() ? nullptr : &m_queue.front(); }
    int sentCount() const;
    void applyHost(const QString &host);
    QString checkDevice(Operation &op) const;
    QByteArray requestBytes(const Operation &op) const;

    void openConnection();
    void dropConnection();
    void onConnected();
    void onReadyRead();
    void onSocketClosed(const QString &error);
    void scheduleInput();
    void handleClose();
    bool processInput();
    bool takeLine(QByteArray *line, qint64 limit);
    void parseStatusLine(const QByteArray &line);
    void parseField(const QByteArray &line);
    void beginBody();
    bool deliver(const char *data, qint64 size);
    void finishAnswer();
    void failHead(const QString &message);
    void finishHead(bool error);
    void checkProgress();

    std::deque<Operation> m_queue;
    Target m_target;
    QTcpSocket *m_socket = nullptr;
    bool m_connected = false;
    bool m_connectionServed = false; // an answer completed on the current connection
    bool m_closeAfterHead = false; // requests of cancelled operations are on the wire
    QString m_pendingCloseError;
    bool m_peerClosed = false; // noticed while the input loop was busy
    QString m_tlsError;

    QByteArray m_in; // read from the socket, from m_inPos on not yet parsed
    qsizetype m_inPos = 0;
    QByteArray m_line;
    Parse m_parse = Parse::StatusLine;
    Answer m_answer;
    int m_inputDepth = 0;
    quint64 m_serial = 0; // changes whenever the head or the connection changes

    QTimer *m_watchdog;
    QElapsedTimer m_sinceActivity;
    QList<QPair<qint64, qint64>> m_window; // (elapsed ms, bytes) received over the timeout
    QElapsedTimer m_clock;
    qint64 m_waitingSince = -1; // ms on m_clock since a request has been waiting, or -1

    QString m_errorString;
    QList<QSslCertificate> m_caCertificates;
    QSslConfiguration m_tlsConfiguration;
    bool m_tlsConfigured = false;
    QNetworkProxy m_proxy;
    QString m_proxyFor; // the origin m_proxy was looked up for
    int m_transferTimeout = 30000;
    qint64 m_minimumRate = 0;
    int m_maxInFlight = 1;
    int m_lastId = 0;
    int m_connectionsOpened = 0;
    bool m_pumpScheduled = false;
    bool m_inputScheduled = false;
};
