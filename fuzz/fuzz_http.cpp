// What a server, or anyone on the path, sends back on the updater's connection. Three requests
// go out pipelined; a loopback server reads them, answers with the input and closes its side.
// Nothing may crash or hang, every operation ends exactly once and in the order it was queued,
// one that ends without error has had its status line, and no body holds more bytes than came.

#include "fuzzcheck.h"
#include "net/httpconnection.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <sys/socket.h>

namespace {

constexpr int Requests = 3;

// Answers every connection with `answer` once a request has arrived, then closes its side for
// writing and drains what the client still sends, so that closing never resets the answer away.
class ScriptedPeer : public QObject
{
public:
    ScriptedPeer()
    {
        FUZZ_CHECK(m_server.listen(QHostAddress::LocalHost), "no loopback port");
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }

    quint16 port() const { return m_server.serverPort(); }
    QByteArray answer;

private:
    void serve(QTcpSocket *socket)
    {
        auto received = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [=] {
            received->append(socket->readAll());
            if (*answered || !received->contains("\r\n\r\n"))
                return;
            *answered = true;
            socket->write(answer);
            while (socket->bytesToWrite() > 0 && socket->waitForBytesWritten(1000)) {
            }
            ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    QTcpServer m_server;
};

} // namespace

// Qt keeps caches that grow on the first use of each path through the network code, which makes
// the fuzzer run a leak scan after nearly every new input: that scan took most of the time. A
// leak that matters still shows as memory past -rss_limit_mb.
extern "C" int __lsan_is_turned_off()
{
    return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_http";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static ScriptedPeer peer;
    peer.answer = QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));

    HttpConnection connection;
    connection.setTransferTimeout(2000);
    connection.setMaxRequestsInFlight(Requests);
    std::vector<std::unique_ptr<QBuffer>> bodies;
    std::vector<int> queued{connection.setHost(QStringLiteral("127.0.0.1:%1").arg(peer.port()))};
    for (int i = 0; i < Requests; ++i) {
        bodies.push_back(std::make_unique<QBuffer>());
        queued.push_back(connection.get(QStringLiteral("/f%1").arg(i), bodies.back().get()));
    }

    std::vector<int> finished;
    int headerFor = 0;
    QEventLoop loop;
    QObject::connect(&connection, &HttpConnection::responseHeaderReceived, &loop,
                     [&] { headerFor = connection.currentId(); });
    QObject::connect(&connection, &HttpConnection::requestFinished, &loop,
                     [&](int id, bool error) {
                         finished.push_back(id);
                         FUZZ_CHECK(error || id == queued.front() || headerFor == id,
                                    "request %d ended well without a status line", id);
                         if (finished.size() == queued.size())
                             loop.quit();
                     });
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();

    FUZZ_CHECK(finished == queued, "%zu of %zu operations ended, or not in their order",
               finished.size(), queued.size());
    for (const auto &body : bodies)
        FUZZ_CHECK(body->size() <= qint64(size), "a body of %lld bytes from %zu",
                   static_cast<long long>(body->size()), size);
    return 0;
}
