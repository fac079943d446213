#include "httpconnection.h"

#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

#include <climits>
#include <utility>

// Counts how deep we are in handlers of our replies. A slot connected to one of our signals may
// run a nested event loop (a modal message box); the reply that emitted further up the stack must
// not be deleted until that emission has returned, so finished replies wait for depth 0.
struct HttpConnection::ReplyHandlerScope
{
    explicit ReplyHandlerScope(HttpConnection *connection)
        : self(connection)
    {
        ++self->m_replyHandlerDepth;
    }
    ~ReplyHandlerScope()
    {
        if (!self || --self->m_replyHandlerDepth > 0)
            return;
        for (QNetworkReply *reply : std::exchange(self->m_spentReplies, {}))
            reply->deleteLater();
    }
    ReplyHandlerScope(const ReplyHandlerScope &) = delete;
    ReplyHandlerScope &operator=(const ReplyHandlerScope &) = delete;

    QPointer<HttpConnection> self;
};

namespace {

constexpr qint64 ReadBufferSize = 1 << 20;

// The errors QNetworkReply derives from an HTTP status of 400 or more. It only reports them
// for answers that arrived complete; a transfer that broke off reports the transport error.
bool isHttpStatusError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        return true;
    default:
        return false;
    }
}

// Why an answer's header cannot frame a body we could trust, or an empty text. A length given
// twice, or next to chunked coding, leaves open where the body ends: the oldest way to slip a
// short or foreign body past a client. An encoding we did not ask for is not the file's bytes.
QString answerFramingProblem(const QNetworkReply *reply)
{
    int lengths = 0;
    bool chunked = false;
    for (const QNetworkReply::RawHeaderPair &header : reply->rawHeaderPairs()) {
        const QByteArray name = header.first.toLower();
        const QByteArray value = header.second.trimmed().toLower();
        if (name == "content-length")
            lengths += value.contains(',') ? 2 : 1;
        else if (name == "transfer-encoding")
            chunked = chunked || !value.isEmpty();
        else if (name == "content-encoding" && !value.isEmpty() && value != "identity")
            return HttpConnection::tr(
                       "The server sent an encoded answer (%1) that was not asked for")
                .arg(QString::fromLatin1(header.second.trimmed()));
    }
    if (lengths > 1)
        return HttpConnection::tr("The answer gives its length more than once");
    if (lengths == 1 && chunked)
        return HttpConnection::tr("The answer gives both a length and a transfer coding");
    return QString();
}

} // namespace

HttpConnection::HttpConnection(QObject *parent)
    : QObject(parent)
    , m_manager(new QNetworkAccessManager(this))
{
}

HttpConnection::~HttpConnection()
{
    m_queue.clear();
    if (m_reply) {
        QNetworkReply *reply = std::exchange(m_reply, nullptr);
        reply->disconnect(this);
        reply->abort();
    }
    if (m_replyHandlerDepth > 0) {
        // Destroyed from inside a handler of one of our replies: that reply is still emitting
        // and must outlive this destructor, so its manager goes later.
        m_manager->setParent(nullptr);
        m_manager->deleteLater();
    }
}

int HttpConnection::setHost(const QString &host)
{
    Operation op;
    op.isSetHost = true;
    op.argument = host;
    return enqueue(std::move(op));
}

int HttpConnection::get(const QString &path, QIODevice *to)
{
    Operation op;
    op.argument = path;
    op.device = to;
    op.hasDevice = to != nullptr;
    return enqueue(std::move(op));
}

void HttpConnection::setCaCertificates(const QList<QSslCertificate> &certificates)
{
    m_caCertificates = certificates;
    m_caCertificatesChanged = true;
}

int HttpConnection::enqueue(Operation op)
{
    op.id = ++m_lastId;
    const int id = op.id;
    m_queue.push_back(std::move(op));
    scheduleNext();
    return id;
}

// Operations start from the event loop, never from inside setHost(), get() or a signal of ours.
void HttpConnection::scheduleNext()
{
    if (m_busy || m_startScheduled || m_queue.empty())
        return;
    m_startScheduled = true;
    QMetaObject::invokeMethod(this, &HttpConnection::startNext, Qt::QueuedConnection);
}

void HttpConnection::startNext()
{
    m_startScheduled = false;
    if (m_busy || m_queue.empty())
        return;
    m_current = std::move(m_queue.front());
    m_queue.pop_front();
    m_busy = true;
    m_currentId = m_current.id;

    QPointer<HttpConnection> self(this);
    emit requestStarted(m_current.id);
    if (!self || !m_busy)
        return;

    if (m_current.isSetHost) {
        applyHost(m_current.argument);
        finishCurrent(false);
    } else {
        startGet();
    }
}

void HttpConnection::applyHost(const QString &host)
{
    m_baseUrl.clear();
    m_hostError.clear();

    QString text = host.trimmed();
    if (!text.contains(QLatin1String("://")))
        text.prepend(QLatin1String("http://"));
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
        // Reported by the requests that would use it: callers do not watch setHost's completion.
        m_hostError = tr("Invalid server address \"%1\"").arg(host);
        return;
    }
    m_baseUrl = url.toString(QUrl::FullyEncoded);
    while (m_baseUrl.endsWith(QLatin1Char('/')))
        m_baseUrl.chop(1);
}

void HttpConnection::startGet()
{
    if (m_baseUrl.isEmpty()) {
        failCurrent(m_hostError.isEmpty() ? tr("No server address has been set") : m_hostError);
        return;
    }

    QString path = m_current.argument;
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    // Tolerant mode keeps the escapes the caller already made and encodes only what would make
    // the address invalid.
    const QUrl url(m_baseUrl + path, QUrl::TolerantMode);
    if (!url.isValid()) {
        failCurrent(tr("Invalid request address \"%1\": %2").arg(path, url.errorString()));
        return;
    }

    if (m_current.hasDevice) {
        QIODevice *device = m_current.device;
        if (!device) {
            failCurrent(tr("The device for the answer no longer exists"));
            return;
        }
        if (!device->isOpen() && !device->open(QIODevice::WriteOnly)) {
            failCurrent(tr("Cannot open the device for the answer: %1").arg(device->errorString()));
            return;
        }
        if (!device->isWritable()) {
            failCurrent(tr("The device for the answer is not open for writing"));
            return;
        }
    }

    QNetworkRequest request(url);
    request.setRawHeader("Connection", "Keep-Alive");
    // We want the bytes as they are stored: an encoded answer could only be decoded into
    // something other than the file, and a decoder that fails leaves a stub behind.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // One plain HTTP/1.1 connection, also over TLS: the keep-alive header means nothing in HTTP/2.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setTransferTimeout(qMax(0, m_transferTimeout));
    if (m_caCertificatesChanged) {
        // An open connection keeps the TLS settings it was made with, and flushing the cache
        // would break a running transfer: so this waits until no request runs.
        m_manager->clearConnectionCache();
        m_caCertificatesChanged = false;
    }
    if (!m_caCertificates.isEmpty() && url.scheme() == QLatin1String("https")) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates(QSslConfiguration::systemCaCertificates() + m_caCertificates);
        request.setSslConfiguration(ssl);
    }

    m_headerReported = false;
    m_hasContentLength = false;
    m_contentLength = 0;
    m_received = 0;

    QNetworkReply *reply = m_manager->get(request);
    // Without a limit the network thread reads as fast as the peer sends and the reply holds
    // whatever the device has not taken yet: a whole large file on a fast link.
    reply->setReadBufferSize(ReadBufferSize);
    m_reply = reply;
    connect(reply, &QNetworkReply::metaDataChanged, this,
            [this, reply] { onMetaDataChanged(reply); });
    connect(reply, &QIODevice::readyRead, this, [this, reply] { onReadyRead(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onFinished(reply); });
}

void HttpConnection::onMetaDataChanged(QNetworkReply *reply)
{
    ReplyHandlerScope scope(this);
    if (reply == m_reply)
        reportHeader(reply);
}

void HttpConnection::onReadyRead(QNetworkReply *reply)
{
    ReplyHandlerScope scope(this);
    if (reply == m_reply)
        consumeData(reply);
}

// Emits responseHeaderReceived once per response. Returns false when the slots it reached ended
// this request (or this object) and the caller must stop.
bool HttpConnection::reportHeader(QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (m_headerReported || !status.isValid())
        return true;
    m_headerReported = true;

    const QString framingProblem = answerFramingProblem(reply);
    if (!framingProblem.isEmpty()) {
        failCurrent(framingProblem);
        return false;
    }
    bool ok = false;
    const qint64 length = reply->rawHeader("Content-Length").trimmed().toLongLong(&ok);
    m_hasContentLength = reply->hasRawHeader("Content-Length") && ok && length >= 0;
    m_contentLength = m_hasContentLength ? length : 0;

    const HttpResponseHeader header(
        status.toInt(), m_hasContentLength, m_contentLength,
        reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
    QPointer<HttpConnection> self(this);
    emit responseHeaderReceived(header);
    return self && m_reply == reply;
}

bool HttpConnection::consumeData(QNetworkReply *reply)
{
    if (!reportHeader(reply))
        return false;
    if (!reply->isReadable()) // aborted by the transfer timeout
        return true;
    const QByteArray data = reply->readAll();
    if (data.isEmpty())
        return true;

    if (m_current.hasDevice) {
        QIODevice *device = m_current.device;
        if (!device) {
            failCurrent(tr("The device for the answer was deleted during the transfer"));
            return false;
        }
        if (device->write(data) != data.size()) {
            failCurrent(tr("Cannot store the received data: %1").arg(device->errorString()));
            return false;
        }
    }
    m_received += data.size();

    qint64 done = m_received;
    qint64 total = m_hasContentLength ? m_contentLength : 0;
    const qint64 largest = qMax(done, total);
    if (largest > INT_MAX) {
        const qint64 factor = (largest + INT_MAX - 1) / INT_MAX;
        done /= factor;
        total /= factor;
    }
    QPointer<HttpConnection> self(this);
    emit dataReadProgress(int(done), int(total));
    return self && m_reply == reply;
}

void HttpConnection::onFinished(QNetworkReply *reply)
{
    ReplyHandlerScope scope(this);
    if (reply != m_reply)
        return;
    if (!consumeData(reply))
        return;

    const QNetworkReply::NetworkError error = reply->error();
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    QString failure;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Qt reports a body it could not decode with the same error as an unknown 4xx status.
    if (error == QNetworkReply::NoError
        || (answered && status >= 400 && isHttpStatusError(error))) {
        if (m_hasContentLength && m_received != m_contentLength) {
            failure = tr("The connection closed after %1 of %2 bytes")
                          .arg(m_received)
                          .arg(m_contentLength);
        }
    } else if (error == QNetworkReply::OperationCanceledError) {
        // We never abort a reply that is still connected to us: this is the transfer timeout.
        failure = tr("No data received from the server for %1 ms").arg(m_transferTimeout);
    } else {
        failure = reply->errorString();
        if (failure.isEmpty())
            failure = tr("Network error %1").arg(int(error));
    }

    releaseReply(false);
    if (!failure.isEmpty())
        m_errorString = failure;
    finishCurrent(!failure.isEmpty());
}

void HttpConnection::failCurrent(const QString &message)
{
    m_errorString = message;
    releaseReply(true);
    finishCurrent(true);
}

void HttpConnection::releaseReply(bool abort)
{
    QNetworkReply *reply = std::exchange(m_reply, nullptr);
    if (!reply)
        return;
    reply->disconnect(this);
    if (abort)
        reply->abort();
    if (m_replyHandlerDepth > 0)
        m_spentReplies.append(reply);
    else
        reply->deleteLater();
}

void HttpConnection::finishCurrent(bool error)
{
    const int id = m_current.id;
    m_current = Operation();
    m_busy = false;

    QPointer<HttpConnection> self(this);
    emit requestFinished(id, error);
    if (!self)
        return;
    if (m_currentId == id)
        m_currentId = 0;
    scheduleNext();
}
