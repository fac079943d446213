#pragma once

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>

class DownloadSink;
class HttpConnection;

// The files of an update whose requests are already on the wire, ahead of the one being
// handled: each has its sink, made when its request went out. Answers come back in the order
// of the requests, so the window only ever hands out its first file, and what the person and
// the installation see stays in list order.
class TransferWindow
{
public:
    using SinkFactory = std::function<std::unique_ptr<DownloadSink>(const QString &file)>;
    using PathFactory = std::function<QString(const QString &file)>;

    struct Transfer
    {
        int requestId = 0;
        std::unique_ptr<DownloadSink> sink;
    };

    TransferWindow(HttpConnection &connection, SinkFactory makeSink, PathFactory requestPath);
    ~TransferWindow();

    void setSize(int size) { m_size = qMax(1, size); }
    int size() const { return m_size; }

    // Requests the first files of `files` that are not on the wire yet, up to the window's
    // size, and takes out the first one's transfer.
    Transfer take(const QStringList &files);
    // Forgets every file ahead: their requests are cancelled, their sinks go.
    void clear();

private:
    struct Entry
    {
        QString file;
        Transfer transfer;
    };

    HttpConnection &m_connection;
    SinkFactory m_makeSink;
    PathFactory m_requestPath;
    std::deque<Entry> m_entries;
    int m_size = 1;
};
