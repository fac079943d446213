#include "fakehttpserver.h"

#include "net/httpconnection.h"

#include <QBuffer>
#include <QEventLoop>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTest>

#include <climits>
#include <utility>

using Response = FakeHttpServer::Response;
using Request = FakeHttpServer::Request;
Q_DECLARE_METATYPE(Response)

namespace {

// A self-signed certificate for 127.0.0.1, valid 2000-2100, and its key.
const char testKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgD7VdPKCkklZcckeR
i5k+dExxOfzpfkkqZ2ztG6ELwLKhRANCAAS1KZDUWNdlbwn0M36miS76bKAhHP3j
qllmjkxz+HnhYBriKFvadPy+AvwC4MaREnDYSzKg6pD2lPRYHnpoWc31
-----END PRIVATE KEY-----
)";
const char testCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBezCCASGgAwIBAgIBATAKBggqhkjOPQQDAjAlMSMwIQYDVQQDDBpVcGRhdGUg
VXRpbGl0eSB0ZXN0IHNlcnZlcjAgFw0wMDAxMDEwMDAwMDBaGA8yMTAwMDEwMTAw
MDAwMFowJTEjMCEGA1UEAwwaVXBkYXRlIFV0aWxpdHkgdGVzdCBzZXJ2ZXIwWTAT
BgcqhkjOPQIBBggqhkjOPQMBBwNCAAS1KZDUWNdlbwn0M36miS76bKAhHP3jqllm
jkxz+HnhYBriKFvadPy+AvwC4MaREnDYSzKg6pD2lPRYHnpoWc31o0AwPjAPBgNV
HREECDAGhwR/AAABMAwGA1UdEwEB/wQCMAAwHQYDVR0OBBYEFH4mRMKTtpm8oOOP
LpHSKL9bsRJ7MAoGCCqGSM49BAMCA0gAMEUCIES8q0pJ3AUOdFfRZh9SkHBARbY3
SaflkP3SuwE6IRGtAiEA77nggi60TYeBWZsQvyKxvTDYOzRuiwKz6xlP7UPupKA=
-----END CERTIFICATE-----
)";

// A device that takes nothing, like a full disk.
class RefusingDevice : public QIODevice
{
public:
    RefusingDevice() { setErrorString(QStringLiteral("No space left on device")); }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64) override { return -1; }
};

// Everything a connection reports, in order, as text ("started 1", "finished 1 ok", ...).
class Recorder : public QObject
{
public:
    explicit Recorder(HttpConnection *connection)
    {
        connect(connection, &HttpConnection::requestStarted, this,
                [this](int id) { events << QStringLiteral("started %1").arg(id); });
        connect(connection, &HttpConnection::requestFinished, this, [this](int id, bool error) {
            events << QStringLiteral("finished %1 %2").arg(id).arg(error ? "error" : "ok");
            ++finishedCount[id];
        });
        connect(connection, &HttpConnection::responseHeaderReceived, this,
                [this](const HttpResponseHeader &header) { headers << header; });
        connect(connection, &HttpConnection::dataReadProgress, this,
                [this](int done, int total) { progress << qMakePair(done, total); });
    }

    QStringList events;
    QMap<int, int> finishedCount;
    QList<HttpResponseHeader> headers;
    QList<QPair<int, int>> progress;
};

} // namespace

class tst_HttpConnection : public QObject
{
    Q_OBJECT

private slots:
    void operationsRunInOrderOneAtATime();
    void wireForm_data();
    void wireForm();
    void requestsShareOneConnection();
    void hostForms_data();
    void hostForms();
    void unusableHostFailsTheGet_data();
    void unusableHostFailsTheGet();
    void httpAnswersAreNoErrors_data();
    void httpAnswersAreNoErrors();
    void transportFailures_data();
    void transportFailures();
    void progressReachesTheTotal();
    void progressAboveIntRangeIsScaled();
    void deviceFailuresFailTheRequest_data();
    void deviceFailuresFailTheRequest();
    void nestedEventLoopInHeaderSlot();
    void requestsInFlight_data();
    void requestsInFlight();
    void closeInTheMiddleOfAWindow();
    void throughAnHttpProxy();
    void destructionWhileRunning_data();
    void destructionWhileRunning();
    void httpsVerifiesThePeer();
};

void tst_HttpConnection::operationsRunInOrderOneAtATime()
{
    FakeHttpServer server;
    HttpConnection connection;
    Recorder recorder(&connection);
    int requestsSeenWhenFirstFinished = -1;
    server.setHandler([](const Request &r) {
        return r.target == "/first" ? Response::slow("0123456789", 3, 20) : Response::ok("x");
    });

    QBuffer first, second;
    const int hostId = connection.setHost(server.hostAndPort());
    const int firstId = connection.get(QStringLiteral("/first"), &first);
    const int secondId = connection.get(QStringLiteral("/second"), &second);
    const int hostAgainId = connection.setHost(server.hostAndPort());
    connect(&connection, &HttpConnection::requestFinished, this, [&](int id) {
        if (id == firstId)
            requestsSeenWhenFirstFinished = int(server.requests().size());
    });

    QVERIFY(hostId > 0);
    QVERIFY(firstId > hostId);
    QVERIFY(secondId > firstId);
    QVERIFY(hostAgainId > secondId);
    // Nothing is reported from inside setHost() or get().
    QVERIFY(recorder.events.isEmpty());
    QVERIFY(connection.hasPendingRequests());

    QTRY_COMPARE(recorder.finishedCount.size(), 4);
    const QStringList expected = {
        QStringLiteral("started %1").arg(hostId),
        QStringLiteral("finished %1 ok").arg(hostId),
        QStringLiteral("started %1").arg(firstId),
        QStringLiteral("finished %1 ok").arg(firstId),
        QStringLiteral("started %1").arg(secondId),
        QStringLiteral("finished %1 ok").arg(secondId),
        QStringLiteral("started %1").arg(hostAgainId),
        QStringLiteral("finished %1 ok").arg(hostAgainId),
    };
    QCOMPARE(recorder.events, expected);
    QCOMPARE(requestsSeenWhenFirstFinished, 1);
    QCOMPARE(first.data(), QByteArray("0123456789"));
    QCOMPARE(second.data(), QByteArray("x"));
    QVERIFY(!connection.hasPendingRequests());

    // Exactly once each, also after things have settled.
    QTest::qWait(50);
    for (int count : std::as_const(recorder.finishedCount))
        QCOMPARE(count, 1);
}

void tst_HttpConnection::wireForm_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("target");

    const QString syncStart = QStringLiteral(
        "/wqsync/wqsyncstart.php?bv=1&id=%7B12345678-9abc-def0-1234-56789abcdef0%7D&c=t&os=win");
    QTest::newRow("sync start") << syncStart << syncStart.toLatin1();
    QTest::newRow("escapes kept")
        << QStringLiteral("/wqsync/f.php?p=%C3%A9%5C%20%2B%25%26%3D%3F%23&n=1")
        << QByteArray("/wqsync/f.php?p=%C3%A9%5C%20%2B%25%26%3D%3F%23&n=1");
    QTest::newRow("plain slashes") << QStringLiteral("/a/b/c.txt") << QByteArray("/a/b/c.txt");
    // Sent exactly as built: escapes of unreserved characters too.
    QTest::newRow("tilde") << QStringLiteral("/f?p=%7E") << QByteArray("/f?p=%7E");
}

void tst_HttpConnection::wireForm()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, target);

    FakeHttpServer server;
    server.setHandler([](const Request &) { return Response::ok("body"); });
    HttpConnection connection;
    QSignalSpy finished(&connection, &HttpConnection::requestFinished);
    connection.setHost(server.hostAndPort());
    QBuffer buffer;
    connection.get(path, &buffer);
    QTRY_COMPARE(finished.size(), 2);

    QCOMPARE(server.requests().size(), 1);
    const Request &request = server.requests().first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.target, target);
    QCOMPARE(request.version, QByteArray("HTTP/1.1"));
    QCOMPARE(request.header("Host"), server.hostAndPort().toLatin1());
    QCOMPARE(request.header("Connection"), QByteArray("Keep-Alive"));
    QCOMPARE(request.header("Accept-Encoding"), QByteArray("identity"));
    QVERIFY(request.body.isEmpty());
    QVERIFY(!request.hasHeader("Content-Length"));
}

void tst_HttpConnection::requestsShareOneConnection()
{
    FakeHttpServer server;
    server.setHandler([](const Request &) { return Response::ok("data"); });
    HttpConnection connection;
    QSignalSpy finished(&connection, &HttpConnection::requestFinished);
    connection.setHost(server.hostAndPort());
    QBuffer a, b, c;
    connection.get(QStringLiteral("/a"), &a);
    connection.get(QStringLiteral("/b"), &b);
    QTRY_COMPARE(finished.size(), 3);
    // A later request, after the connection has been idle, still uses it.
    connection.get(QStringLiteral("/c"), &c);
    QTRY_COMPARE(finished.size(), 4);

    QCOMPARE(server.requests().size(), 3);
    QCOMPARE(server.connectionCount(), 1);
    for (const Request &request : server.requests())
        QCOMPARE(request.connection, 0);
}

void tst_HttpConnection::hostForms_data()
{
    QTest::addColumn<QString>("hostPattern"); // %1: the server's port

    QTest::newRow("host:port") << QStringLiteral("127.0.0.1:%1");
    QTest::newRow("http URL") << QStringLiteral("http://127.0.0.1:%1");
    QTest::newRow("http URL with slash") << QStringLiteral("http://127.0.0.1:%1/");
    QTest::newRow("upper-case scheme") << QStringLiteral("HTTP://127.0.0.1:%1");
    QTest::newRow("blanks around") << QStringLiteral("  127.0.0.1:%1 ");
}

void tst_HttpConnection::hostForms()
{
    QFETCH(QString, hostPattern);

    FakeHttpServer server;
    server.setHandler([](const Request &) { return Response::ok("hello"); });
    HttpConnection connection;
    QSignalSpy finished(&connection, &HttpConnection::requestFinished);
    connection.setHost(hostPattern.arg(server.port()));
    QBuffer buffer;
    const int id = connection.get(QStringLiteral("/dir/file.txt"), &buffer);
    QTRY_COMPARE(finished.size(), 2);

    QCOMPARE(finished.at(1).at(0).toInt(), id);
    QVERIFY2(!finished.at(1).at(1).toBool(), qPrintable(connection.errorString()));
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().first().target, QByteArray("/dir/file.txt"));
    QCOMPARE(buffer.data(), QByteArray("hello"));
}

void tst_HttpConnection::unusableHostFailsTheGet_data()
{
    QTest::addColumn<bool>("setHostFirst");
    QTest::addColumn<QString>("host");

    QTest::newRow("no host set") << false << QString();
    QTest::newRow("empty") << true << QString();
    QTest::newRow("other scheme") << true << QStringLiteral("ftp://127.0.0.1:21");
    QTest::newRow("bad port") << true << QStringLiteral("127.0.0.1:http");
    QTest::newRow("scheme only") << true << QStringLiteral("http://");
}

void tst_HttpConnection::unusableHostFailsTheGet()
{
    QFETCH(bool, setHostFirst);
    QFETCH(QString, host);

    HttpConnection connection;
    QSignalSpy finished(&connection, &HttpConnection::requestFinished);
    int hostId = 0;
    if (setHostFirst)
        hostId = connection.setHost(host);
    QBuffer buffer;
    const int getId = connection.get(QStringLiteral("/x"), &buffer);
    QTRY_COMPARE(finished.size(), setHostFirst ? 2 : 1);

    // The host operation itself completes normally; the request that needs the host fails,
    // because that is the completion callers act on.
    if (setHostFirst) {
        QCOMPARE(finished.first().at(0).toInt(), hostId);
        QCOMPARE(finished.first().at(1).toBool(), false);
    }
    QCOMPARE(finished.last().at(0).toInt(), getId);
    QCOMPARE(finished.last().at(1).toBool(), true);
    QVERIFY(!connection.errorString().isEmpty());
    // Said before anything is attempted: no connection to an empty name.
    QCOMPARE(connection.connectionsOpened(), 0);
}

void tst_HttpConnection::httpAnswersAreNoErrors_data()
{
    QTest::addColumn<Response>("response");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("hasContentLength");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("200") << Response::ok("list") << 200 << true << QByteArray("list");
    QTest::newRow("200 empty") << Response::ok() << 200 << true << QByteArray();
    QTest::newRow("204") << Response::status(204) << 204 << false << QByteArray();
    QTest::newRow("302 not followed")
        << Response::redirect(302, "/elsewhere") << 302 << true << QByteArray("moved");
    QTest::newRow("404") << Response::status(404, "not here") << 404 << true
                         << QByteArray("not here");
    QTest::newRow("503") << Response::status(503, "busy") << 503 << true << QByteArray("busy");
    QTest::newRow("600") << Response::status(600, "odd") << 600 << true << QByteArray("odd");
    QTest::newRow("chunked") << Response::chunked("in three pieces", 3) << 200 << false
                             << QByteArray("in three pieces");
    QTest::newRow("chunked 404") << Response::chunked("gone", 2, 404) << 404 << false
                                 << QByteArray("gone");
    QTest::newRow("identity encoding")
        << Response::ok("plain").withHeader("Content-Encoding", "identity") << 200 << true
        << QByteArray("plain");
    QTest::newRow("ends at close")
        << Response::closeDelimited("until the end") << 200 << false << QByteArray("until the end");
}

void tst_HttpConnection::httpAnswersAreNoErrors()
{
    QFETCH(Response, response);
    QFETCH(int, status);
    QFETCH(bool, hasContentLength);
    QFETCH(QByteArray, body);

    FakeHttpServer server;
    server.setHandler([response](const Request &) { return response; });
    HttpConnection connection;
    Recorder recorder(&connection);
    bool headerBeforeFinish = false;
    connect(&connection, &HttpConnection::requestFinished, this,
            [&] { headerBeforeFinish = !recorder.headers.isEmpty(); });
    connection.setHost(server.hostAndPort());
    QBuffer buffer; // not opened: the connection opens it
    const int id = connection.get(QStringLiteral("/file"), &buffer);
    QTRY_COMPARE(recorder.finishedCount.value(id), 1);

    QCOMPARE(recorder.events.last(), QStringLiteral("finished %1 ok").arg(id));
    QCOMPARE(recorder.headers.size(), 1);
    QVERIFY(headerBeforeFinish);
    QCOMPARE(recorder.headers.first().statusCode(), status);
    QCOMPARE(recorder.headers.first().hasContentLength(), hasContentLength);
    if (hasContentLength)
        QCOMPARE(recorder.headers.first().contentLength(), qint64(body.size()));
    QCOMPARE(buffer.data(), body);
    QCOMPARE(server.requests().size(), 1); // redirects are answered, not followed
}

void tst_HttpConnection::transportFailures_data()
{
    QTest::addColumn<Response>("response");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("why"); // in the error text, when it matters which rule failed

    QTest::newRow("connection refused") << Response() << true << QString();
    QTest::newRow("reset mid-body") << Response::resetMidBody(QByteArray(4000, 'r'), 1000) << false << QString();
    QTest::newRow("truncated body") << Response::truncated("short", 100) << false << QString();
    QTest::newRow("truncated 404 body") << Response::truncated("short", 100, 404) << false << QString();
    QTest::newRow("stall after headers") << Response::stallAfterHeaders(100, "some") << false << QString();
    QTest::newRow("no answer") << Response::noAnswer() << false << QString();
    QTest::newRow("not HTTP") << Response::raw("SSH-2.0-OpenSSH\r\n\r\n") << false << QString();
    // We ask for identity; anything else is not the stored bytes, decodable or not.
    QTest::newRow("gzip that does not decode")
        << Response::ok(QByteArray(500, 'g')).withHeader("Content-Encoding", "gzip") << false << QString();
    QTest::newRow("gzip on a 404")
        << Response::status(404, QByteArray(500, 'g')).withHeader("Content-Encoding", "gzip")
        << false << QString();
    QTest::newRow("deflate") << Response::ok(qCompress(QByteArray(500, 'd')).mid(4))
                                    .withHeader("Content-Encoding", "deflate")
                             << false << QString();
    QTest::newRow("two lengths") << Response::raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
                                                  "Content-Length: 10\r\n\r\n0123456789",
                                                  false)
                                 << false << QString();
    QTest::newRow("the same length twice")
        << Response::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: 10\r\n\r\n"
                         "0123456789",
                         false)
        << false << QString();
    QTest::newRow("two lengths in one header")
        << Response::raw("HTTP/1.1 200 OK\r\nContent-Length: 5, 10\r\n\r\n0123456789", false)
        << false << QString();
    QTest::newRow("a length and chunks")
        << Response::raw("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n"
                         "\r\na\r\n0123456789\r\n0\r\n\r\n",
                         false)
        << false << QString();
    // Bytes keep coming, so only a bound tells these from a slow, honest server.
    QByteArray endless = "HTTP/1.1 200 OK\r\n";
    while (endless.size() < 100 * 1024)
        endless += "X-Filler: " + QByteArray(1000, 'f') + "\r\n";
    QTest::newRow("endless headers") << Response::raw(endless, false) << false
                                     << QStringLiteral("64 KiB");
    QTest::newRow("a drip") << Response::slow(QByteArray(100, 'd'), 100, 100) << false
                            << QStringLiteral("only");
}

void tst_HttpConnection::transportFailures()
{
    QFETCH(Response, response);
    QFETCH(bool, refused);

    QFETCH(QString, why);

    FakeHttpServer server;
    server.setHandler([response](const Request &) { return response; });
    QString host = server.hostAndPort();
    if (refused) {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        host = QStringLiteral("127.0.0.1:%1").arg(closed.serverPort());
    }

    HttpConnection connection;
    connection.setTransferTimeout(300);
    connection.setMinimumRate(1000);
    Recorder recorder(&connection);
    connection.setHost(host);
    QBuffer buffer;
    const int id = connection.get(QStringLiteral("/file"), &buffer);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.finishedCount.value(id), 1, 10000);

    QCOMPARE(recorder.events.last(), QStringLiteral("finished %1 error").arg(id));
    QVERIFY(!connection.errorString().isEmpty());
    QVERIFY2(connection.errorString().contains(why), qPrintable(connection.errorString()));
    // A failed transfer is closed at once: the server sees its connection go.
    if (!refused)
        QTRY_VERIFY(server.findChildren<QTcpSocket *>().isEmpty());

    // The connection recovers: the next request on it works.
    server.setHandler([](const Request &) { return Response::ok("again"); });
    connection.setHost(server.hostAndPort());
    QBuffer next;
    const int nextId = connection.get(QStringLiteral("/next"), &next);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.finishedCount.value(nextId), 1, 10000);
    QCOMPARE(recorder.events.last(), QStringLiteral("finished %1 ok").arg(nextId));
    QCOMPARE(next.data(), QByteArray("again"));
    QCOMPARE(recorder.finishedCount.value(id), 1);
}

void tst_HttpConnection::progressReachesTheTotal()
{
    const QByteArray body(5000, 'p');
    FakeHttpServer server;
    server.setHandler([&body](const Request &r) {
        return r.target == "/slow" ? Response::slow(body, 5, 40) : Response::chunked(body, 5);
    });
    HttpConnection connection;
    Recorder recorder(&connection);
    connection.setHost(server.hostAndPort());
    QBuffer slow, chunked;
    const int slowId = connection.get(QStringLiteral("/slow"), &slow);
    QTRY_COMPARE(recorder.finishedCount.value(slowId), 1);

    QVERIFY2(recorder.progress.size() > 1, "progress arrives with the data, not only at the end");
    for (int i = 1; i < recorder.progress.size(); ++i)
        QVERIFY(recorder.progress.at(i).first > recorder.progress.at(i - 1).first);
    for (const auto &step : std::as_const(recorder.progress))
        QCOMPARE(step.second, body.size());
    QCOMPARE(recorder.progress.last().first, body.size());

    // Without Content-Length the total is unknown: 0.
    recorder.progress.clear();
    const int chunkedId = connection.get(QStringLiteral("/chunked"), &chunked);
    QTRY_COMPARE(recorder.finishedCount.value(chunkedId), 1);
    QVERIFY(!recorder.progress.isEmpty());
    QCOMPARE(recorder.progress.last(), qMakePair(int(body.size()), 0));
    QCOMPARE(chunked.data(), body);
}

void tst_HttpConnection::progressAboveIntRangeIsScaled()
{
    const qint64 announced = Q_INT64_C(5000000000);
    const QByteArray prefix(3000, 'b');
    FakeHttpServer server;
    server.setHandler(
        [&](const Request &) { return Response::stallAfterHeaders(announced, prefix); });
    HttpConnection connection;
    connection.setTransferTimeout(300);
    Recorder recorder(&connection);
    connection.setHost(server.hostAndPort());
    QBuffer buffer;
    const int id = connection.get(QStringLiteral("/huge"), &buffer);
    QTRY_COMPARE(recorder.finishedCount.value(id), 1);

    QCOMPARE(recorder.headers.size(), 1);
    QCOMPARE(recorder.headers.first().contentLength(), announced);
    QVERIFY(!recorder.progress.isEmpty());
    const auto [done, total] = recorder.progress.last();
    QVERIFY(total > INT_MAX / 4);
    QVERIFY(done > 0);
    // Both scaled by the same factor: the fraction done is kept.
    QVERIFY(qAbs(double(done) / total - double(prefix.size()) / announced) < 1e-6);
}

void tst_HttpConnection::deviceFailuresFailTheRequest_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("writes refused") << QStringLiteral("refusing");
    QTest::newRow("open read-only") << QStringLiteral("read-only");
    QTest::newRow("deleted before start") << QStringLiteral("deleted");
}

void tst_HttpConnection::deviceFailuresFailTheRequest()
{
    QFETCH(QString, kind);

    FakeHttpServer server;
    server.setHandler([](const Request &) { return Response::ok(QByteArray(1000, 'd')); });
    HttpConnection connection;
    Recorder recorder(&connection);
    connection.setHost(server.hostAndPort());

    RefusingDevice refusing;
    QVERIFY(refusing.open(QIODevice::WriteOnly));
    QBuffer readOnly;
    QVERIFY(readOnly.open(QIODevice::ReadOnly));
    auto doomed = new QBuffer;

    QIODevice *device = kind == QLatin1String("refusing") ? static_cast<QIODevice *>(&refusing)
        : kind == QLatin1String("read-only")              ? &readOnly
                                                          : doomed;
    const int id = connection.get(QStringLiteral("/file"), device);
    delete doomed;
    QTRY_COMPARE(recorder.finishedCount.value(id), 1);

    QCOMPARE(recorder.events.last(), QStringLiteral("finished %1 error").arg(id));
    QVERIFY(!connection.errorString().isEmpty());
    if (kind == QLatin1String("refusing"))
        QVERIFY2(connection.errorString().contains(refusing.errorString()),
                 qPrintable(connection.errorString()));
}

// A slot that shows a modal box runs a nested event loop while the header signal is being
// emitted; the rest of the answer arrives inside that loop.
void tst_HttpConnection::nestedEventLoopInHeaderSlot()
{
    FakeHttpServer server;
    server.setHandler([](const Request &r) {
        Response response = Response::status(404, QByteArray(2000, 'n'));
        if (r.target == "/slow")
            response = Response::slow(QByteArray(2000, 's'), 4, 10);
        return response;
    });
    HttpConnection connection;
    Recorder recorder(&connection);
    int nestedLoops = 0;
    int secondId = 0;
    // The box stays open until the next request has come and gone as well.
    connect(&connection, &HttpConnection::responseHeaderReceived, this, [&] {
        if (nestedLoops++ > 0)
            return;
        QEventLoop loop;
        connect(&connection, &HttpConnection::requestFinished, &loop, [&](int id) {
            if (id == secondId)
                QTimer::singleShot(20, &loop, &QEventLoop::quit);
        });
        loop.exec();
    });
    connection.setHost(server.hostAndPort());
    QBuffer first, second;
    const int firstId = connection.get(QStringLiteral("/slow"), &first);
    secondId = connection.get(QStringLiteral("/missing"), &second);
    QTRY_COMPARE(nestedLoops, 2);
    QTRY_COMPARE(recorder.finishedCount.value(secondId), 1);
    QTest::qWait(50); // let the nested loop end and the outer emission return

    QCOMPARE(recorder.finishedCount.value(firstId), 1);
    QCOMPARE(recorder.headers.size(), 2);
    QCOMPARE(first.data(), QByteArray(2000, 's'));
    QCOMPARE(second.data(), QByteArray(2000, 'n'));
    QVERIFY(!recorder.events.join(QLatin1Char(' ')).contains(QLatin1String("error")));
}

// Requests go out ahead, up to the window, on one connection; everything the caller sees stays
// in order, one request after the other.
void tst_HttpConnection::requestsInFlight_data()
{
    QTest::addColumn<int>("window");
    QTest::addColumn<int>("sentWhileFirstRuns"); // requests the server has when the first ends

    QTest::newRow("one at a time") << 1 << 1;
    QTest::newRow("four in flight") << 4 << 4;
    QTest::newRow("more than queued") << 50 << 10;
}

void tst_HttpConnection::requestsInFlight()
{
    QFETCH(int, window);
    QFETCH(int, sentWhileFirstRuns);

    FakeHttpServer server;
    server.setHandler([](const Request &r) {
        if (r.target == "/0")
            return Response::slow("first answer", 3, 30);
        if (r.target == "/5")
            return Response::chunked("in chunks", 3);
        return Response::ok(r.target);
    });
    HttpConnection connection;
    connection.setMaxRequestsInFlight(window);
    Recorder recorder(&connection);
    int receivedWhenFirstFinished = -1;
    connection.setHost(server.hostAndPort());
    QList<std::shared_ptr<QBuffer>> buffers;
    QList<int> ids;
    for (int i = 0; i < 10; ++i) {
        buffers.append(std::make_shared<QBuffer>());
        ids.append(connection.get(QStringLiteral("/%1").arg(i), buffers.last().get()));
    }
    connect(&connection, &HttpConnection::requestFinished, this, [&](int id) {
        if (id == ids.first())
            receivedWhenFirstFinished = server.requestsReceived();
    });
    QTRY_COMPARE(recorder.finishedCount.value(ids.last()), 1);

    QCOMPARE(receivedWhenFirstFinished, sentWhileFirstRuns);
    QStringList expected{QStringLiteral("started 1"), QStringLiteral("finished 1 ok")};
    for (int id : std::as_const(ids))
        expected << QStringLiteral("started %1").arg(id) << QStringLiteral("finished %1 ok").arg(id);
    QCOMPARE(recorder.events, expected);
    QCOMPARE(recorder.headers.size(), 10);
    QCOMPARE(buffers.at(0)->data(), QByteArray("first answer"));
    QCOMPARE(buffers.at(5)->data(), QByteArray("in chunks"));
    QCOMPARE(buffers.at(9)->data(), QByteArray("/9"));
    QCOMPARE(server.connectionCount(), 1);
    QCOMPARE(connection.connectionsOpened(), 1);
}

// A server may end a connection after any answer ("Connection: close"), with requests of ours
// still unanswered on it: they go again on a new connection, and nobody above notices.
void tst_HttpConnection::closeInTheMiddleOfAWindow()
{
    FakeHttpServer server;
    server.setHandler([](const Request &r) {
        Response response = Response::ok(r.target);
        if (r.target == "/2" && r.connection == 0)
            response.withHeader("Connection", "close");
        return response;
    });
    HttpConnection connection;
    connection.setMaxRequestsInFlight(8);
    Recorder recorder(&connection);
    connection.setHost(server.hostAndPort());
    QList<std::shared_ptr<QBuffer>> buffers;
    int last = 0;
    for (int i = 0; i < 6; ++i) {
        buffers.append(std::make_shared<QBuffer>());
        last = connection.get(QStringLiteral("/%1").arg(i), buffers.last().get());
    }
    QTRY_COMPARE(recorder.finishedCount.value(last), 1);

    QVERIFY(!recorder.events.join(QLatin1Char(' ')).contains(QLatin1String("error")));
    for (int i = 0; i < 6; ++i)
        QCOMPARE(buffers.at(i)->data(), QStringLiteral("/%1").arg(i).toLatin1());
    QCOMPARE(server.connectionCount(), 2);
}

// http_proxy is honoured: a plain request goes to the proxy in absolute form.
void tst_HttpConnection::throughAnHttpProxy()
{
    FakeHttpServer proxy;
    proxy.setHandler([](const Request &) { return Response::ok("via the proxy"); });
    const QByteArray previous = qgetenv("http_proxy");
    qputenv("http_proxy", "http://" + proxy.hostAndPort().toLatin1());
    const auto restore = qScopeGuard([&] {
        if (previous.isNull())
            qunsetenv("http_proxy");
        else
            qputenv("http_proxy", previous);
    });

    HttpConnection connection;
    Recorder recorder(&connection);
    connection.setHost(QStringLiteral("updates.example.test"));
    QBuffer buffer;
    const int id = connection.get(QStringLiteral("/wqsync/f.php?a=%7B1%7D"), &buffer);
    QTRY_COMPARE(recorder.finishedCount.value(id), 1);

    QCOMPARE(recorder.events.last(), QStringLiteral("finished %1 ok").arg(id));
    QCOMPARE(proxy.requests().size(), 1);
    QCOMPARE(proxy.requests().first().target,
             QByteArray("http://updates.example.test/wqsync/f.php?a=%7B1%7D"));
    QCOMPARE(proxy.requests().first().header("Host"), QByteArray("updates.example.test"));
    QCOMPARE(buffer.data(), QByteArray("via the proxy"));
}

void tst_HttpConnection::destructionWhileRunning_data()
{
    QTest::addColumn<QString>("when");

    QTest::newRow("while waiting") << QStringLiteral("waiting");
    QTest::newRow("in header slot") << QStringLiteral("header");
    QTest::newRow("in progress slot") << QStringLiteral("progress");
    QTest::newRow("in finished slot") << QStringLiteral("finished");
}

void tst_HttpConnection::destructionWhileRunning()
{
    QFETCH(QString, when);

    FakeHttpServer server;
    server.setHandler([](const Request &) { return Response::slow(QByteArray(3000, 'z'), 3, 30); });
    auto connection = new HttpConnection;
    QPointer<HttpConnection> guard(connection);
    QObject receiver;
    int signalsAfterDeath = 0;
    auto count = [&] {
        if (!guard)
            ++signalsAfterDeath;
    };
    connect(connection, &HttpConnection::requestStarted, &receiver, count);
    connect(connection, &HttpConnection::dataReadProgress, &receiver, count);
    connect(connection, &HttpConnection::requestFinished, &receiver, count);
    if (when == QLatin1String("header"))
        connect(connection, &HttpConnection::responseHeaderReceived, &receiver,
                [&] { delete guard.data(); });
    else if (when == QLatin1String("progress"))
        connect(connection, &HttpConnection::dataReadProgress, &receiver,
                [&] { delete guard.data(); });
    else if (when == QLatin1String("finished"))
        connect(connection, &HttpConnection::requestFinished, &receiver,
                [&] { delete guard.data(); });

    QBuffer buffer;
    connection->setHost(server.hostAndPort());
    connection->get(QStringLiteral("/a"), &buffer);
    connection->get(QStringLiteral("/b"), &buffer);
    if (when == QLatin1String("waiting")) {
        QTRY_COMPARE(server.requests().size(), 1);
        delete connection;
    }
    QTRY_VERIFY(!guard);

    // The running transfer is abandoned: the server sees its connection closed, and nothing
    // more happens.
    QTRY_VERIFY(server.findChildren<QTcpSocket *>().isEmpty());
    QTest::qWait(100);
    QCOMPARE(signalsAfterDeath, 0);
    QVERIFY(server.requests().size() <= 1);
}

void tst_HttpConnection::httpsVerifiesThePeer()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("No TLS backend");
    const QSslCertificate certificate { QByteArray(testCertificate) };
    const QSslKey key { QByteArray(testKey), QSsl::Ec };
    QVERIFY(!certificate.isNull());
    QVERIFY(!key.isNull());

    FakeHttpServer server;
    server.useTls(certificate, key);
    server.setHandler([](const Request &) { return Response::ok("secret"); });
    const QString host = QStringLiteral("https://127.0.0.1:%1").arg(server.port());

    HttpConnection connection;
    Recorder recorder(&connection);
    connection.setHost(host);
    QBuffer untrusted;
    const int untrustedId = connection.get(QStringLiteral("/file"), &untrusted);
    QTRY_COMPARE(recorder.finishedCount.value(untrustedId), 1);
    QCOMPARE(recorder.events.last(), QStringLiteral("finished %1 error").arg(untrustedId));
    QVERIFY(!connection.errorString().isEmpty());
    QVERIFY(untrusted.data().isEmpty());
    QVERIFY(server.requests().isEmpty());

    connection.setCaCertificates({ certificate });
    QBuffer trusted;
    const int trustedId = connection.get(QStringLiteral("/file"), &trusted);
    QTRY_COMPARE(recorder.finishedCount.value(trustedId), 1);
    QVERIFY2(recorder.events.last() == QStringLiteral("finished %1 ok").arg(trustedId),
             qPrintable(connection.errorString()));
    QCOMPARE(trusted.data(), QByteArray("secret"));
}

QTEST_GUILESS_MAIN(tst_HttpConnection)
#include "tst_httpconnection.moc"
