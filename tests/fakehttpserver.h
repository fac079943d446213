#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPair>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <memory>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

// A scripted HTTP/1.1 server for tests, listening on 127.0.0.1 at a free port.
//
// Every request is recorded (requests()) and handed to the handler, which returns the answer:
//
//     FakeHttpServer server;
//     server.setHandler([](const FakeHttpServer::Request &r) {
//         return r.target == "/list" ? FakeHttpServer::Response::ok("body")
//                                    : FakeHttpServer::Response::status(404);
//     });
//     connection.setHost(server.hostAndPort());
//
// Several requests may arrive on one keep-alive connection; Request::connection tells which
// connection (0, 1, ... in the order they were accepted) a request came on. Answers that end or
// break the connection (closeDelimited, truncated, resetMidBody, raw with close) stop the
// processing of any further request on it; stalls keep it open and silent until the server dies.
class FakeHttpServer : public QTcpServer
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // the request target exactly as on the wire
        QByteArray version;
        QList<QPair<QByteArray, QByteArray>> rawHeaders; // in order, names as sent
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
        int connection = -1;

        bool hasHeader(const QByteArray &name) const { return headers.contains(name.toLower()); }
        QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
    };

    struct Response
    {
        enum class Kind {
            Full, // status line, headers, Content-Length, body
            Chunked, // Transfer-Encoding: chunked, no Content-Length
            CloseDelimited, // no Content-Length; the body ends when the server closes
            Truncated, // Content-Length larger than the body sent, then a clean close
            ResetMidBody, // part of the body, then the connection is reset
            StallAfterHeaders, // headers with Content-Length, part of the body, then silence
            NoAnswer, // the request is read and never answered
            Slow, // Content-Length, then the body in pieces, one per interval
            Raw, // exactly `body` on the wire, nothing added
        };

        Kind kind = Kind::Full;
        int statusCode = 200;
        QByteArray reasonPhrase;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        qint64 declaredLength = -1; // Truncated, StallAfterHeaders: the Content-Length sent
        qint64 bytesBeforeBreak = 0; // ResetMidBody, StallAfterHeaders: body bytes sent first
        int pieces = 1; // Chunked, Slow: how many pieces the body goes in
        int intervalMs = 0; // Slow: the pause before each piece
        bool closeAfter = false; // Raw: close the connection once written

        static Response ok(const QByteArray &body = QByteArray()) { return status(200, body); }

        static Response status(int code, const QByteArray &body = QByteArray(),
                               const QByteArray &reason = QByteArray())
        {
            Response r;
            r.statusCode = code;
            r.reasonPhrase = reason.isEmpty() ? defaultReason(code) : reason;
            r.body = body;
            return r;
        }

        static Response redirect(int code, const QByteArray &location)
        {
            return status(code, "moved").withHeader("Location", location);
        }

        static Response chunked(const QByteArray &body, int pieces = 2, int code = 200)
        {
            Response r = status(code, body);
            r.kind = Kind::Chunked;
            r.pieces = qMax(1, pieces);
            return r;
        }

        static Response closeDelimited(const QByteArray &body, int code = 200)
        {
            Response r = status(code, body);
            r.kind = Kind::CloseDelimited;
            return r;
        }

        // Announces declaredLength bytes, sends `body` (shorter), then closes.
        static Response truncated(const QByteArray &body, qint64 declaredLength, int code = 200)
        {
            Response r = status(code, body);
            r.kind = Kind::Truncated;
            r.declaredLength = declaredLength;
            return r;
        }

        // Announces the whole body, sends its first bytesBeforeReset bytes, then resets.
        static Response resetMidBody(const QByteArray &body, qint64 bytesBeforeReset)
        {
            Response r = status(200, body);
            r.kind = Kind::ResetMidBody;
            r.bytesBeforeBreak = bytesBeforeReset;
            return r;
        }

        // Announces declaredLength bytes, sends `prefix`, then nothing more.
        static Response stallAfterHeaders(qint64 declaredLength,
                                          const QByteArray &prefix = QByteArray())
        {
            Response r = status(200, prefix);
            r.kind = Kind::StallAfterHeaders;
            r.declaredLength = declaredLength;
            r.bytesBeforeBreak = prefix.size();
            return r;
        }

        static Response noAnswer()
        {
            Response r;
            r.kind = Kind::NoAnswer;
            return r;
        }

        static Response slow(const QByteArray &body, int pieces, int intervalMs)
        {
            Response r = status(200, body);
            r.kind = Kind::Slow;
            r.pieces = qMax(1, pieces);
            r.intervalMs = intervalMs;
            return r;
        }

        // For malformed answers: the bytes go on the wire as given.
        static Response raw(const QByteArray &bytes, bool closeAfter = true)
        {
            Response r;
            r.kind = Kind::Raw;
            r.body = bytes;
            r.closeAfter = closeAfter;
            return r;
        }

        // The whole body with its ETag, or its rest (206) when the request asks for a range
        // from a byte on (Range: bytes=N-) and, if it says If-Range, names that ETag.
        static Response ranged(const Request &request, const QByteArray &body,
                               const QByteArray &etag)
        {
            const QByteArray range = request.header("Range");
            const QByteArray ifRange = request.header("If-Range");
            bool parsed = false;
            const qint64 from = range.startsWith("bytes=") && range.endsWith('-')
                                    ? range.mid(6, range.size() - 7).toLongLong(&parsed)
                                    : -1;
            if (!parsed || from < 0 || from >= body.size()
                || (!ifRange.isEmpty() && ifRange != etag)) {
                Response whole = ok(body);
                return whole.withHeader("ETag", etag);
            }
            Response r = status(206, body.mid(from), "Partial Content");
            return r.withHeader("ETag", etag)
                .withHeader("Content-Range", "bytes " + QByteArray::number(from) + '-'
                                                 + QByteArray::number(body.size() - 1) + '/'
                                                 + QByteArray::number(body.size()));
        }

        Response &withHeader(const QByteArray &name, const QByteArray &value)
        {
            headers.append({ name, value });
            return *this;
        }

        static QByteArray defaultReason(int code)
        {
            switch (code) {
            case 200:
                return "OK";
            case 204:
                return "No Content";
            case 301:
                return "Moved Permanently";
            case 302:
                return "Found";
            case 304:
                return "Not Modified";
            case 400:
                return "Bad Request";
            case 403:
                return "Forbidden";
            case 404:
                return "Not Found";
            case 500:
                return "Internal Server Error";
            case 503:
                return "Service Unavailable";
            default:
                return "Status";
            }
        }
    };

    using Handler = std::function<Response(const Request &)>;

    explicit FakeHttpServer(QObject *parent = nullptr)
        : QTcpServer(parent)
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection())
                accept(socket);
        });
        listen(QHostAddress::LocalHost, 0);
    }

    quint16 port() const { return serverPort(); }
    QString hostAndPort() const { return QStringLiteral("127.0.0.1:%1").arg(port()); }

    void setHandler(Handler handler) { m_handler = std::move(handler); }

    // Serves HTTPS from now on, presenting `certificate`.
    void useTls(const QSslCertificate &certificate, const QSslKey &key)
    {
        m_tls = QSslConfiguration::defaultConfiguration();
        m_tls.setLocalCertificate(certificate);
        m_tls.setPrivateKey(key);
        m_tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_useTls = true;
    }

    const QList<Request> &requests() const { return m_requests; }
    // Requests that have arrived, answered or not (bodiless requests, heads not split across
    // reads): more than requests() while answers are still being sent.
    int requestsReceived() const { return m_requestsReceived; }
    int connectionCount() const { return m_connectionCount; }

    // Drops every open connection at once, as a server restart would.
    void closeAllConnections()
    {
        for (QTcpSocket *socket : findChildren<QTcpSocket *>())
            socket->abort();
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (!m_useTls) {
            QTcpServer::incomingConnection(descriptor);
            return;
        }
        auto socket = new QSslSocket(this);
        socket->setSslConfiguration(m_tls);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        addPendingConnection(socket);
        socket->startServerEncryption();
    }

private:
    struct ConnectionState
    {
        int index = 0;
        QByteArray buffer;
        bool busy = false; // a slow answer is still being sent
        bool done = false; // closed, broken or stalled: read nothing more
    };

    void accept(QTcpSocket *socket)
    {
        auto state = std::make_shared<ConnectionState>();
        state->index = m_connectionCount++;
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, state] {
            const QByteArray data = socket->readAll();
            state->buffer += data;
            m_requestsReceived += int(data.count("\r\n\r\n"));
            processRequests(socket, state);
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    void processRequests(QTcpSocket *socket, const std::shared_ptr<ConnectionState> &state)
    {
        while (!state->done && !state->busy) {
            Request request;
            if (!takeRequest(state->buffer, request))
                return;
            request.connection = state->index;
            m_requests.append(request);
            const Response response = m_handler ? m_handler(request) : Response::status(404);
            answer(socket, state, response);
        }
    }

    static bool takeRequest(QByteArray &buffer, Request &request)
    {
        const int headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return false;
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        request.version = requestLine.value(2);
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.rawHeaders.append({ name, value });
            request.headers.insert(name.toLower(), value);
        }
        const qint64 bodyLength = request.header("content-length").toLongLong();
        if (buffer.size() < headEnd + 4 + bodyLength)
            return false;
        request.body = buffer.mid(headEnd + 4, bodyLength);
        buffer.remove(0, headEnd + 4 + bodyLength);
        return true;
    }

    static QByteArray head(const Response &r, qint64 contentLength, const QByteArray &extra = {})
    {
        QByteArray h
            = "HTTP/1.1 " + QByteArray::number(r.statusCode) + ' ' + r.reasonPhrase + "\r\n";
        for (const auto &header : r.headers)
            h += header.first + ": " + header.second + "\r\n";
        if (contentLength >= 0)
            h += "Content-Length: " + QByteArray::number(contentLength) + "\r\n";
        return h + extra + "\r\n";
    }

    static bool hasNoBody(int code) { return code == 204 || code == 304 || code / 100 == 1; }

    static void resetConnection(QTcpSocket *socket)
    {
        socket->flush();
#ifdef Q_OS_UNIX
        // Linger 0 makes the close a reset instead of an orderly end.
        struct linger noLinger = { 1, 0 };
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger,
                     sizeof noLinger);
#endif
        socket->abort();
    }

    void answer(QTcpSocket *socket, const std::shared_ptr<ConnectionState> &state,
                const Response &r)
    {
        using Kind = Response::Kind;
        switch (r.kind) {
        case Kind::Full:
            socket->write(head(r, hasNoBody(r.statusCode) && r.body.isEmpty() ? -1 : r.body.size())
                          + r.body);
            break;
        case Kind::Chunked: {
            QByteArray out = head(r, -1, "Transfer-Encoding: chunked\r\n");
            const qint64 pieceSize = qMax<qint64>(1, (r.body.size() + r.pieces - 1) / r.pieces);
            for (qint64 at = 0; at < r.body.size(); at += pieceSize) {
                const QByteArray piece = r.body.mid(at, pieceSize);
                out += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
            }
            socket->write(out + "0\r\n\r\n");
            break;
        }
        case Kind::CloseDelimited:
            state->done = true;
            socket->write(head(r, -1, "Connection: close\r\n") + r.body);
            socket->disconnectFromHost();
            break;
        case Kind::Truncated:
            state->done = true;
            socket->write(head(r, r.declaredLength) + r.body);
            socket->disconnectFromHost();
            break;
        case Kind::ResetMidBody:
            state->done = true;
            socket->write(head(r, r.body.size()) + r.body.left(r.bytesBeforeBreak));
            resetConnection(socket);
            break;
        case Kind::StallAfterHeaders:
            state->done = true;
            socket->write(head(r, r.declaredLength) + r.body.left(r.bytesBeforeBreak));
            break;
        case Kind::NoAnswer:
            state->done = true;
            break;
        case Kind::Slow:
            sendSlowly(socket, state, r);
            break;
        case Kind::Raw:
            socket->write(r.body);
            if (r.closeAfter) {
                state->done = true;
                socket->disconnectFromHost();
            }
            break;
        }
    }

    void sendSlowly(QTcpSocket *socket, const std::shared_ptr<ConnectionState> &state,
                    const Response &r)
    {
        state->busy = true;
        socket->write(head(r, r.body.size()));
        socket->flush();
        const qint64 pieceSize = qMax<qint64>(1, (r.body.size() + r.pieces - 1) / r.pieces);
        auto timer = new QTimer(socket);
        auto sent = std::make_shared<qint64>(0);
        const QByteArray body = r.body;
        connect(timer, &QTimer::timeout, socket,
                [this, socket, state, timer, sent, body, pieceSize] {
                    socket->write(body.mid(*sent, pieceSize));
                    socket->flush();
                    *sent += pieceSize;
                    if (*sent < body.size())
                        return;
                    timer->stop();
                    timer->deleteLater();
                    state->busy = false;
                    processRequests(socket, state);
                });
        timer->start(r.intervalMs);
    }

    Handler m_handler;
    QSslConfiguration m_tls;
    bool m_useTls = false;
    QList<Request> m_requests;
    int m_connectionCount = 0;
    int m_requestsReceived = 0;
};
