#include "httpconnection.h"

#include <QIODevice>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <climits>
#include <utility>

namespace {

// How much is taken from the socket at a time, and how much the socket may hold unread: when
// we are slow (a slot runs a modal box), the peer is slowed down instead of our memory growing.
constexpr qint64 ReadChunk = 256 * 1024;
constexpr qint64 SocketBufferSize = 1 << 20;
// One status line, header line or chunk-size line.
constexpr qint64 MaxLineSize = 16 * 1024;
// A request whose connection closed before any of its answer came is sent again this often:
// the server may close an idle keep-alive connection just as requests go out on it.
constexpr int MaxResends = 2;

// The path goes out as the caller built it; only bytes that would break the request line are
// escaped.
QByteArray requestTarget(const QString &path)
{
    const QByteArray bytes = path.toUtf8();
    QByteArray out;
    out.reserve(bytes.size() + 1);
    if (!bytes.startsWith('/'))
        out += '/';
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) {
            static const char hex[] = "0123456789ABCDEF";
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

bool isHeaderSafe(const QByteArray &text)
{
    return !text.contains('\r') && !text.contains('\n') && !text.contains('\0');
}

QString fieldText(const QByteArray &value)
{
    return QString::fromLatin1(value.left(80));
}

} // namespace

HttpConnection::HttpConnection(QObject *parent)
    : QObject(parent)
    , m_watchdog(new QTimer(this))
{
    m_clock.start();
    m_sinceActivity.start();
    connect(m_watchdog, &QTimer::timeout, this, &HttpConnection::checkProgress);
    setTransferTimeout(m_transferTimeout);
}

HttpConnection::~HttpConnection()
{
    m_queue.clear();
    dropConnection();
}

int HttpConnection::setHost(const QString &host)
{
    Operation op;
    op.isSetHost = true;
    op.argument = host;
    return enqueue(std::move(op));
}

int HttpConnection::get(const QString &path, QIODevice *to, const Fields &fields)
{
    Operation op;
    op.argument = path;
    op.fields = fields;
    op.device = to;
    op.hasDevice = to != nullptr;
    return enqueue(std::move(op));
}

void HttpConnection::cancelPending()
{
    const bool keepHead = !m_queue.empty() && m_queue.front().started;
    const auto from = m_queue.begin() + (keepHead ? 1 : 0);
    bool onTheWire = false;
    for (auto it = from; it != m_queue.end(); ++it)
        onTheWire = onTheWire || it->sent;
    m_queue.erase(from, m_queue.end());
    if (!onTheWire)
        return;
    // Their answers would follow on this connection: it ends with the current answer.
    if (keepHead && m_queue.front().sent)
        m_closeAfterHead = true;
    else
        dropConnection();
}

void HttpConnection::setTransferTimeout(int milliseconds)
{
    m_transferTimeout = qMax(0, milliseconds);
    m_watchdog->setInterval(qBound(20, m_transferTimeout / 4, 1000));
}

void HttpConnection::setCaCertificates(const QList<QSslCertificate> &certificates)
{
    m_caCertificates = certificates;
    m_tlsConfigured = false;
}

int HttpConnection::currentId() const
{
    return m_queue.empty() || !m_queue.front().started ? 0 : m_queue.front().id;
}

int HttpConnection::enqueue(Operation op)
{
    op.id = ++m_lastId;
    const int id = op.id;
    m_queue.push_back(std::move(op));
    schedulePump();
    return id;
}

// Operations start from the event loop, never from inside setHost(), get() or a signal of ours.
void HttpConnection::schedulePump()
{
    if (m_pumpScheduled)
        return;
    m_pumpScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_pumpScheduled = false;
            pump();
        },
        Qt::QueuedConnection);
}

void HttpConnection::pump()
{
    QPointer<HttpConnection> self(this);
    while (Operation *op = head()) {
        if (!op->started) {
            op->started = true;
            const int id = op->id;
            emit requestStarted(id);
            if (!self)
                return;
            if (!head() || head()->id != id)
                continue;
            op = head();
        }
        if (op->isSetHost) {
            applyHost(op->argument);
            finishHead(false);
            if (!self)
                return;
            continue;
        }
        if (!op->sent) {
            QString problem = m_target.valid ? checkDevice(*op) : m_target.error;
            if (!m_target.valid && problem.isEmpty())
                problem = tr("No server address has been set");
            if (!problem.isEmpty()) {
                m_errorString = problem;
                finishHead(true);
                if (!self)
                    return;
                continue;
            }
        }
        sendAhead();
        return;
    }
}

int HttpConnection::sentCount() const
{
    int n = 0;
    for (const Operation &op : m_queue)
        n += op.sent ? 1 : 0;
    return n;
}

// Fills the window: every queued GET up to the next host change, at most m_maxInFlight on the
// wire. Requests go out together, so a window of small files costs one round trip.
void HttpConnection::sendAhead()
{
    if (!m_socket)
        openConnection();
    if (!m_connected || m_closeAfterHead)
        return;
    QByteArray out;
    int inFlight = sentCount();
    for (Operation &op : m_queue) {
        if (op.isSetHost || inFlight >= m_maxInFlight)
            break;
        if (op.sent)
            continue;
        // A device that cannot take the answer is reported when its turn comes.
        if (!checkDevice(op).isEmpty())
            break;
        out += requestBytes(op);
        op.sent = true;
        ++inFlight;
    }
    if (!out.isEmpty()) {
        if (m_waitingSince < 0) {
            m_waitingSince = m_clock.elapsed();
            m_sinceActivity.restart();
        }
        if (!m_watchdog->isActive())
            m_watchdog->start();
        m_socket->write(out);
    }
}

QString HttpConnection::checkDevice(Operation &op) const
{
    if (!op.hasDevice)
        return QString();
    QIODevice *device = op.device;
    if (!device)
        return tr("The device for the answer no longer exists");
    if (!device->isOpen() && !device->open(QIODevice::WriteOnly))
        return tr("Cannot open the device for the answer: %1").arg(device->errorString());
    if (!device->isWritable())
        return tr("The device for the answer is not open for writing");
    return QString();
}

QByteArray HttpConnection::requestBytes(const Operation &op) const
{
    QByteArray target = m_target.basePath + requestTarget(op.argument);
    const bool viaProxy = !m_target.tls
        && (m_proxy.type() == QNetworkProxy::HttpProxy
            || m_proxy.type() == QNetworkProxy::HttpCachingProxy);
    if (viaProxy)
        target.prepend(m_target.origin);
    QByteArray out = "GET " + target + " HTTP/1.1\r\nHost: " + m_target.hostField
        + "\r\nConnection: Keep-Alive\r\n"
          // We want the bytes as they are stored: an encoded answer could only be
          // decoded into something other than the file.
          "Accept-Encoding: identity\r\n"
          "User-Agent: update-utility\r\n";
    if (viaProxy && !m_proxy.user().isEmpty()) {
        out += "Proxy-Authorization: Basic "
            + (m_proxy.user() + QLatin1Char(':') + m_proxy.password()).toUtf8().toBase64() + "\r\n";
    }
    for (const auto &field : op.fields) {
        if (isHeaderSafe(field.first) && isHeaderSafe(field.second))
            out += field.first + ": " + field.second + "\r\n";
    }
    return out + "\r\n";
}

void HttpConnection::applyHost(const QString &host)
{
    Target target;
    QString text = host.trimmed();
    if (!text.contains(QLatin1String("://")))
        text.prepend(QLatin1String("http://"));
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
        // Reported by the requests that would use it: callers do not watch setHost's completion.
        target.error = tr("Invalid server address \"%1\"").arg(host);
    } else {
        target.valid = true;
        target.tls = scheme == QLatin1String("https");
        target.host = url.host();
        const int defaultPort = target.tls ? 443 : 80;
        target.port = quint16(url.port(defaultPort));
        QByteArray name = url.host(QUrl::FullyEncoded).toLatin1();
        if (name.contains(':'))
            name = '[' + name + ']';
        if (target.port != defaultPort)
            name += ':' + QByteArray::number(target.port);
        target.hostField = name;
        target.origin = scheme.toLatin1() + "://" + name;
        target.basePath = url.path(QUrl::FullyEncoded).toLatin1();
        while (target.basePath.endsWith('/'))
            target.basePath.chop(1);
    }
    if (target.origin != m_target.origin || target.basePath != m_target.basePath)
        dropConnection();
    m_target = target;
}

void HttpConnection::openConnection()
{
    dropConnection();
    if (m_proxyFor != QString::fromLatin1(m_target.origin)) {
        // Through the system's settings: http_proxy, https_proxy and no_proxy, or the
        // desktop's and the operating system's own.
        m_proxyFor = QString::fromLatin1(m_target.origin);
        m_proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        const QNetworkProxyQuery query { QUrl(m_proxyFor) };
        for (const QNetworkProxy &proxy : QNetworkProxyFactory::systemProxyForQuery(query)) {
            if (proxy.type() != QNetworkProxy::DefaultProxy) {
                m_proxy = proxy;
                break;
            }
        }
    }

    QTcpSocket *socket = nullptr;
    if (m_target.tls) {
        if (!m_tlsConfigured) {
            // Once: reading the system's trust store is expensive.
            m_tlsConfiguration = QSslConfiguration::defaultConfiguration();
            if (!m_caCertificates.isEmpty())
                m_tlsConfiguration.setCaCertificates(QSslConfiguration::systemCaCertificates()
                                                     + m_caCertificates);
            m_tlsConfiguration.setPeerVerifyMode(QSslSocket::VerifyPeer);
            m_tlsConfigured = true;
        }
        auto ssl = new QSslSocket(this);
        ssl->setSslConfiguration(m_tlsConfiguration);
        connect(ssl, &QSslSocket::encrypted, this, &HttpConnection::onConnected);
        connect(ssl, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
            QStringList texts;
            for (const QSslError &error : errors)
                texts.append(error.errorString());
            m_tlsError = texts.join(QStringLiteral("; "));
        });
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        connect(socket, &QTcpSocket::connected, this, &HttpConnection::onConnected);
    }
    m_socket = socket;
    ++m_connectionsOpened;
    ++m_serial;
    m_tlsError.clear();
    socket->setReadBufferSize(SocketBufferSize);
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, [this] { onSocketClosed(QString()); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
        onSocketClosed(socket->errorString());
    });

    m_sinceActivity.restart();
    if (m_waitingSince < 0)
        m_waitingSince = m_clock.elapsed();
    if (!m_watchdog->isActive())
        m_watchdog->start();

    QNetworkProxy proxy = m_proxy;
    const bool httpProxy = proxy.type() == QNetworkProxy::HttpProxy
        || proxy.type() == QNetworkProxy::HttpCachingProxy;
    if (httpProxy && !m_target.tls) {
        // Plain requests go to the proxy in absolute form.
        socket->setProxy(QNetworkProxy::NoProxy);
        socket->connectToHost(proxy.hostName(), proxy.port());
        return;
    }
    if (httpProxy)
        proxy.setType(QNetworkProxy::HttpProxy); // a tunnel (CONNECT) for TLS
    socket->setProxy(proxy);
    if (m_target.tls)
        static_cast<QSslSocket *>(socket)->connectToHostEncrypted(m_target.host, m_target.port);
    else
        socket->connectToHost(m_target.host, m_target.port);
}

void HttpConnection::dropConnection()
{
    if (QTcpSocket *socket = std::exchange(m_socket, nullptr)) {
        socket->disconnect(this);
        socket->abort();
        // We may be inside one of its signals.
        socket->deleteLater();
    }
    m_connected = false;
    m_connectionServed = false;
    m_closeAfterHead = false;
    m_peerClosed = false;
    m_in.clear();
    m_inPos = 0;
    m_line.clear();
    m_parse = Parse::StatusLine;
    m_answer = Answer();
    for (Operation &op : m_queue)
        op.sent = false;
    m_waitingSince = -1;
    m_window.clear();
    ++m_serial;
}

void HttpConnection::onConnected()
{
    m_connected = true;
    m_sinceActivity.restart();
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    sendAhead();
}

void HttpConnection::onReadyRead()
{
    m_sinceActivity.restart();
    scheduleInput();
}

void HttpConnection::onSocketClosed(const QString &error)
{
    if (m_pendingCloseError.isEmpty())
        m_pendingCloseError = error;
    m_peerClosed = true;
    // What the server sent before it closed is still to be read.
    scheduleInput();
}

// Input is parsed from the event loop, not from inside the socket's signals: a slot of ours
// may run a nested event loop, and a socket does not report new data while its own readyRead
// is still being emitted.
void HttpConnection::scheduleInput()
{
    if (m_inputScheduled)
        return;
    m_inputScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_inputScheduled = false;
            processInput();
        },
        Qt::QueuedConnection);
}

// Reads and parses what has arrived. Re-entrant: a slot of ours may run a nested event loop
// (a modal box) in which more input arrives and is parsed; all parsing state lives in members,
// and every step brings it up to date before it emits.
bool HttpConnection::processInput()
{
    QPointer<HttpConnection> self(this);
    ++m_inputDepth;
    for (;;) {
        if (m_inPos >= m_in.size()) {
            if (!m_socket)
                break;
            m_in = m_socket->read(ReadChunk);
            m_inPos = 0;
            if (m_in.isEmpty())
                break;
            const qint64 now = m_clock.elapsed();
            if (!m_window.isEmpty() && now - m_window.last().first < 100)
                m_window.last().second += m_in.size();
            else
                m_window.append({ now, m_in.size() });
        }
        Operation *op = head();
        if (!op || op->isSetHost || !op->sent) {
            m_errorString = tr("The server sent data that was not asked for");
            dropConnection();
            schedulePump();
            break;
        }
        QByteArray line;
        switch (m_parse) {
        case Parse::StatusLine:
            // A stray line end between answers is allowed.
            if (takeLine(&line, MaxLineSize) && !line.isEmpty()) {
                m_answer.begun = true;
                parseStatusLine(line);
            } else if (!m_line.isEmpty()) {
                m_answer.begun = true;
            }
            break;
        case Parse::Fields:
            if (takeLine(&line, MaxLineSize)) {
                if (line.isEmpty())
                    beginBody();
                else
                    parseField(line);
            }
            break;
        case Parse::Body: {
            const qint64 available = m_in.size() - m_inPos;
            const qint64 n = m_answer.body == BodyKind::UntilClose
                ? available
                : qMin(available, m_answer.remaining);
            const qsizetype at = m_inPos;
            m_inPos += n;
            if (m_answer.body == BodyKind::Length)
                m_answer.remaining -= n;
            if (deliver(m_in.constData() + at, n) && m_answer.body == BodyKind::Length
                && m_answer.remaining == 0)
                finishAnswer();
            break;
        }
        case Parse::ChunkSize: {
            if (!takeLine(&line, MaxLineSize))
                break;
            const qsizetype semicolon = line.indexOf(';');
            bool ok = false;
            const qint64 size
                = (semicolon < 0 ? line : line.left(semicolon)).trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0) {
                failHead(tr("The server sent a malformed chunk"));
            } else if (size == 0) {
                m_parse = Parse::Trailers;
            } else {
                m_answer.remaining = size;
                m_parse = Parse::ChunkData;
            }
            break;
        }
        case Parse::ChunkData: {
            const qint64 n = qMin(m_in.size() - m_inPos, m_answer.remaining);
            const qsizetype at = m_inPos;
            m_inPos += n;
            m_answer.remaining -= n;
            if (m_answer.remaining == 0)
                m_parse = Parse::ChunkEnd;
            deliver(m_in.constData() + at, n);
            break;
        }
        case Parse::ChunkEnd:
            if (!takeLine(&line, MaxLineSize))
                break;
            if (line.isEmpty())
                m_parse = Parse::ChunkSize;
            else
                failHead(tr("The server sent a malformed chunk"));
            break;
        case Parse::Trailers:
            if (takeLine(&line, MaxLineSize) && line.isEmpty())
                finishAnswer();
            break;
        }
        // Every step brings the state up to date before it emits; whatever the slots did, the
        // loop goes on from the members.
        if (!self)
            return false;
    }
    --m_inputDepth;
    if (m_peerClosed && m_inputDepth == 0 && m_inPos >= m_in.size())
        handleClose();
    return self;
}

// A whole line (its CR LF removed), or false when it has not all arrived yet.
bool HttpConnection::takeLine(QByteArray *line, qint64 limit)
{
    const qsizetype end = m_in.indexOf('\n', m_inPos);
    const qsizetype taken = (end < 0 ? m_in.size() : end + 1) - m_inPos;
    const bool inHeader
        = m_parse == Parse::StatusLine || m_parse == Parse::Fields || m_parse == Parse::Trailers;
    if (inHeader)
        m_answer.headerBytes += taken;
    if (end < 0) {
        m_line.append(m_in.constData() + m_inPos, taken);
        m_inPos = m_in.size();
    } else {
        *line = m_line + QByteArray(m_in.constData() + m_inPos, end - m_inPos);
        m_line.clear();
        m_inPos = end + 1;
        if (line->endsWith('\r'))
            line->chop(1);
    }
    // Endless headers cost a few milliseconds, never memory or a core.
    if ((inHeader && m_answer.headerBytes > MaxHeaderSize) || m_line.size() > limit) {
        failHead(tr("The server's response headers exceed %1 KiB").arg(MaxHeaderSize / 1024));
        return false;
    }
    return end >= 0;
}

void HttpConnection::parseStatusLine(const QByteArray &line)
{
    const QList<QByteArray> parts = line.split(' ');
    bool ok = false;
    const int status = parts.value(1).toInt(&ok);
    if (parts.size() < 2 || !parts.first().startsWith("HTTP/1.") || !ok || status < 100
        || status > 999 || parts.value(1).size() != 3) {
        failHead(tr("The server's answer is not HTTP: \"%1\"").arg(fieldText(line)));
        return;
    }
    m_answer.status = status;
    m_answer.http10 = parts.first() == "HTTP/1.0";
    m_answer.reason = line.mid(parts.first().size() + 5).trimmed();
    m_parse = Parse::Fields;
}

void HttpConnection::parseField(const QByteArray &line)
{
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0 || line.at(0) == ' ' || line.at(0) == '\t') {
        failHead(tr("The server sent a malformed header line: \"%1\"").arg(fieldText(line)));
        return;
    }
    m_answer.fields.append({ line.left(colon).trimmed(), line.mid(colon + 1).trimmed() });
}

// The header is complete: decide how the body is framed, refuse what cannot be framed safely,
// and report the header.
void HttpConnection::beginBody()
{
    if (m_answer.status / 100 == 1) { // interim answers: the real one follows
        const qint64 headerBytes = m_answer.headerBytes;
        m_answer = Answer();
        m_answer.headerBytes = headerBytes;
        m_parse = Parse::StatusLine;
        return;
    }
    int lengths = 0;
    QByteArray lengthText;
    QByteArray coding;
    for (const auto &field : std::as_const(m_answer.fields)) {
        const QByteArray name = field.first.toLower();
        const QByteArray value = field.second.toLower();
        if (name == "content-length") {
            lengths += value.contains(',') ? 2 : 1;
            lengthText = value;
        } else if (name == "transfer-encoding") {
            coding = coding.isEmpty() ? value : coding + ", " + value;
        } else if (name == "content-encoding" && !value.isEmpty() && value != "identity") {
            // A length given twice, or next to chunks, leaves open where the body ends; an
            // encoding we did not ask for is not the stored bytes.
            failHead(tr("The server sent an encoded answer (%1) that was not asked for")
                         .arg(fieldText(field.second)));
            return;
        } else if (name == "connection" && value.contains("close")) {
            m_answer.closeAfter = true;
        }
    }
    if (lengths > 1) {
        failHead(tr("The answer gives its length more than once"));
        return;
    }
    if (lengths == 1 && !coding.isEmpty()) {
        failHead(tr("The answer gives both a length and a transfer coding"));
        return;
    }
    if (!coding.isEmpty() && coding != "chunked") {
        failHead(tr("The server sent an unknown transfer coding (%1)").arg(fieldText(coding)));
        return;
    }
    if (lengths == 1) {
        bool ok = false;
        m_answer.length = lengthText.toLongLong(&ok);
        if (!ok || m_answer.length < 0) {
            failHead(tr("The answer's length is not a number: \"%1\"").arg(fieldText(lengthText)));
            return;
        }
    }

    const int status = m_answer.status;
    if (status == 204 || status == 304) {
        m_answer.body = BodyKind::None;
    } else if (!coding.isEmpty()) {
        m_answer.body = BodyKind::Chunked;
        m_parse = Parse::ChunkSize;
    } else if (m_answer.length >= 0) {
        m_answer.body = m_answer.length > 0 ? BodyKind::Length : BodyKind::None;
        m_answer.remaining = m_answer.length;
        m_parse = Parse::Body;
    } else {
        m_answer.body = BodyKind::UntilClose;
        m_answer.closeAfter = true;
        m_parse = Parse::Body;
    }

    const HttpResponseHeader header(status, m_answer.length >= 0, qMax<qint64>(0, m_answer.length),
                                    QString::fromLatin1(m_answer.reason), m_answer.fields);
    QPointer<HttpConnection> self(this);
    const quint64 serial = m_serial;
    const int id = head()->id;
    emit responseHeaderReceived(header);
    if (!self || serial != m_serial || !head() || head()->id != id)
        return;
    if (m_answer.body == BodyKind::None)
        finishAnswer();
}

bool HttpConnection::deliver(const char *data, qint64 size)
{
    Operation *op = head();
    m_answer.received += size;
    if (size == 0)
        return true;
    if (op->hasDevice) {
        QIODevice *device = op->device;
        if (!device) {
            failHead(tr("The device for the answer was deleted during the transfer"));
            return false;
        }
        if (device->write(data, size) != size) {
            failHead(tr("Cannot store the received data: %1").arg(device->errorString()));
            return false;
        }
    }
    qint64 done = m_answer.received;
    qint64 total = m_answer.length > 0 ? m_answer.length : 0;
    const qint64 largest = qMax(done, total);
    if (largest > INT_MAX) {
        const qint64 factor = (largest + INT_MAX - 1) / INT_MAX;
        done /= factor;
        total /= factor;
    }
    QPointer<HttpConnection> self(this);
    const quint64 serial = m_serial;
    const int id = op->id;
    emit dataReadProgress(int(done), int(total));
    return self && serial == m_serial && head() && head()->id == id;
}

void HttpConnection::finishAnswer()
{
    const bool close = m_answer.closeAfter || m_answer.http10 || m_closeAfterHead;
    m_answer = Answer();
    m_parse = Parse::StatusLine;
    m_connectionServed = true;
    if (close) {
        // The server will not answer what else went out on this connection: it goes again on
        // a new one.
        dropConnection();
    }
    finishHead(false);
}

void HttpConnection::failHead(const QString &message)
{
    m_errorString = message;
    // Whatever follows on this connection can no longer be framed.
    dropConnection();
    finishHead(true);
}

void HttpConnection::finishHead(bool error)
{
    const int id = m_queue.front().id;
    m_queue.pop_front();
    if (sentCount() == 0) {
        m_waitingSince = -1;
        m_window.clear();
    }
    if (m_queue.empty())
        m_watchdog->stop();

    QPointer<HttpConnection> self(this);
    emit requestFinished(id, error);
    if (!self)
        return;
    // The next answer may already be here: it is announced before anything of it is reported.
    if (Operation *next = head(); next && next->sent && !next->started) {
        next->started = true;
        emit requestStarted(next->id);
        if (!self)
            return;
    }
    schedulePump();
}

void HttpConnection::handleClose()
{
    const QString error = std::exchange(m_pendingCloseError, QString());
    m_peerClosed = false;
    Operation *op = head();
    const bool waiting = op && !op->isSetHost && (op->sent || m_socket);
    if (!waiting) {
        dropConnection();
        return;
    }
    if (m_answer.begun && m_answer.body == BodyKind::UntilClose && m_parse == Parse::Body) {
        finishAnswer(); // its end is the close
        return;
    }
    if (m_answer.begun) {
        QString message = error;
        if (m_answer.body == BodyKind::Length && m_parse == Parse::Body)
            message = tr("The connection closed after %1 of %2 bytes")
                          .arg(m_answer.received)
                          .arg(m_answer.length);
        else if (message.isEmpty())
            message = tr("The connection closed in the middle of an answer");
        failHead(message);
        return;
    }
    if (op->sent && m_connectionServed && op->resends < MaxResends) {
        ++op->resends;
        dropConnection();
        schedulePump();
        return;
    }
    QString message = m_tlsError.isEmpty() ? error : m_tlsError;
    if (message.isEmpty())
        message = tr("The server closed the connection without an answer");
    failHead(message);
}

// Runs while requests wait: a transfer that receives nothing for the transfer timeout, or less
// than the minimum rate over that time, fails and its connection is closed.
void HttpConnection::checkProgress()
{
    Operation *op = head();
    const bool waiting = op && !op->isSetHost && (op->sent || m_socket);
    if (!waiting || m_transferTimeout <= 0) {
        m_window.clear();
        if (!waiting)
            m_watchdog->stop();
        return;
    }
    if (m_inputDepth > 0) // a slot of ours is busy: it is not the network that is slow
        return;
    if (m_sinceActivity.elapsed() >= m_transferTimeout) {
        failHead(tr("No data received from the server for %1 ms").arg(m_transferTimeout));
        return;
    }
    const qint64 now = m_clock.elapsed();
    while (!m_window.isEmpty() && m_window.first().first < now - m_transferTimeout)
        m_window.removeFirst();
    if (m_minimumRate <= 0 || m_waitingSince < 0 || now - m_waitingSince < m_transferTimeout)
        return;
    qint64 received = 0;
    for (const auto &entry : std::as_const(m_window))
        received += entry.second;
    const qint64 needed = m_minimumRate * m_transferTimeout / 1000;
    if (received < needed) {
        failHead(tr("The server sent only %1 bytes in the last %2 ms (at least %3 are needed)")
                     .arg(received)
                     .arg(m_transferTimeout)
                     .arg(needed));
    }
}
